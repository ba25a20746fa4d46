// The slab allocator booted once per test process on the real page allocator
// over 64 MiB of host "physical" memory.
#pragma once

#include "../../../mm/internal.h"
#include "../../../mm/slab.h"

#include <kovra/memblock.h>
#include <kovra/mm.h>
#include <kovra/percpu.h>

#include "kernel_env.h"
#include "percpu_host.h"
#include "physmem_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

// Random bytes for the free-pointer secrets and shuffle tables.
inline void slab_test_random_bytes(void *buf, size_t len)
{
    static std::mt19937_64 rng(12345);
    auto *p = static_cast<unsigned char *>(buf);
    for (size_t i = 0; i < len; i++)
        p[i] = static_cast<unsigned char>(rng());
}

// Taints raised by corruption reports (bit per taint number).
extern unsigned int slab_test_taints;

inline void slab_env_boot()
{
    static bool booted = [] {
        constexpr phys_addr_t SZ_1M = 1 << 20;
        constexpr phys_addr_t RAM_BASE = 0x40000000, RAM_SIZE = 64 * SZ_1M;
        constexpr unsigned long BASE_PFN = RAM_BASE >> 12, END_PFN = (RAM_BASE + RAM_SIZE) >> 12;
        kovra_physmem_setup(RAM_BASE, RAM_SIZE);
        memblock_host_reset();
        mm_host_reset();
        memblock_add(RAM_BASE, RAM_SIZE);
        memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0);
        memblock_reserve(RAM_BASE, SZ_1M);
        unsigned long max_zone_pfn[MAX_NR_ZONES] = {BASE_PFN + 2048, BASE_PFN + 4096, END_PFN, 0};
        free_area_init(max_zone_pfn);
        build_all_zonelists(nullptr);
        memblock_free_all();
        kovra_set_current_cpu(0);
        kmem_cache_init();
        kovra_take_log();
        return true;
    }();
    (void)booted;
}

// Every test starts on CPU 0 with the allocator up.
class SlabTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        slab_env_boot();
        kovra_set_current_cpu(0);
    }
    void TearDown() override { kovra_set_current_cpu(0); }

    // Slabs a cache has on a node, and the objects they hold.
    static long node_slabs(kmem_cache *s) { return atomic_long_read(&s->per_node[0]->slab_count); }
    static long node_objects(kmem_cache *s)
    {
        return atomic_long_read(&s->per_node[0]->total_objects);
    }
    static unsigned long node_partial(kmem_cache *s) { return s->per_node[0]->partial_count; }
    static percpu_slab_state *cpu_state(kmem_cache *s, unsigned int cpu)
    {
        return per_cpu_ptr(s->cpu_state, cpu);
    }
    static unsigned long free_pages_now() { return global_zone_page_state(NR_FREE_PAGES); }
    // Gives every CPU's slabs back to the node so page counts settle.
    static void flush_all(kmem_cache *s)
    {
        for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
            flush_cpu_slabs(s, cpu);
    }
    // Objects handed out, counted from the node lists once every CPU has
    // given its slabs back.
    static long in_use_objects(kmem_cache *s)
    {
        flush_all(s);
        kmem_cache_node *n = s->per_node[0];
        spin_guard g(&n->lists_lock);
        long free_objects = 0;
        for (struct slab &slab : list_entries(&n->partial_list, &slab::slab_list)) {
            EXPECT_FALSE(slab.frozen);
            EXPECT_EQ(slab.cache, s);
            free_objects += slab.objects - slab.inuse;
        }
        return node_objects(s) - free_objects;
    }
};
