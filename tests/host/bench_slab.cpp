// kmalloc/kfree pairs per size class and vmalloc/vfree of 64 KiB, on the
// real slab, page and vmap-area allocators over host memory. The vmalloc
// figure leaves out the page-table work the host stands in for, and
// includes the lazy purges that freeing sets off.

#include <benchmark/benchmark.h>

#include "vmalloc/vmalloc_env.h"

namespace {

void kmalloc_kfree(benchmark::State &state)
{
    vmalloc_env_boot();
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = kmalloc(size, GFP_KERNEL);
        benchmark::DoNotOptimize(p);
        kfree(p);
    }
}
BENCHMARK(kmalloc_kfree)->Arg(8)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);

void vmalloc_vfree(benchmark::State &state)
{
    vmalloc_env_boot();
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = vmalloc(size);
        benchmark::DoNotOptimize(p);
        vfree(p);
    }
}
BENCHMARK(vmalloc_vfree)->Arg(64 << 10);

} // namespace

BENCHMARK_MAIN();
