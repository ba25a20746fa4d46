// The kernel's portable copy, fill and length routines beside the host C
// library's tuned ones. Figures only: the two compete on the host CPU, where
// the C library may use vector registers the kernel never touches.

#include <benchmark/benchmark.h>

#include <kovra/string.h>

#include <cstring>
#include <vector>

namespace {

using copy_fn = void *(*)(void *, const void *, size_t);
using set_fn = void *(*)(void *, int, size_t);
using len_fn = size_t (*)(const char *);

void copy_bench(benchmark::State &state, copy_fn fn)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t misalign = static_cast<size_t>(state.range(1));
    std::vector<char> src(n + 64, 'x'), dst(n + 64);
    for (auto _ : state) {
        fn(dst.data() + misalign, src.data() + 3 * misalign, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void set_bench(benchmark::State &state, set_fn fn)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t misalign = static_cast<size_t>(state.range(1));
    std::vector<char> dst(n + 64);
    for (auto _ : state) {
        fn(dst.data() + misalign, 0, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void len_bench(benchmark::State &state, len_fn fn)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t misalign = static_cast<size_t>(state.range(1));
    std::vector<char> s(n + 64, 'x');
    s[misalign + n] = '\0';
    const char *volatile p = s.data() + misalign;
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(p));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (long n : {8, 64, 256, 4096, 65536})
        for (long misalign : {0, 5})
            b->Args({n, misalign});
}

void *host_memcpy(void *d, const void *s, size_t n) { return std::memcpy(d, s, n); }
void *host_memset(void *d, int c, size_t n) { return std::memset(d, c, n); }
size_t host_strlen(const char *s) { return std::strlen(s); }

} // namespace

BENCHMARK_CAPTURE(copy_bench, kovra_memcpy, kovra_libc::memcpy)->Apply(sizes);
BENCHMARK_CAPTURE(copy_bench, host_memcpy, host_memcpy)->Apply(sizes);
BENCHMARK_CAPTURE(set_bench, kovra_memset, kovra_libc::memset)->Apply(sizes);
BENCHMARK_CAPTURE(set_bench, host_memset, host_memset)->Apply(sizes);
BENCHMARK_CAPTURE(len_bench, kovra_strlen, kovra_libc::strlen)->Apply(sizes);
BENCHMARK_CAPTURE(len_bench, host_strlen, host_strlen)->Apply(sizes);

BENCHMARK_MAIN();
