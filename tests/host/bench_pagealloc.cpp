// Order-0 allocate/free pairs on the real page allocator over a simulated
// 256 MiB memory map, with per-CPU lists and boot-computed watermarks: one
// thread, and four threads each on its own CPU.

#include "../../mm/internal.h"

#include <kovra/memblock.h>
#include <kovra/vmstat.h>

#include "percpu_host.h"
#include "physmem_host.h"

#include <benchmark/benchmark.h>

#include <mutex>

namespace {

constexpr phys_addr_t RAM_BASE = 0x40000000, RAM_SIZE = 256UL << 20;

void boot_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        kovra_physmem_setup(RAM_BASE, RAM_SIZE);
        memblock_add(RAM_BASE, RAM_SIZE);
        memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0);
        memblock_reserve(RAM_BASE, 1 << 20);
        const unsigned long end = (RAM_BASE + RAM_SIZE) >> PAGE_SHIFT;
        unsigned long max_zone_pfn[MAX_NR_ZONES] = {end, end, end, 0};
        free_area_init(max_zone_pfn);
        build_all_zonelists(nullptr);
        memblock_free_all();
        setup_per_cpu_pageset();
        init_per_zone_wmark_min();
    });
}

void order0_alloc_free(benchmark::State &state)
{
    boot_once();
    kovra_set_current_cpu(static_cast<unsigned int>(state.thread_index()));
    for (auto _ : state) {
        struct page *p = alloc_pages(GFP_KERNEL, 0);
        benchmark::DoNotOptimize(p);
        __free_pages(p, 0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(order0_alloc_free)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
