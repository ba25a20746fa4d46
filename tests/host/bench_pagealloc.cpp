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
#include <random>
#include <string>
#include <vector>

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

// Fragmentation after a random mix: unmovable and movable blocks of orders
// 0-3 are allocated and freed at random with about 60% of memory in use;
// then, with those blocks still held, the free blocks per order and the
// unusable free-space index for a pageblock (order 9) and order 10, in
// thousandths; the same again once every movable block is freed, leaving
// only the unmovable ones ("_unmov"). Argument 1 runs the same mix with
// mobility grouping off, so that no fallback or pageblock claiming happens.
void measure_free_blocks(benchmark::State &state, const std::string &suffix)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        drain_pages(cpu);
    unsigned long nr[NR_ORDERS] = {}, free = 0;
    struct zone *zone;
    for_each_populated_zone(zone)
        for (unsigned int o = 0; o < NR_ORDERS; o++) {
            nr[o] += zone->free_area[o].nr_free;
            free += zone->free_area[o].nr_free << o;
        }
    for (unsigned int o = 0; o < NR_ORDERS; o++)
        state.counters["o" + std::to_string(o) + suffix] = static_cast<double>(nr[o]);
    for (unsigned int j : {9u, 10u}) {
        unsigned long usable = 0;
        for (unsigned int o = j; o < NR_ORDERS; o++)
            usable += nr[o] << o;
        state.counters["unusable" + std::to_string(j) + suffix] =
            free ? static_cast<double>((free - usable) * 1000 / free) : 0.0;
    }
}

void fragmentation_mix(benchmark::State &state)
{
    boot_once();
    kovra_set_current_cpu(0);
    mobility_grouping_off = static_cast<int>(state.range(0));
    struct block {
        struct page *page;
        unsigned int order;
        bool movable;
    };
    for (auto _ : state) {
        std::mt19937 rng(12345);
        std::vector<block> held;
        const unsigned long target = totalram_pages() * 6 / 10;
        unsigned long in_use = 0;
        for (int step = 0; step < 400000; step++) {
            const bool alloc = in_use < target ? rng() % 4 != 0 : rng() % 4 == 0;
            if (alloc || held.empty()) {
                const unsigned int order = rng() % 4;
                const bool movable = rng() % 4 != 0;
                const gfp_t gfp = movable ? GFP_HIGHUSER_MOVABLE : GFP_KERNEL;
                struct page *p = alloc_pages(gfp | __GFP_NOWARN, order);
                if (p) {
                    held.push_back({p, order, movable});
                    in_use += 1UL << order;
                }
            } else {
                const size_t i = rng() % held.size();
                __free_pages(held[i].page, held[i].order);
                in_use -= 1UL << held[i].order;
                held[i] = held.back();
                held.pop_back();
            }
        }
        measure_free_blocks(state, "");
        for (const block &b : held)
            if (b.movable)
                __free_pages(b.page, b.order);
        measure_free_blocks(state, "_unmov");
        for (const block &b : held)
            if (!b.movable)
                __free_pages(b.page, b.order);
        unsigned int cpu;
        for_each_possible_cpu(cpu)
            drain_pages(cpu);
    }
    mobility_grouping_off = 0;
}
BENCHMARK(fragmentation_mix)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
