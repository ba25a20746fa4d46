// The formatter on a typical log line, beside the host's snprintf.

#include <kovra/vsprintf.h>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

#define LOG_LINE_FMT "[%5lu.%06lu] %s: %d bytes at %p\n"

void BM_vsnprintf_log_line(benchmark::State &state)
{
    char buf[128];
    unsigned long sec = 12345, usec = 678901;
    int bytes = 4096;
    void *ptr = buf;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kovra_libc::snprintf(buf, sizeof(buf), LOG_LINE_FMT, sec, usec,
                                                      "virtio_blk", bytes, ptr));
        benchmark::ClobberMemory();
        ++usec;
    }
}
BENCHMARK(BM_vsnprintf_log_line);

void BM_host_snprintf_log_line(benchmark::State &state)
{
    char buf[128];
    unsigned long sec = 12345, usec = 678901;
    int bytes = 4096;
    void *ptr = buf;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(buf, sizeof(buf), LOG_LINE_FMT, sec, usec,
                                               "virtio_blk", bytes, ptr));
        benchmark::ClobberMemory();
        ++usec;
    }
}
BENCHMARK(BM_host_snprintf_log_line);

void BM_vsnprintf_u64(benchmark::State &state)
{
    char buf[32];
    unsigned long long v = 18446744073709551615ULL;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kovra_libc::snprintf(buf, sizeof(buf), "%llu", v));
        v -= 0x123456789ULL;
    }
}
BENCHMARK(BM_vsnprintf_u64);

void BM_host_snprintf_u64(benchmark::State &state)
{
    char buf[32];
    unsigned long long v = 18446744073709551615ULL;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(buf, sizeof(buf), "%llu", v));
        v -= 0x123456789ULL;
    }
}
BENCHMARK(BM_host_snprintf_u64);

} // namespace
