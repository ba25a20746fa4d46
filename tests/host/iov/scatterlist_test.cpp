// Scatterlists: chained tables against a model of their chunks, building
// from pages with merging, the mapping iterator's copies, splitting, pools.

#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/scatterlist.h>
#include <kovra/slab.h>

#include "iov_host.h"
#include "kernel_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

class Sg : public ::testing::Test {
protected:
    void SetUp() override { iov_host_boot_pages(); }
    void TearDown() override { iov_host_release_pages(); }
};

// Data entries reached by sg_next must be nents, with a link exactly at the
// last slot of every full chunk.
TEST_F(Sg, ChainedTablesMatchTheChunkModel)
{
    for (unsigned nents : {1u, 127u, 128u, 129u, 254u, 255u, 256u, 1000u}) {
        scatterlist_table t;
        ASSERT_EQ(sg_alloc_table(&t, nents, GFP_KERNEL), 0);
        EXPECT_EQ(t.nents, nents);
        EXPECT_EQ(t.list_nents, nents);
        EXPECT_EQ(sg_nents(t.sgl), static_cast<int>(nents));
        // Model: chunks of 128 slots, each full one giving up its last slot.
        unsigned left = nents, chunks = 0;
        while (left > 128) {
            left -= 127;
            chunks++;
        }
        scatterlist *chunk = t.sgl;
        for (unsigned c = 0; c < chunks; c++) {
            ASSERT_TRUE(sg_is_chain(&chunk[127]));
            for (int k = 0; k < 127; k++)
                ASSERT_FALSE(sg_is_chain(&chunk[k]) || sg_is_last(&chunk[k]));
            chunk = sg_chain_ptr(&chunk[127]);
        }
        EXPECT_TRUE(sg_is_last(&chunk[left - 1]));
        EXPECT_EQ(sg_last(t.sgl, nents), &chunk[left - 1]);
        sg_free_table(&t);
        EXPECT_EQ(t.sgl, nullptr);
    }
    scatterlist_table t;
    EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(t.sgl, nullptr);
    EXPECT_EQ(t.list_nents, 0u);
}

TEST_F(Sg, AllocationFailureMidwayFreesWhatWasBuilt)
{
    // 300 entries: pages for chunks 1 and 2, an allocation for the third.
    for (long fail_after : {0, 1, 2}) {
        scatterlist_table t;
        kovra_fail_allocation_after(fail_after);
        int ret = sg_alloc_table(&t, 300, GFP_KERNEL);
        kovra_allocations_succeed();
        if (ret == 0)
            sg_free_table(&t);
        else
            EXPECT_EQ(t.sgl, nullptr);
    }
}

TEST_F(Sg, NentsForLen)
{
    scatterlist sg[2];
    sg_init_table(sg, 2);
    sg[0].length = 100;
    sg[1].length = 200;
    struct {
        u64 len;
        int want;
    } const cases[] = {{0, 0}, {1, 1}, {100, 1}, {101, 2}, {300, 2}, {301, -EINVAL}};
    for (auto c : cases)
        EXPECT_EQ(sg_nents_for_len(sg, c.len), c.want) << c.len;
    EXPECT_EQ(sg_nents_for_len(nullptr, 1), -EINVAL);
}

TEST_F(Sg, FromPagesMergesContiguousRunsUpToTheSegmentLimit)
{
    page *blk = alloc_pages(GFP_KERNEL, 3);
    page *pages[] = {blk, blk + 1, blk + 2, blk + 3};
    scatterlist_table t;
    ASSERT_EQ(sg_alloc_table_from_pages_segment(&t, pages, 4, 100, 16000, 8192, GFP_KERNEL), 0);
    ASSERT_EQ(t.nents, 2u);
    EXPECT_EQ(sg_page(t.sgl), blk);
    EXPECT_EQ(t.sgl[0].offset, 100u);
    EXPECT_EQ(t.sgl[0].length, 8092u);
    EXPECT_EQ(sg_page(&t.sgl[1]), blk + 2);
    EXPECT_EQ(t.sgl[1].offset, 0u);
    EXPECT_EQ(t.sgl[1].length, 7908u);
    EXPECT_TRUE(sg_is_last(&t.sgl[1]));
    sg_free_table(&t);

    // A page that does not follow starts a new entry.
    page *gap[] = {blk, blk + 2, blk + 3};
    ASSERT_EQ(sg_alloc_table_from_pages_segment(&t, gap, 3, 0, 3 * 4096, 1 << 20, GFP_KERNEL), 0);
    EXPECT_EQ(t.nents, 2u);
    sg_free_table(&t);
    EXPECT_EQ(sg_alloc_table_from_pages_segment(&t, gap, 3, 0, 3 * 4096, 4095, GFP_KERNEL), -EINVAL);

    // Appending a page contiguous with the last entry extends it.
    scatterlist_append_table at = {};
    ASSERT_EQ(sg_alloc_append_table_from_pages(&at, pages, 2, 0, 8192, 1 << 20, 2, GFP_KERNEL), 0);
    ASSERT_EQ(sg_alloc_append_table_from_pages(&at, pages + 2, 2, 0, 8192, 1 << 20, 0, GFP_KERNEL), 0);
    EXPECT_EQ(at.sgt.nents, 1u);
    EXPECT_EQ(at.sgt.sgl[0].length, 16384u);
    EXPECT_TRUE(sg_is_last(at.last_entry));
    EXPECT_EQ(sg_alloc_append_table_from_pages(&at, pages, 1, 5, 100, 1 << 20, 0, GFP_KERNEL), -EINVAL);
    sg_free_append_table(&at);
    __free_pages(blk, 3);
}

TEST_F(Sg, CopiesThroughTheMappingIterator)
{
    unsigned nent;
    scatterlist *sgl = sgl_alloc(3 * 4096 + 100, GFP_KERNEL, &nent);
    ASSERT_NE(sgl, nullptr);
    ASSERT_EQ(nent, 4u);
    // Shorten and offset the entries so pieces cross page bounds.
    sgl[1].offset = 1000;
    sgl[1].length = 3096;
    std::vector<u8> src(20000), back(20000, 0);
    std::iota(src.begin(), src.end(), 0);
    size_t total = 4096 + 3096 + 4096 + 100;
    EXPECT_EQ(sg_copy_from_buffer(sgl, nent, src.data(), src.size()), total);
    EXPECT_EQ(sg_pcopy_to_buffer(sgl, nent, back.data(), back.size(), 5000), total - 5000);
    EXPECT_EQ(memcmp(back.data(), src.data() + 5000, total - 5000), 0);
    EXPECT_EQ(sg_copy_to_buffer(sgl, nent, back.data(), 10), 10u);
    EXPECT_EQ(sg_pcopy_to_buffer(sgl, nent, back.data(), 10, static_cast<long>(total) + 1), 0u);
    EXPECT_EQ(sg_zero_buffer(sgl, nent, 5000, 4000), 5000u);
    EXPECT_EQ(sg_pcopy_to_buffer(sgl, nent, back.data(), 5000, 4000), 5000u);
    EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 5000, [](u8 b) { return b == 0; }));
    sgl_free(sgl);
}

TEST_F(Sg, SplitPhysicalAndMappedViews)
{
    page *pg = alloc_pages(GFP_KERNEL, 1);
    scatterlist in[2];
    sg_init_table(in, 2);
    sg_set_page(&in[0], pg, 1000, 0);
    sg_set_page(&in[1], pg, 500, 2000);
    in[0].dma_address = 0x10000;
    in[0].dma_length = 1500;
    size_t sizes[] = {300, 700};
    scatterlist *out[2];
    int mapped[2];
    ASSERT_EQ(sg_split(in, 0, 0, 2, sizes, out, mapped, GFP_KERNEL), 0);
    EXPECT_EQ(out[0][0].offset, 0u);
    EXPECT_EQ(out[0][0].length, 300u);
    EXPECT_EQ(out[1][0].offset, 300u);
    EXPECT_EQ(out[1][0].length, 700u);
    EXPECT_TRUE(sg_is_last(&out[0][0]) && sg_is_last(&out[1][0]));
    EXPECT_EQ(mapped[0], 1);
    kfree(out[0]);
    kfree(out[1]);

    // Skip into the list and across entries, with a mapped view.
    size_t sizes2[] = {900, 300};
    ASSERT_EQ(sg_split(in, 1, 200, 2, sizes2, out, mapped, GFP_KERNEL), 0);
    EXPECT_EQ(out[0][0].offset, 200u);
    EXPECT_EQ(out[0][0].length, 800u);
    EXPECT_EQ(out[0][1].offset, 0u);
    EXPECT_EQ(out[0][1].length, 100u);
    EXPECT_EQ(out[1][0].offset, 2100u);
    EXPECT_EQ(out[1][0].length, 300u);
    EXPECT_EQ(out[0][0].dma_address, 0x10000u + 200);
    EXPECT_EQ(out[0][0].dma_length, 900u);
    EXPECT_EQ(out[1][0].dma_address, 0x10000u + 1100);
    EXPECT_EQ(mapped[1], 1);
    kfree(out[0]);
    kfree(out[1]);

    size_t too_much[] = {300, 1201};
    EXPECT_EQ(sg_split(in, 0, 0, 2, too_much, out, nullptr, GFP_KERNEL), -EINVAL);
    __free_pages(pg, 1);
}

TEST_F(Sg, PooledTablesUseTheCallersFirstChunk)
{
    static bool pools_ready = sg_pool_init() == 0;
    ASSERT_TRUE(pools_ready);
    scatterlist first[8];
    struct {
        int nents;
        unsigned first_size;
        unsigned want_list;
        bool in_first;
    } const cases[] = {{8, 8, 8, true}, {9, 8, 9, true}, {9, 1, 9, false}, {300, 0, 300, false}};
    for (auto c : cases) {
        scatterlist_table t = {};
        t.sgl = c.first_size ? first : nullptr;
        ASSERT_EQ(sg_alloc_table_chained(&t, c.nents, c.first_size ? first : nullptr, c.first_size), 0);
        EXPECT_EQ(t.list_nents, c.want_list);
        EXPECT_EQ(t.sgl == first, c.in_first);
        EXPECT_EQ(sg_nents(t.sgl), c.nents);
        if (c.nents == 9 && c.in_first) {
            EXPECT_TRUE(sg_is_chain(&first[7]));
            EXPECT_EQ(sg_nents(sg_chain_ptr(&first[7])), 2);
        }
        sg_free_table_chained(&t, c.first_size);
    }
}

} // namespace
