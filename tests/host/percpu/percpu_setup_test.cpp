// Boot set-up: unit layout, embedding the static section, CPU offsets, the
// first chunk's hidden edges and the checks on inconsistent layouts.

#include "percpu_check.h"
#include "percpu_env.h"

#include <kovra/memblock.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>

#include "kernel_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <unistd.h>

namespace {

// The host log keeps the level and continuation markers as printed.
std::string without_levels(const std::string &log)
{
    std::string out;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] == KERN_SOH[0] && i + 1 < log.size())
            i++;
        else
            out += log[i];
    }
    return out;
}

TEST(PercpuSetup, EmbedsOneUnitPerCpuWithItsStaticCopy)
{
    percpu_env_reset(4);
    setup_per_cpu_areas();
    const std::string log = kovra_take_log();

    EXPECT_NE(log.find("percpu: Embedded 29 pages/cpu s81920 r8192 d28672 u118784\n"),
              std::string::npos)
        << log;
    // One group of four single-unit allocations: one line after the header.
    EXPECT_NE(without_levels(log).find("pcpu-alloc: s81920 r8192 d28672 u118784 alloc=29*4096\n"
                                       "pcpu-alloc: [0] 0 [0] 1 [0] 2 [0] 3 \n"),
              std::string::npos)
        << log;
    EXPECT_EQ(pcpu_unit_size, 118784);
    EXPECT_EQ(pcpu_nr_groups, 1);
    EXPECT_EQ(pcpu_nr_units, 4);

    std::set<unsigned long> offsets;
    for (unsigned int cpu = 0; cpu < 4; cpu++) {
        offsets.insert(__per_cpu_offset[cpu]);
        const char *copy = __per_cpu_start + __per_cpu_offset[cpu];
        for (size_t i = 0; i < kStaticSize; i += 509)
            ASSERT_EQ(static_cast<unsigned char>(copy[i]), percpu_static_byte(i)) << cpu << " " << i;
        // Units are unit_size apart and do not overlap the image's copy.
        EXPECT_NE(__per_cpu_offset[cpu], 0u);
    }
    EXPECT_EQ(offsets.size(), 4u);
    EXPECT_EQ(*offsets.rbegin() - *offsets.begin(), 3u * 118784);

    // Static variables of every CPU's copy are recognised; dynamic ones not.
    unsigned long canonical = 0;
    const unsigned long var3 = reinterpret_cast<unsigned long>(__per_cpu_start + 100) + __per_cpu_offset[3];
    EXPECT_TRUE(__is_kernel_percpu_address(var3, &canonical));
    EXPECT_EQ(canonical, reinterpret_cast<unsigned long>(__per_cpu_start + 100) + __per_cpu_offset[0]);
    void *dyn = __alloc_percpu(8, 8);
    ASSERT_NE(dyn, nullptr);
    EXPECT_FALSE(is_kernel_percpu_address(reinterpret_cast<unsigned long>(per_cpu_ptr(dyn, 1))));
    free_percpu(dyn);
}

int node_of(unsigned int cpu)
{
    return cpu < 2 ? 0 : 1;
}

int two_node_distance(unsigned int from, unsigned int to)
{
    return node_of(from) == node_of(to) ? LOCAL_DISTANCE : 20;
}

TEST(PercpuSetup, CpusOnTwoNodesFormTwoGroups)
{
    percpu_env_reset(4);
    ASSERT_EQ(pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, 4096,
                                     two_node_distance, nullptr),
              0);
    ASSERT_EQ(pcpu_nr_groups, 2);
    EXPECT_TRUE(pcpu_group_offsets[0] == 0 || pcpu_group_offsets[1] == 0);
    EXPECT_EQ(pcpu_group_sizes[0], 2u * 118784);
    // CPUs of one group share its allocation, units back to back.
    EXPECT_EQ(pcpu_unit_offsets[1] - pcpu_unit_offsets[0], 118784u);
    EXPECT_EQ(pcpu_unit_offsets[3] - pcpu_unit_offsets[2], 118784u);
    EXPECT_EQ(pcpu_unit_offsets[2], pcpu_group_offsets[1]);
}

// A layout handed in directly: a static size that is not a page multiple
// leaves the first chunk's map starting and ending inside a page.
pcpu_alloc_info *small_layout(size_t static_size, size_t dyn_size)
{
    pcpu_alloc_info *ai = pcpu_alloc_alloc_info(1, 2);
    ai->static_size = static_size;
    ai->reserved_size = 0;
    ai->dyn_size = dyn_size;
    ai->unit_size = 32 << 10;
    ai->atom_size = 4096;
    ai->alloc_size = 32 << 10;
    ai->groups[0].nr_units = 2;
    ai->groups[0].cpu_map[0] = 0;
    ai->groups[0].cpu_map[1] = 1;
    return ai;
}

TEST(PercpuSetup, FirstChunkHidesPartialPagesAtItsEdges)
{
    percpu_env_reset(2);
    void *base = memblock_alloc(64 << 10, 4096);
    pcpu_setup_first_chunk(small_layout(1000, 20000), base);

    const pcpu_chunk *c = pcpu_first_chunk;
    EXPECT_EQ(pcpu_reserved_chunk, nullptr);
    EXPECT_EQ(c->start_offset, 1000);
    EXPECT_EQ(c->end_offset, 24576 - 1000 - 20000);
    EXPECT_EQ(c->free_bytes, 20000);
    check_chunk(c);

    // Every byte of the map and nothing else can be handed out; without a
    // reserved chunk reserved requests come from the first chunk.
    std::set<int> seen;
    for (;;) {
        void *p = seen.size() % 2 ? __alloc_reserved_percpu(4, 4) : __alloc_percpu(4, 4);
        if (!p)
            break;
        const int off = chunk_off(c, p);
        ASSERT_GE(off, 1000);
        ASSERT_LT(off, 21000);
        ASSERT_TRUE(seen.insert(off).second);
    }
    EXPECT_EQ(seen.size(), 5000u);
    check_chunk(c);
}

void dump_log_and_exit(int)
{
    const std::string log = kovra_take_log();
    (void)!write(2, log.data(), log.size());
    _exit(1);
}

TEST(PercpuSetupDeathTest, DynamicRegionBelowTheEarlyMinimumStops)
{
    EXPECT_DEATH(
        {
            percpu_env_reset(2);
            std::signal(SIGILL, dump_log_and_exit);
            std::signal(SIGTRAP, dump_log_and_exit);
            void *base = memblock_alloc(64 << 10, 4096);
            pcpu_setup_first_chunk(small_layout(4096, 8192), base);
        },
        "percpu: failed to initialize, ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE");
}

} // namespace
