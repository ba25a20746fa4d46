// vm_map_ram: slices of per-CPU blocks, their unmapping, block recycling and
// the flush of unmapped slices.

#include "vmalloc_env.h"
#include "../../../mm/vmalloc_internal.h"

#include <vector>

namespace {

constexpr unsigned long PG = 4096;

class VmapBlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vmalloc_env_boot();
        // A CPU of its own: every test starts with an empty block queue.
        static unsigned int next_cpu = 1;
        kovra_set_current_cpu(next_cpu++);
        kovra_take_log();
        pages.resize(VMAP_BBMAP_BITS);
        for (page *&p : pages)
            p = pfn_to_page(memmap_start_pfn + 4096);
    }
    void TearDown() override { kovra_set_current_cpu(0); }

    unsigned long map(unsigned int count)
    {
        return reinterpret_cast<unsigned long>(vm_map_ram(pages.data(), count, NUMA_NO_NODE));
    }
    std::vector<page *> pages;
};

TEST_F(VmapBlockTest, RequestsArePowerOfTwoSlicesOfOneBlock)
{
    const unsigned long a = map(3);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a % VMAP_BLOCK_SIZE, 0u);
    const vmap_area *va = find_vmap_area(a);
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(va->vm, nullptr);
    EXPECT_EQ(va->va_end - va->va_start, VMAP_BLOCK_SIZE);
    EXPECT_TRUE(host_kernel_ptes().count(a + 2 * PG));
    // Three pages take an order-2 slice.
    EXPECT_EQ(map(1), a + 4 * PG);
    // Slices follow each other without alignment.
    EXPECT_EQ(map(64), a + 5 * PG);
    vm_unmap_ram(reinterpret_cast<void *>(a), 3);
    EXPECT_FALSE(host_kernel_ptes().count(a));
}

TEST_F(VmapBlockTest, LargeRequestsGetTheirOwnArea)
{
    const unsigned long a = map(65);
    ASSERT_NE(a, 0u);
    const vmap_area *va = find_vmap_area(a);
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(va->va_start, a);
    EXPECT_EQ(va->va_end - va->va_start, 65 * PG);
    vm_unmap_ram(reinterpret_cast<void *>(a), 65);
    EXPECT_EQ(find_vmap_area(a), nullptr);

    EXPECT_EQ(map(0), 0u);
    EXPECT_NE(kovra_take_log().find("WARNING"), std::string::npos);
}

TEST_F(VmapBlockTest, WhollyUnmappedBlockGoesToThePurgeList)
{
    std::vector<unsigned long> slices;
    for (unsigned long i = 0; i < VMAP_BBMAP_BITS / 64; i++)
        slices.push_back(map(64));
    const unsigned long block = slices[0];
    ASSERT_EQ(slices.back(), block + (VMAP_BBMAP_BITS - 64) * PG);
    const long lazy = atomic_long_read(&vmap_lazy_nr);
    for (unsigned long p : slices)
        vm_unmap_ram(reinterpret_cast<void *>(p), 64);
    EXPECT_EQ(find_vmap_area(block), nullptr);
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), lazy + static_cast<long>(VMAP_BBMAP_BITS));
}

TEST_F(VmapBlockTest, BlockWithOnlyNeverUsedPagesLeftIsRecycledByAPurge)
{
    // 1014 pages handed out, 10 never used.
    std::vector<std::pair<unsigned long, unsigned int>> slices;
    for (int i = 0; i < 15; i++)
        slices.push_back({map(64), 64});
    for (unsigned int n : {32u, 16u, 4u, 2u})
        slices.push_back({map(n), n});
    const unsigned long block = slices[0].first;
    for (auto [addr, n] : slices)
        vm_unmap_ram(reinterpret_cast<void *>(addr), n);
    ASSERT_NE(find_vmap_area(block), nullptr);

    purge_vmap_area_lazy();
    EXPECT_EQ(find_vmap_area(block), nullptr);
    // The next request starts a fresh block.
    EXPECT_EQ(map(1) % VMAP_BLOCK_SIZE, 0u);
}

TEST_F(VmapBlockTest, UnmapAliasesFlushesTheDirtySlices)
{
    // Whatever other blocks left dirty is flushed too; the range must still
    // reach exactly as far as this slice does.
    vm_unmap_aliases();
    const unsigned long block = map(4);
    const unsigned long slice = map(1);
    ASSERT_EQ(slice, block + 4 * PG);
    vm_unmap_ram(reinterpret_cast<void *>(slice), 1);
    host_take_tlb_flushes();
    vm_unmap_aliases();
    EXPECT_EQ(host_take_tlb_flushes(), 1);
    const auto [start, end] = host_last_tlb_flush();
    EXPECT_LE(start, slice);
    EXPECT_GE(end, slice + PG);
    if (start >= block)
        EXPECT_EQ(start, slice);
}

} // namespace
