// Cost of an SRCU read-side pair on the host.

#include <benchmark/benchmark.h>

#include <kovra/percpu.h>
#include <kovra/srcu.h>

namespace {

void BM_SrcuReadPair(benchmark::State &state)
{
    srcu_struct ssp = {};
    ssp.sda = alloc_percpu(srcu_data);
    for (auto _ : state) {
        const int idx = srcu_read_lock(&ssp);
        benchmark::DoNotOptimize(idx);
        srcu_read_unlock(&ssp, idx);
    }
    free_percpu(ssp.sda);
}
BENCHMARK(BM_SrcuReadPair);

} // namespace
