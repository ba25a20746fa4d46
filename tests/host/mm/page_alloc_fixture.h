// Boots the page allocator on host "physical" memory and checks its free
// lists; shared by the page allocator test files.
#pragma once

#include "../../../mm/internal.h"

#include <kovra/memblock.h>
#include <kovra/mm.h>
#include <kovra/percpu.h>

#include "kernel_env.h"
#include "percpu_host.h"
#include "physmem_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

constexpr phys_addr_t SZ_1M = 1 << 20;
constexpr phys_addr_t RAM_BASE = 0x40000000, RAM_SIZE = 64 * SZ_1M;
constexpr unsigned long BASE_PFN = RAM_BASE >> 12, END_PFN = (RAM_BASE + RAM_SIZE) >> 12;

// Boots the allocator on 64 MiB with "DMA" [0, 8 MiB), "DMA32" [8, 16 MiB)
// and "Normal" for the rest, after the given reservations.
class PageAlloc : public ::testing::Test {
protected:
    void boot(std::initializer_list<std::pair<phys_addr_t, phys_addr_t>> reserved = {{0, SZ_1M}},
              bool own_pagesets = false, std::function<void()> before_release = nullptr)
    {
        kovra_physmem_setup(RAM_BASE, RAM_SIZE);
        memblock_host_reset();
        mm_host_reset();
        memblock_add(RAM_BASE, RAM_SIZE);
        memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0);
        for (auto [off, size] : reserved)
            memblock_reserve(RAM_BASE + off, size);
        unsigned long max_zone_pfn[MAX_NR_ZONES] = {BASE_PFN + 2048, BASE_PFN + 4096, END_PFN, 0};
        free_area_init(max_zone_pfn);
        build_all_zonelists(nullptr);
        if (before_release)
            before_release();
        u64 i;
        phys_addr_t s, e;
        free_at_boot = 0;
        for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr)
            free_at_boot += PFN_DOWN(e) - PFN_UP(s);
        memblock_free_all();
        if (own_pagesets)
            setup_per_cpu_pageset();
        kovra_take_log();
    }
    void TearDown() override
    {
        mm_host_reset();
        kovra_physmem_release();
    }

    static zone *zone_of(int idx) { return &NODE_DATA(0)->node_zones[idx]; }

    // Free lists agree with page types and orders, blocks are aligned, lie
    // in their zone and never overlap each other or per-CPU list pages.
    // Returns the pages on free lists and per-CPU lists.
    static unsigned long check_free_lists()
    {
        std::vector<char> seen(END_PFN - BASE_PFN);
        unsigned long total = 0;
        for (int zi = 0; zi < MAX_NR_ZONES; zi++) {
            zone *z = zone_of(zi);
            if (!z->initialized)
                continue;
            unsigned long zone_free = 0;
            for (unsigned order = 0; order < NR_ORDERS; order++) {
                unsigned long blocks = 0;
                for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
                    list_head *head = &z->free_area[order].free_list[mt];
                    for (list_head *l = head->next; l != head; l = l->next) {
                        page *p = list_entry(l, page, buddy_list);
                        const unsigned long pfn = page_to_pfn(p);
                        EXPECT_TRUE(PageBuddy(p)) << pfn;
                        EXPECT_EQ(buddy_order(p), order) << pfn;
                        EXPECT_EQ(pfn & ((1UL << order) - 1), 0u) << pfn;
                        EXPECT_TRUE(zone_spans_pfn(z, pfn) && zone_spans_pfn(z, pfn + (1UL << order) - 1));
                        EXPECT_EQ(page_zone(p), z);
                        for (unsigned long q = pfn; q < pfn + (1UL << order); q++) {
                            EXPECT_FALSE(seen[q - BASE_PFN]) << "pfn in two blocks " << q;
                            seen[q - BASE_PFN] = 1;
                            if (q != pfn)
                                EXPECT_FALSE(PageBuddy(pfn_to_page(q))) << q;
                        }
                        blocks++;
                        zone_free += 1UL << order;
                    }
                }
                EXPECT_EQ(blocks, z->free_area[order].nr_free) << "zone " << zi << " order " << order;
            }
            EXPECT_EQ(static_cast<long>(zone_free), zone_page_state(z, NR_FREE_PAGES)) << zi;
            total += zone_free;
            unsigned int cpu;
            for_each_possible_cpu(cpu) {
                per_cpu_pages *pcp = zone_pcp(z, cpu);
                long pcp_pages = 0;
                for (unsigned pi = 0; pi < NR_PCP_LISTS; pi++) {
                    list_head *head = &pcp->lists[pi];
                    for (list_head *l = head->next; l != head; l = l->next) {
                        page *p = list_entry(l, page, pcp_list);
                        const unsigned order = pindex_to_order(pi);
                        const unsigned long pfn = page_to_pfn(p);
                        EXPECT_FALSE(PageBuddy(p));
                        for (unsigned long q = pfn; q < pfn + (1UL << order); q++) {
                            EXPECT_FALSE(seen[q - BASE_PFN]) << "pcp page also free " << q;
                            seen[q - BASE_PFN] = 1;
                        }
                        pcp_pages += 1L << order;
                    }
                }
                EXPECT_EQ(pcp_pages, pcp->count);
                total += static_cast<unsigned long>(pcp_pages);
            }
        }
        return total;
    }

    static std::vector<unsigned long> nr_free_by_order()
    {
        std::vector<unsigned long> v(NR_ORDERS);
        for (int zi = 0; zi < MAX_NR_ZONES; zi++)
            for (unsigned o = 0; o < NR_ORDERS; o++)
                v[o] += zone_of(zi)->free_area[o].nr_free;
        return v;
    }

    static void drain_all()
    {
        unsigned int cpu;
        for_each_possible_cpu(cpu)
            drain_pages(cpu);
    }

    unsigned long free_at_boot = 0;
};

} // namespace
