// I/O vector iterators: every kind against a flat-buffer model, the
// positioning edge cases, copies with faults, checksums, page pinning of
// page vectors and user vector import.

#include <kovra/checksum.h>
#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/slab.h>
#include <kovra/uio.h>
#include <kovra/xarray.h>

#include "iov_host.h"
#include "kernel_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

class IovIter : public ::testing::Test {
protected:
    void SetUp() override
    {
        iov_host_boot_pages();
        xa_init(&xa);
    }
    void TearDown() override
    {
        for (auto [pg, order] : pages)
            __free_pages(pg, order);
        xa_destroy(&xa);
        iov_host_set_fault_range(nullptr, nullptr);
        iov_host_release_pages();
    }
    page *get_pages(unsigned order)
    {
        page *pg = alloc_pages(GFP_KERNEL, order);
        pages.push_back({pg, order});
        return pg;
    }

    // The data behind an iterator of the given kind, which must equal
    // `model` from the iterator's start.
    void build(u8 kind, const std::vector<size_t> &lens, unsigned dir)
    {
        size_t total = 0;
        for (size_t l : lens)
            total += l;
        model.resize(total);
        std::mt19937 rng(kind * 7 + total);
        for (auto &b : model)
            b = static_cast<u8>(rng());
        size_t pos = 0;
        switch (kind) {
        case IOV_KIND_IOVEC:
        case IOV_KIND_KVEC:
            bufs.clear();
            iovs.clear();
            for (size_t l : lens) {
                bufs.emplace_back(model.begin() + static_cast<long>(pos), model.begin() + static_cast<long>(pos + l));
                pos += l;
            }
            for (auto &b : bufs)
                iovs.push_back({b.data(), b.size()});
            if (kind == IOV_KIND_IOVEC)
                iov_iter_init(&it, dir, iovs.data(), iovs.size(), total);
            else
                iov_iter_kvec(&it, dir, reinterpret_cast<const kvec *>(iovs.data()), iovs.size(), total);
            break;
        case IOV_KIND_BVEC:
            bvecs.clear();
            for (size_t l : lens) {
                // Offsets beyond the first page of a 4-page block.
                page *pg = get_pages(2);
                unsigned off = static_cast<unsigned>((l * 977) % 6000);
                memcpy(static_cast<char *>(page_address(pg)) + off, model.data() + pos, l);
                bvecs.push_back({pg, static_cast<u32>(l), off});
                pos += l;
            }
            iov_iter_bvec(&it, dir, bvecs.data(), bvecs.size(), total);
            break;
        case IOV_KIND_UBUF:
            bufs.assign(1, model);
            iov_iter_ubuf(&it, dir, bufs[0].data(), total);
            break;
        case IOV_KIND_XARRAY: {
            const s64 base = 4096 * 3 + 1000;
            for (size_t p = static_cast<size_t>(base) & ~4095UL; p < base + total; p += 4096) {
                page *pg = get_pages(0);
                xa_store(&xa, p >> 12, pg, GFP_KERNEL);
            }
            for (size_t k = 0; k < total; k++) {
                size_t p = static_cast<size_t>(base) + k;
                page *pg = static_cast<page *>(xa_load(&xa, p >> 12));
                static_cast<u8 *>(page_address(pg))[p & 4095] = model[k];
            }
            iov_iter_xarray(&it, dir, &xa, base, total);
            break;
        }
        case IOV_KIND_DISCARD:
            iov_iter_discard(&it, IOV_DIR_DEST, total);
            break;
        }
    }

    // The bytes the iterator still covers, read through a copy of it.
    std::vector<u8> remaining()
    {
        iov_iter c = it;
        c.is_source = true;
        std::vector<u8> out(c.count);
        EXPECT_EQ(_copy_from_iter(out.data(), out.size(), &c), out.size());
        EXPECT_EQ(c.count, 0u);
        return out;
    }

    iov_iter it;
    std::vector<u8> model;
    std::vector<std::vector<u8>> bufs;
    std::vector<iovec> iovs;
    std::vector<bvec> bvecs;
    std::vector<std::pair<page *, unsigned>> pages;
    xarray xa;
};

constexpr u8 all_kinds[] = {IOV_KIND_IOVEC, IOV_KIND_KVEC, IOV_KIND_BVEC, IOV_KIND_UBUF, IOV_KIND_XARRAY,
                            IOV_KIND_DISCARD};

TEST_F(IovIter, AdvanceRevertCopyFollowFlatModelOnEveryKind)
{
    const std::vector<size_t> lens = {100, 0, 5000, 1, 0, 0, 4096, 333, 9000, 7};
    for (u8 kind : all_kinds) {
        SCOPED_TRACE(int(kind));
        build(kind, lens, IOV_DIR_SOURCE);
        if (kind == IOV_KIND_DISCARD)
            it.is_source = true; // reading a discard iterator copies nothing
        std::mt19937 rng(kind);
        size_t pos = 0;
        std::vector<size_t> history;
        for (int step = 0; step < 300; step++) {
            int op = static_cast<int>(rng() % 3);
            if (op == 0) {
                size_t n = rng() % 6000;
                iov_iter_advance(&it, n);
                n = std::min(n, model.size() - pos);
                pos += n;
                history.push_back(n);
            } else if (op == 1 && !history.empty()) {
                size_t n = history.back();
                history.pop_back();
                iov_iter_revert(&it, n);
                pos -= n;
            } else {
                size_t n = rng() % 3000;
                std::vector<u8> buf(n, 0xEE);
                size_t done = _copy_from_iter(buf.data(), n, &it);
                n = std::min(n, model.size() - pos);
                ASSERT_EQ(done, n);
                if (kind != IOV_KIND_DISCARD)
                    ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + long(n), model.begin() + long(pos)));
                pos += n;
                history.push_back(n);
            }
            ASSERT_EQ(it.count, model.size() - pos);
            if (kind != IOV_KIND_DISCARD && step % 10 == 0)
                ASSERT_EQ(remaining(), std::vector<u8>(model.begin() + long(pos), model.end()));
        }
    }
}

TEST_F(IovIter, AdvanceThenRevertRestoresEveryFieldOfVectorKinds)
{
    const std::vector<size_t> lens = {10, 0, 20, 0, 30};
    for (u8 kind : {IOV_KIND_IOVEC, IOV_KIND_KVEC, IOV_KIND_BVEC}) {
        for (size_t start : {0, 5, 10, 29, 59}) {
            for (size_t n : {0, 1, 9, 10, 11, 30, 50}) {
                build(kind, lens, IOV_DIR_SOURCE);
                iov_iter_advance(&it, start);
                iov_iter before = it;
                iov_iter_advance(&it, n);
                iov_iter_revert(&it, std::min(n, before.count));
                EXPECT_EQ(memcmp(&before, &it, sizeof(it)), 0) << int(kind) << " " << start << " " << n;
            }
        }
    }
}

TEST_F(IovIter, AdvanceEdges)
{
    build(IOV_KIND_IOVEC, {10, 0, 20}, IOV_DIR_DEST);
    iov_iter_advance(&it, 30);
    EXPECT_EQ(it.seg_count, 0u);
    EXPECT_EQ(it.count, 0u);
    EXPECT_EQ(it.seg_offset, 0u);
    EXPECT_EQ(it.iov, iovs.data() + 3);

    // Past the count: clamped. With count 0 nothing moves at all.
    build(IOV_KIND_KVEC, {10, 0, 20}, IOV_DIR_DEST);
    iov_iter_advance(&it, 1000);
    EXPECT_EQ(it.count, 0u);
    iov_iter_kvec(&it, IOV_DIR_DEST, reinterpret_cast<const kvec *>(iovs.data()), 3, 0);
    iov_iter before = it;
    iov_iter_advance(&it, 5);
    EXPECT_EQ(memcmp(&before, &it, sizeof(it)), 0);

    // Discard: only count moves, both ways.
    iov_iter_discard(&it, IOV_DIR_DEST, 100);
    iov_iter_advance(&it, 30);
    EXPECT_EQ(it.count, 70u);
    EXPECT_EQ(it.seg_offset, 0u);
    iov_iter_revert(&it, 10);
    EXPECT_EQ(it.count, 80u);
    EXPECT_EQ(it.seg_offset, 0u);
}

TEST_F(IovIter, RevertLimitIsTheLargestTransfer)
{
    iov_iter_discard(&it, IOV_DIR_DEST, 0);
    kovra_take_log();
    iov_iter_revert(&it, 0x7FFFF001);
    EXPECT_EQ(it.count, 0u);
    EXPECT_NE(kovra_take_log().find("WARNING"), std::string::npos);
    iov_iter_revert(&it, 0x7FFFF000);
    EXPECT_EQ(it.count, 0x7FFFF000u);
    EXPECT_EQ(kovra_take_log(), "");
}

TEST_F(IovIter, RestoreFromSnapshot)
{
    for (u8 kind : {IOV_KIND_IOVEC, IOV_KIND_BVEC, IOV_KIND_UBUF}) {
        build(kind, {100, 200, 300}, IOV_DIR_SOURCE);
        iov_iter_advance(&it, 150);
        iov_iter_snapshot snap;
        iov_iter_save_state(&it, &snap);
        iov_iter before = it;
        iov_iter_advance(&it, 320);
        iov_iter_restore(&it, &snap);
        EXPECT_EQ(memcmp(&before, &it, sizeof(it)), 0) << int(kind);
    }
    iov_iter_discard(&it, IOV_DIR_DEST, 10);
    iov_iter_snapshot snap{0, 5, 0};
    iov_iter_restore(&it, &snap);
    EXPECT_EQ(it.count, 10u);
}

TEST_F(IovIter, LayoutQueries)
{
    char *ubuf = reinterpret_cast<char *>(0x10000 + 4095);
    iov_iter_ubuf(&it, IOV_DIR_DEST, ubuf, 2);
    EXPECT_EQ(iov_iter_npages(&it, 16), 2);
    EXPECT_EQ(iov_iter_npages(&it, 1), 1);
    EXPECT_EQ(iov_iter_alignment(&it), (0x10000ul + 4095) | 2);

    page *pg = get_pages(1);
    struct {
        unsigned offset, len;
        bool aligned;
    } const cases[] = {{512, 1024, true}, {100, 1024, false}, {512, 1000, false}, {4096 + 512, 512, true}};
    for (auto c : cases) {
        bvec bv = {pg, c.len, c.offset};
        iov_iter_bvec(&it, IOV_DIR_DEST, &bv, 1, c.len);
        EXPECT_EQ(iov_iter_is_aligned(&it, 511, 511), c.aligned) << c.offset << " " << c.len;
    }
    // An empty page-vector segment at an unaligned offset still counts a page.
    bvec bvs[] = {{pg, 0, 100}, {pg, 10, 0}};
    iov_iter_bvec(&it, IOV_DIR_DEST, bvs, 2, 10);
    EXPECT_EQ(iov_iter_npages(&it, 16), 2);

    iovec iov[] = {{reinterpret_cast<void *>(0x1000), 0x100},
                   {reinterpret_cast<void *>(0x2000), 0},
                   {reinterpret_cast<void *>(0x3000), 0x200}};
    iov_iter_init(&it, IOV_DIR_DEST, iov, 3, 0x300);
    EXPECT_EQ(iov_iter_gap_alignment(&it), 0x3000ul | 0x1100);
    EXPECT_EQ(iov_iter_alignment(&it), 0x1000ul | 0x100 | 0x3000 | 0x200);
    EXPECT_EQ(iov_iter_single_seg_count(&it), 0x100u);
    iov_iter_kvec(&it, IOV_DIR_DEST, reinterpret_cast<const kvec *>(iov), 3, 0x300);
    kovra_take_log();
    EXPECT_EQ(iov_iter_gap_alignment(&it), 0xFFFFFFFFul);
    EXPECT_NE(kovra_take_log().find("WARNING"), std::string::npos);
}

TEST_F(IovIter, CopyToIovecStopsAtUnwritableBytes)
{
    std::vector<u8> a(100), b(200), src(300, 0x5A);
    iovec iov[] = {{a.data(), a.size()}, {b.data(), b.size()}};
    iov_iter_init(&it, IOV_DIR_DEST, iov, 2, 300);
    iov_host_set_fault_range(b.data() + 70, b.data() + 200);
    EXPECT_EQ(_copy_to_iter(src.data(), 300, &it), 170u);
    EXPECT_EQ(it.iov, iov + 1);
    EXPECT_EQ(it.seg_offset, 70u);
    EXPECT_EQ(it.count, 130u);
    // A range above the end of user space is refused whole.
    iovec bad = {reinterpret_cast<void *>((1ul << 48) - 10), 20};
    iov_iter_init(&it, IOV_DIR_DEST, &bad, 1, 20);
    EXPECT_EQ(_copy_to_iter(src.data(), 20, &it), 0u);
}

TEST_F(IovIter, ZeroAndPageCopies)
{
    page *pg = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    pages.push_back({pg, 2});
    auto *p = static_cast<u8 *>(page_address(pg));
    for (int k = 0; k < 16384; k++)
        p[k] = static_cast<u8>(k * 31);
    std::vector<u8> out(6000, 1);
    kvec kv = {out.data(), out.size()};
    iov_iter_kvec(&it, IOV_DIR_DEST, &kv, 1, out.size());
    // Offset past the first page, crossing into the third.
    EXPECT_EQ(copy_page_to_iter(pg, 5000, 4000, &it), 4000u);
    EXPECT_EQ(memcmp(out.data(), p + 5000, 4000), 0);
    EXPECT_EQ(iov_iter_zero(5000, &it), 2000u);
    EXPECT_EQ(std::count(out.begin() + 4000, out.end(), 0), 2000);
    // A range past a non-compound page, or past the compound block, is
    // refused with a warning.
    kovra_take_log();
    iov_iter_kvec(&it, IOV_DIR_DEST, &kv, 1, out.size());
    EXPECT_EQ(copy_page_to_iter(get_pages(1), 4000, 200, &it), 0u);
    EXPECT_EQ(copy_page_to_iter(pg + 3, 4000, 200, &it), 0u);
    EXPECT_NE(kovra_take_log().find("WARNING"), std::string::npos);
}

TEST_F(IovIter, ChecksumCopyIsSplitInvariant)
{
    const u8 src[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    std::vector<u8> dst(5);
    for (bool user : {false, true}) {
        auto run = [&](std::initializer_list<size_t> parts) {
            iovec iov = {dst.data(), dst.size()};
            if (user)
                iov_iter_init(&it, IOV_DIR_DEST, &iov, 1, 5);
            else
                iov_iter_kvec(&it, IOV_DIR_DEST, reinterpret_cast<kvec *>(&iov), 1, 5);
            csum_copy_state st = {0, 0};
            size_t off = 0;
            for (size_t n : parts) {
                EXPECT_EQ(csum_and_copy_to_iter(src + off, n, &st, &it), n);
                off += n;
            }
            EXPECT_EQ(st.off, 5u);
            return csum_fold(st.csum);
        };
        EXPECT_EQ(run({3, 2}), run({5}));
        EXPECT_EQ(run({1, 1, 3}), csum_fold(csum_partial(src, 5, 0)));
    }
    // From the iterator: pieces inside one call at odd offsets are
    // rotated; a later call's sum is placed by its caller.
    u8 odd[] = {0, 0x12, 0x34, 0x56, 0x78, 0x9A};
    iovec iov[] = {{odd + 1, 1}, {odd + 2, 4}};
    iov_iter_init(&it, IOV_DIR_SOURCE, iov, 2, 5);
    wsum sum = 0, sum2 = 0;
    EXPECT_EQ(csum_and_copy_from_iter(dst.data(), 3, &sum, &it), 3u);
    EXPECT_EQ(csum_and_copy_from_iter(dst.data() + 3, 2, &sum2, &it), 2u);
    EXPECT_EQ(csum_fold(csum_block_add(sum, sum2, 3)), csum_fold(csum_partial(src, 5, 0)));
    EXPECT_EQ(memcmp(dst.data(), src, 5), 0);
}

TEST_F(IovIter, GetPagesOfPageVector)
{
    page *pg = get_pages(2);
    int before = page_ref_count(pg + 1);
    bvec bv = {pg, 10000, 6000};
    iov_iter_bvec(&it, IOV_DIR_DEST, &bv, 1, 10000);
    page **arr = nullptr;
    size_t start;
    EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &arr, 20000, &start), 10000);
    EXPECT_EQ(start, 1904u);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr[0], pg + 1);
    EXPECT_EQ(arr[2], pg + 3);
    EXPECT_EQ(page_ref_count(pg + 1), before + 1);
    EXPECT_EQ(it.count, 0u);
    EXPECT_EQ(it.seg_count, 0u);
    for (int k = 1; k <= 3; k++)
        put_page_testzero(pg + k);
    kvfree(arr);

    // Kernel vectors have no pages to pin; zero pages is nothing to do.
    kvec kv = {&start, 8};
    iov_iter_kvec(&it, IOV_DIR_DEST, &kv, 1, 8);
    EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &arr, 8, &start), -EFAULT);
    EXPECT_EQ(arr, nullptr);
    page *one[1];
    EXPECT_EQ(iov_iter_get_pages2(&it, one, 8, 0, &start), 0);
}

TEST_F(IovIter, FaultInOnlyTouchesUserKinds)
{
    std::vector<u8> a(100);
    kvec kv = {a.data(), a.size()};
    iov_iter_kvec(&it, IOV_DIR_SOURCE, &kv, 1, 100);
    EXPECT_EQ(fault_in_iov_iter_readable(&it, 100), 0u);
    iovec iov[] = {{a.data(), 50}, {a.data() + 50, 50}};
    iov_iter_init(&it, IOV_DIR_SOURCE, iov, 2, 100);
    iov_host_set_fault_range(a.data() + 60, a.data() + 100);
    EXPECT_EQ(fault_in_iov_iter_readable(&it, 150), 50u + 40);
}

TEST_F(IovIter, ImportIovecLimitsAndTruncation)
{
    std::vector<iovec> uv(1025, iovec{nullptr, 0});
    std::vector<u8> buf(16);
    for (auto &v : uv)
        v = {buf.data(), 16};
    iovec fast[UIO_FASTIOV];
    iovec *iovp = fast;
    ASSERT_EQ(import_iovec(IOV_DIR_DEST, uv.data(), 1024, UIO_FASTIOV, &iovp, &it), 1024 * 16);
    ASSERT_NE(iovp, nullptr);
    EXPECT_NE(iovp, fast);
    kfree(iovp);
    iovp = fast;
    EXPECT_EQ(import_iovec(IOV_DIR_DEST, uv.data(), 1025, UIO_FASTIOV, &iovp, &it), -EINVAL);
    EXPECT_EQ(iovp, nullptr);

    // Three vectors of 1 GiB add up past the largest transfer.
    iovec big[3] = {{buf.data(), 1ul << 30}, {buf.data(), 1ul << 30}, {buf.data(), 1ul << 30}};
    iovp = fast;
    EXPECT_EQ(import_iovec(IOV_DIR_DEST, big, 3, UIO_FASTIOV, &iovp, &it), 0x7FFFF000);
    EXPECT_EQ(iovp, nullptr);
    EXPECT_EQ(fast[0].iov_len, 1073741824u);
    EXPECT_EQ(fast[1].iov_len, 1073737728u);
    EXPECT_EQ(fast[2].iov_len, 0u);

    struct {
        s32 len;
        ssize_t want;
    } const compat_cases[] = {{static_cast<s32>(0x80000000), -EINVAL}, {-1, -EINVAL}, {7, 7}};
    for (auto c : compat_cases) {
        compat_iovec cv = {0x1000, c.len};
        iovp = fast;
        EXPECT_EQ(__import_iovec(IOV_DIR_DEST, reinterpret_cast<iovec *>(&cv), 1, UIO_FASTIOV, &iovp, &it, true),
                  c.want);
    }
    iovec neg = {buf.data(), 1ul << 63};
    iovp = fast;
    EXPECT_EQ(import_iovec(IOV_DIR_DEST, &neg, 1, UIO_FASTIOV, &iovp, &it), -EINVAL);
    iovec above = {reinterpret_cast<void *>(1ul << 48), 1};
    iovp = fast;
    EXPECT_EQ(import_iovec(IOV_DIR_DEST, &above, 1, UIO_FASTIOV, &iovp, &it), -EFAULT);
    iovp = fast;
    EXPECT_EQ(import_iovec(IOV_DIR_DEST, nullptr, 0, UIO_FASTIOV, &iovp, &it), 0);
    EXPECT_EQ(iovp, nullptr);
    EXPECT_EQ(it.count, 0u);

    iovec one;
    EXPECT_EQ(import_single_range(IOV_DIR_DEST, buf.data(), 1ul << 40, &one, &it), 0);
    EXPECT_EQ(it.count, 0x7FFFF000u);
    EXPECT_EQ(import_single_range(IOV_DIR_DEST, reinterpret_cast<void *>((1ul << 48) - 4), 8, &one, &it), -EFAULT);
}

TEST_F(IovIter, DupIterCopiesTheSegmentArray)
{
    build(IOV_KIND_IOVEC, {10, 20, 30}, IOV_DIR_SOURCE);
    iov_iter_advance(&it, 15);
    iov_iter copy;
    const void *dup = dup_iter(&copy, &it, GFP_KERNEL);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(copy.iov, dup);
    EXPECT_EQ(memcmp(dup, it.iov, 2 * 16), 0);
    kfree(dup);
    iov_iter_discard(&it, IOV_DIR_DEST, 5);
    EXPECT_EQ(dup_iter(&copy, &it, GFP_KERNEL), nullptr);
}

} // namespace
