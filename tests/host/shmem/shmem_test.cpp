// tmpfs pages on the host page allocator: the lookup modes, the mount's page
// limit and its recalculation, partial writes, truncation and hole punching,
// and preallocation that fails part-way.

#include <kovra/errno.h>
#include <kovra/memblock.h>
#include <kovra/mm.h>
#include <kovra/shmem_fs.h>

#include "../../../mm/internal.h"
#include "kernel_env.h"
#include "physmem_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

extern bool init_on_alloc;

namespace {

constexpr loff_t P = PAGE_SIZE;

void boot_allocator()
{
    static bool booted = [] {
        constexpr phys_addr_t RAM_BASE = 0x40000000, RAM_SIZE = 16UL << 20;
        kovra_physmem_setup(RAM_BASE, RAM_SIZE);
        memblock_host_reset();
        mm_host_reset();
        memblock_add(RAM_BASE, RAM_SIZE);
        memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0);
        unsigned long max_zone_pfn[MAX_NR_ZONES] = {0, 0, (RAM_BASE + RAM_SIZE) >> PAGE_SHIFT, 0};
        free_area_init(max_zone_pfn);
        build_all_zonelists(nullptr);
        memblock_free_all();
        kovra_take_log();
        return true;
    }();
    (void)booted;
}

unsigned long free_pages_now()
{
    drain_local_pages(nullptr);
    unsigned long n = 0;
    for (int z = 0; z < MAX_NR_ZONES; z++)
        n += zone_page_state(&NODE_DATA(0)->node_zones[z], NR_FREE_PAGES);
    return n;
}

class ShmemPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        boot_allocator();
        free_before = free_pages_now();
        sb.s_fs_info = &sbinfo;
        ASSERT_EQ(percpu_counter_init(&sbinfo.pages_used, 0, GFP_KERNEL), 0);
        sbinfo.page_limit = 4;
        info = static_cast<shmem_inode *>(std::calloc(1, sizeof(shmem_inode)));
        spin_lock_init(&info->lock);
        INIT_LIST_HEAD(&info->shrink_link);
        ino = &info->vfs_inode;
        ino->i_sb = &sb;
        ino->i_mode = S_IFREG | 0644;
        ino->i_mapping = &ino->i_data;
        ino->i_data.host = ino;
        ino->i_data.a_ops = &shmem_aops;
        ino->i_data.gfp_mask = GFP_KERNEL;
        xa_init(&ino->i_data.i_pages);
        mutex_init(&ino->i_rwsem);
        spin_lock_init(&ino->i_lock);
        filp.f_inode = ino;
        filp.f_mapping = ino->i_mapping;
    }

    void TearDown() override
    {
        shmem_evict_inode(ino);
        EXPECT_EQ(ino->i_mapping->nrpages, 0u);
        EXPECT_EQ(ino->i_blocks, 0u);
        EXPECT_EQ(percpu_counter_sum(&sbinfo.pages_used), 0);
        EXPECT_EQ(free_pages_now(), free_before) << "pages leaked";
        percpu_counter_destroy(&sbinfo.pages_used);
        std::free(info);
    }

    // Writes len bytes of c at pos through the buffered-write methods.
    int write(loff_t pos, size_t len, unsigned char c)
    {
        struct page *p;
        void *fsdata = nullptr;
        int ret = shmem_aops.write_begin(&filp, ino->i_mapping, pos, static_cast<unsigned>(len), &p, &fsdata);
        if (ret)
            return ret;
        std::memset(static_cast<char *>(page_address(p)) + (pos & (P - 1)), c, len);
        return shmem_aops.write_end(&filp, ino->i_mapping, pos, static_cast<unsigned>(len),
                                    static_cast<unsigned>(len), p, fsdata);
    }

    // The byte at pos as a read sees it: a hole reads as zero.
    int byte_at(loff_t pos)
    {
        struct page *p = nullptr;
        int ret = shmem_get_folio(ino, static_cast<unsigned long>(pos / P), &p, lookup_read);
        if (ret)
            return ret;
        if (!p)
            return 0;
        const int b = static_cast<unsigned char *>(page_address(p))[pos % P];
        __clear_page_flag(p, PG_locked);
        __free_page(p);
        return b;
    }

    long used() { return percpu_counter_sum(&sbinfo.pages_used); }

    unsigned long free_before = 0;
    super_block sb{};
    shmem_sb_state sbinfo{};
    shmem_inode *info = nullptr;
    inode *ino = nullptr;
    file filp{};
};

TEST_F(ShmemPages, LookupModes)
{
    struct {
        shmem_lookup_mode mode;
        unsigned long index;
        int ret;
        bool page, uptodate;
    } const cases[] = {
        {lookup_read, 0, 0, false, false},     {lookup_noalloc, 0, -ENOENT, false, false},
        {lookup_cache, 0, 0, true, true},      {lookup_write, 0, 0, true, false},
        {lookup_falloc, 0, 0, true, false},    {lookup_read, 2, -EINVAL, false, false},
        {lookup_noalloc, 2, -EINVAL, false, false}, {lookup_cache, 2, -EINVAL, false, false},
        {lookup_write, 2, 0, true, false},     {lookup_falloc, 5, 0, true, false},
        {lookup_cache, 1UL << 51, -EFBIG, false, false},
    };
    i_size_write(ino, 2 * P);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " index " << c.index);
        struct page *p = nullptr;
        EXPECT_EQ(shmem_get_folio(ino, c.index, &p, c.mode), c.ret);
        EXPECT_EQ(p != nullptr, c.page);
        if (p) {
            EXPECT_EQ(test_page_flag(p, PG_uptodate), c.uptodate);
            if (c.uptodate)
                EXPECT_EQ(static_cast<unsigned char *>(page_address(p))[P - 1], 0);
            __clear_page_flag(p, PG_locked);
            __free_page(p);
        }
        shmem_truncate_range(ino, 0, -1);
        EXPECT_EQ(ino->i_mapping->nrpages, 0u);
    }
}

TEST_F(ShmemPages, ReadStopsAtTheEndAndHolesReadZeroWithoutPages)
{
    ASSERT_EQ(write(2 * P, 5, 'r'), 5); // size 2P + 5; pages 0 and 1 are holes
    struct {
        loff_t pos;
        size_t len;
        long got;
        int first, last; // the first and last byte read
    } const cases[] = {
        {0, 3 * P, 2 * P + 5, 0, 'r'},
        {P - 1, 2, 2, 0, 0},
        {2 * P + 3, 100, 2, 'r', 'r'},
        {2 * P + 5, 10, 0, -1, -1},
        {9 * P, 10, 0, -1, -1},
    };
    static unsigned char buf[3 * PAGE_SIZE];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pos);
        std::memset(buf, 0x55, sizeof(buf));
        kvec v = {buf, c.len};
        iov_iter to;
        iov_iter_kvec(&to, 0, &v, 1, c.len);
        kiocb iocb{};
        iocb.ki_filp = &filp;
        iocb.ki_pos = c.pos;
        EXPECT_EQ(shmem_file_operations.read_iter(&iocb, &to), c.got);
        EXPECT_EQ(iocb.ki_pos, c.pos + c.got);
        if (c.got > 0) {
            EXPECT_EQ(buf[0], c.first);
            EXPECT_EQ(buf[c.got - 1], c.last);
        }
    }
    EXPECT_EQ(ino->i_mapping->nrpages, 1u) << "reading holes allocated pages";
}

TEST_F(ShmemPages, LimitAndPagesDroppedBehindOurBack)
{
    sbinfo.page_limit = 2;
    EXPECT_EQ(write(0, 1, 'a'), 1);
    EXPECT_EQ(write(P, 1, 'b'), 1);
    EXPECT_EQ(write(2 * P, 1, 'c'), -ENOSPC);
    EXPECT_EQ(used(), 2);
    EXPECT_EQ(ino->i_blocks, 16u);

    // Reclaim takes page 1 out of the cache without telling tmpfs.
    auto *p = static_cast<struct page *>(xa_erase(&ino->i_mapping->i_pages, 1));
    ASSERT_NE(p, nullptr);
    ino->i_mapping->nrpages--;
    p->flags &= ~((1UL << PG_uptodate) | (1UL << PG_dirty) | (1UL << PG_swapbacked) | (1UL << PG_referenced));
    p->mapping = nullptr;
    __free_page(p);

    EXPECT_EQ(write(2 * P, 1, 'c'), 1) << "one recalculation lifts the limit";
    EXPECT_EQ(used(), 2);
    EXPECT_EQ(info->charged_pages, 2u);
    EXPECT_EQ(ino->i_blocks, 16u);
}

TEST_F(ShmemPages, PartialWriteIntoFreshPageLeavesTheRestZero)
{
    // Pages come unzeroed when allocation-time clearing is off; leave junk
    // in the ones the allocator hands out next.
    struct restore {
        bool saved = init_on_alloc;
        ~restore() { init_on_alloc = saved; }
    } restore_init_on_alloc;
    init_on_alloc = false;
    struct page *junk[64];
    for (auto &j : junk) {
        j = alloc_page(GFP_KERNEL);
        ASSERT_NE(j, nullptr);
        std::memset(page_address(j), 0xEE, P);
    }
    for (auto *j : junk)
        __free_page(j);
    EXPECT_EQ(write(100, 3, 'x'), 3);
    EXPECT_EQ(i_size_read(ino), 103);
    i_size_write(ino, P);
    for (loff_t pos : {0L, 99L, 103L, P - 1})
        EXPECT_EQ(byte_at(pos), 0) << pos;
    EXPECT_EQ(byte_at(101), 'x');
}

TEST_F(ShmemPages, TruncateAndPunch)
{
    struct {
        loff_t start, end; // bytes [start, end] are cleared
        unsigned long pages_left;
    } const cases[] = {
        {10, -1, 1},               // truncation inside the first page
        {100, 5000, 3},            // the first page's tail and the second's head
        {P, 2 * P - 1, 2},         // one whole page
        {P + 10, P + 20, 3},       // inside one page
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        for (loff_t pos = 0; pos < 3 * P; pos += P)
            ASSERT_EQ(write(pos, P, 0xAA), P);
        shmem_truncate_range(ino, c.start, c.end);
        EXPECT_EQ(ino->i_mapping->nrpages, c.pages_left);
        EXPECT_EQ(used(), static_cast<long>(c.pages_left));
        const loff_t last = c.end < 0 ? 3 * P - 1 : c.end;
        for (loff_t pos : {c.start - 1, c.start, last, last + 1}) {
            if (pos < 0 || pos >= 3 * P)
                continue;
            const bool cleared = pos >= c.start && pos <= last;
            EXPECT_EQ(byte_at(pos), cleared ? 0 : 0xAA) << pos;
        }
        shmem_truncate_range(ino, 0, -1);
    }
}

TEST_F(ShmemPages, FallocateBeyondTheWholeLimitAllocatesNothing)
{
    EXPECT_EQ(shmem_fallocate(&filp, 0, 0, 5 * P), -ENOSPC);
    EXPECT_EQ(ino->i_mapping->nrpages, 0u);
    EXPECT_EQ(i_size_read(ino), 0);
}

TEST_F(ShmemPages, FallocateFailingMidwayLeavesOnlyOldPages)
{
    sbinfo.page_limit = 3;
    ASSERT_EQ(write(0, P, 'o'), P);
    ASSERT_EQ(write(P, P, 'p'), P);
    // Page 1 exists, page 2 takes the last page of the limit, page 3 fails.
    EXPECT_EQ(shmem_fallocate(&filp, 0, P, 3 * P), -ENOSPC);
    EXPECT_EQ(ino->i_mapping->nrpages, 2u);
    EXPECT_EQ(used(), 2);
    EXPECT_EQ(i_size_read(ino), 2 * P);
    EXPECT_EQ(byte_at(P), 'p');
    EXPECT_EQ(info->prealloc_end, 0u);
}

TEST_F(ShmemPages, FallocateKeepSizeReadsZero)
{
    ASSERT_EQ(write(0, 10, 'k'), 10);
    EXPECT_EQ(shmem_fallocate(&filp, 1, 0, 3 * P), 0);
    EXPECT_EQ(i_size_read(ino), 10);
    EXPECT_EQ(ino->i_mapping->nrpages, 3u);
    i_size_write(ino, 3 * P);
    EXPECT_EQ(byte_at(5), 'k');
    EXPECT_EQ(byte_at(2 * P + 5), 0) << "a preallocated page reads as a hole";
    EXPECT_EQ(shmem_fallocate(&filp, 4, 0, P), -EOPNOTSUPP);
}

} // namespace
