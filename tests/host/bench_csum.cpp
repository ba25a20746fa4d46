// CRC-32 and Internet checksum throughput against straightforward loops.

#include <benchmark/benchmark.h>

#include <vector>

#include <kovra/checksum.h>
#include <kovra/crc32.h>

namespace {

std::vector<u8> bench_buffer(size_t n)
{
    std::vector<u8> v(n + 1);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = u8(i * 131 + 7);
    return v;
}

// One table lookup per byte: the classic implementation.
struct ByteTable {
    u32 t[256];
    ByteTable()
    {
        for (u32 i = 0; i < 256; i++) {
            u32 c = i;
            for (int k = 0; k < 8; k++)
                c = (c >> 1) ^ ((c & 1) ? 0xedb88320u : 0);
            t[i] = c;
        }
    }
};

void BM_crc32_le(benchmark::State &state)
{
    const auto buf = bench_buffer(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_le(~0u, buf.data(), buf.size() - 1));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_crc32c_le(benchmark::State &state)
{
    const auto buf = bench_buffer(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(__crc32c_le(~0u, buf.data(), buf.size() - 1));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_crc32_bytewise_reference(benchmark::State &state)
{
    static const ByteTable tab;
    const auto buf = bench_buffer(size_t(state.range(0)));
    for (auto _ : state) {
        u32 crc = ~0u;
        for (size_t i = 0; i + 1 < buf.size(); i++)
            crc = tab.t[(crc ^ buf[i]) & 0xff] ^ (crc >> 8);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_csum_partial(benchmark::State &state)
{
    const auto buf = bench_buffer(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(csum_partial(buf.data() + 1, int(state.range(0)), 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_csum_16bit_reference(benchmark::State &state)
{
    const auto buf = bench_buffer(size_t(state.range(0)));
    for (auto _ : state) {
        u32 sum = 0;
        const u8 *p = buf.data() + 1;
        const size_t n = size_t(state.range(0));
        for (size_t i = 0; i + 1 < n; i += 2)
            sum += u32(p[i] | p[i + 1] << 8);
        if (n & 1)
            sum += p[n - 1];
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_crc32_le)->Arg(64)->Arg(1500)->Arg(65536);
BENCHMARK(BM_crc32c_le)->Arg(1500)->Arg(65536);
BENCHMARK(BM_crc32_bytewise_reference)->Arg(64)->Arg(1500)->Arg(65536);
BENCHMARK(BM_csum_partial)->Arg(64)->Arg(1500)->Arg(65536);
BENCHMARK(BM_csum_16bit_reference)->Arg(64)->Arg(1500)->Arg(65536);
