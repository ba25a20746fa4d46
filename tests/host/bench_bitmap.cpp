// Bit search against a plain bit-by-bit scan, on sparse and dense maps.

#include <kovra/bitmap.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr unsigned long kBits = 1 << 16;

std::vector<unsigned long> make_map(int one_in)
{
    std::mt19937_64 rng(1);
    std::vector<unsigned long> m(BITS_TO_LONGS(kBits));
    for (unsigned long k = 0; k < kBits; k++)
        if (rng() % one_in == 0)
            __set_bit(k, m.data());
    return m;
}

unsigned long naive_next_bit(const unsigned long *addr, unsigned long size, unsigned long off)
{
    for (; off < size; off++)
        if ((addr[off / 64] >> (off % 64)) & 1)
            return off;
    return size;
}

unsigned long naive_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
    for (unsigned long k = 0; k < size; k++)
        if (((addr[k / 64] >> (k % 64)) & 1) && n-- == 0)
            return k;
    return size;
}

// Walks every set bit; the argument is the density (one bit in N).
void BM_find_next_bit(benchmark::State &state)
{
    const auto m = make_map(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        unsigned long n = 0, bit;
        for_each_set_bit(bit, m.data(), kBits)
            n++;
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kBits);
}

void BM_naive_next_bit(benchmark::State &state)
{
    const auto m = make_map(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        unsigned long n = 0;
        for (unsigned long bit = naive_next_bit(m.data(), kBits, 0); bit < kBits;
             bit = naive_next_bit(m.data(), kBits, bit + 1))
            n++;
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kBits);
}

void BM_find_next_zero_bit_dense(benchmark::State &state)
{
    auto m = make_map(1);
    __clear_bit(kBits - 3, m.data());
    for (auto _ : state)
        benchmark::DoNotOptimize(find_next_zero_bit(m.data(), kBits, 0));
    state.SetItemsProcessed(state.iterations() * kBits);
}

void BM_find_nth_bit(benchmark::State &state)
{
    const auto m = make_map(static_cast<int>(state.range(0)));
    const unsigned long w = bitmap_weight(m.data(), kBits);
    for (auto _ : state)
        benchmark::DoNotOptimize(find_nth_bit(m.data(), kBits, w - 1));
    state.SetItemsProcessed(state.iterations() * kBits);
}

void BM_naive_nth_bit(benchmark::State &state)
{
    const auto m = make_map(static_cast<int>(state.range(0)));
    const unsigned long w = bitmap_weight(m.data(), kBits);
    for (auto _ : state)
        benchmark::DoNotOptimize(naive_nth_bit(m.data(), kBits, w - 1));
    state.SetItemsProcessed(state.iterations() * kBits);
}

BENCHMARK(BM_find_next_bit)->Arg(2)->Arg(64)->Arg(4096);
BENCHMARK(BM_naive_next_bit)->Arg(2)->Arg(64)->Arg(4096);
BENCHMARK(BM_find_next_zero_bit_dense);
BENCHMARK(BM_find_nth_bit)->Arg(2)->Arg(4096);
BENCHMARK(BM_naive_nth_bit)->Arg(2)->Arg(4096);

} // namespace
