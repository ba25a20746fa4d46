// I/O vector iterators: initialisers, positioning and layout queries.

#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/uio.h>

static void iov_iter_setup(iov_iter *i, u8 kind, unsigned int direction, const void *segs, unsigned long nr_segs,
                           size_t count)
{
    WARN_ON(direction & ~(IOV_DIR_DEST | IOV_DIR_SOURCE));
    *i = iov_iter{};
    i->kind = kind;
    i->is_source = direction != 0;
    i->is_user = kind == IOV_KIND_IOVEC;
    i->iov = static_cast<const iovec *>(segs);
    i->seg_count = nr_segs;
    i->count = count;
}

void iov_iter_init(iov_iter *i, unsigned int direction, const iovec *iov, unsigned long nr_segs, size_t count)
{
    iov_iter_setup(i, IOV_KIND_IOVEC, direction, iov, nr_segs, count);
}

void iov_iter_kvec(iov_iter *i, unsigned int direction, const kvec *kvec, unsigned long nr_segs, size_t count)
{
    iov_iter_setup(i, IOV_KIND_KVEC, direction, kvec, nr_segs, count);
}

void iov_iter_bvec(iov_iter *i, unsigned int direction, const bvec *bvec, unsigned long nr_segs, size_t count)
{
    iov_iter_setup(i, IOV_KIND_BVEC, direction, bvec, nr_segs, count);
}

void iov_iter_xarray(iov_iter *i, unsigned int direction, xarray *xa, s64 start, size_t count)
{
    BUG_ON(direction & ~1U);
    *i = iov_iter{};
    i->kind = IOV_KIND_XARRAY;
    i->is_source = direction & 1;
    i->xarray = xa;
    i->xa_base = start;
    i->count = count;
}

void iov_iter_discard(iov_iter *i, unsigned int direction, size_t count)
{
    BUG_ON(direction != IOV_DIR_DEST);
    *i = iov_iter{};
    i->kind = IOV_KIND_DISCARD;
    i->count = count;
}

// Vector kinds share the walk; only the width of a length differs.
static size_t seg_len(const iov_iter *i, const void *seg)
{
    if (i->kind == IOV_KIND_BVEC)
        return static_cast<const bvec *>(seg)->bv_len;
    return static_cast<const iovec *>(seg)->iov_len;
}
static const void *seg_at(const iov_iter *i, long n)
{
    return reinterpret_cast<const char *>(i->iov) + n * 16;
}

static void iov_iter_vec_advance(iov_iter *i, size_t size)
{
    if (!i->count)
        return;
    i->count -= size;
    size += i->seg_offset;
    long n = 0;
    while (static_cast<unsigned long>(n) < i->seg_count) {
        size_t len = seg_len(i, seg_at(i, n));
        if (size < len)
            break;
        size -= len;
        n++;
    }
    i->iov = static_cast<const iovec *>(seg_at(i, n));
    i->seg_count -= static_cast<unsigned long>(n);
    i->seg_offset = size;
}

void iov_iter_advance(iov_iter *i, size_t size)
{
    size = min(size, i->count);
    switch (i->kind) {
    case IOV_KIND_UBUF:
    case IOV_KIND_XARRAY:
        i->seg_offset += size;
        i->count -= size;
        break;
    case IOV_KIND_IOVEC:
    case IOV_KIND_KVEC:
    case IOV_KIND_BVEC:
        iov_iter_vec_advance(i, size);
        break;
    case IOV_KIND_DISCARD:
        i->count -= size;
        break;
    default:
        WARN_ON_ONCE(1);
    }
}

void iov_iter_revert(iov_iter *i, size_t unroll)
{
    if (!unroll)
        return;
    if (WARN_ON(unroll > MAX_TRANSFER_BYTES))
        return;
    i->count += unroll;
    if (i->kind == IOV_KIND_DISCARD)
        return;
    if (i->kind == IOV_KIND_PIPE) {
        WARN_ON_ONCE(1);
        return;
    }
    if (unroll <= i->seg_offset) {
        i->seg_offset -= unroll;
        return;
    }
    unroll -= i->seg_offset;
    BUG_ON(i->kind == IOV_KIND_XARRAY || i->kind == IOV_KIND_UBUF);
    for (;;) {
        i->iov = static_cast<const iovec *>(seg_at(i, -1));
        i->seg_count++;
        size_t n = seg_len(i, i->iov);
        if (unroll <= n) {
            i->seg_offset = n - unroll;
            return;
        }
        unroll -= n;
    }
}

void iov_iter_restore(iov_iter *i, const iov_iter_snapshot *state)
{
    switch (i->kind) {
    case IOV_KIND_IOVEC:
    case IOV_KIND_KVEC:
    case IOV_KIND_BVEC:
        i->iov = static_cast<const iovec *>(
            seg_at(i, -static_cast<long>(state->seg_count - i->seg_count)));
        i->seg_count = state->seg_count;
        [[fallthrough]];
    case IOV_KIND_UBUF:
        i->seg_offset = state->seg_offset;
        i->count = state->count;
        return;
    default:
        WARN_ON_ONCE(1);
    }
}

size_t iov_iter_single_seg_count(const iov_iter *i)
{
    if (i->seg_count > 1 && (i->kind == IOV_KIND_IOVEC || i->kind == IOV_KIND_KVEC || i->kind == IOV_KIND_BVEC))
        return min(i->count, seg_len(i, i->iov) - i->seg_offset);
    return i->count;
}

// Start address of a vector segment: user or kernel base, or the page
// offset of a page vector.
static unsigned long seg_start(const iov_iter *i, const void *seg)
{
    if (i->kind == IOV_KIND_BVEC)
        return static_cast<const bvec *>(seg)->bv_offset;
    return reinterpret_cast<unsigned long>(static_cast<const iovec *>(seg)->iov_base);
}

static size_t pages_spanned(unsigned long start, size_t len)
{
    return DIV_ROUND_UP((start & (PAGE_SIZE - 1)) + len, PAGE_SIZE);
}

int iov_iter_npages(const iov_iter *i, int maxpages)
{
    if (!i->count)
        return 0;
    switch (i->kind) {
    case IOV_KIND_UBUF:
        return static_cast<int>(min(pages_spanned(reinterpret_cast<unsigned long>(i->ubuf) + i->seg_offset, i->count),
                                    static_cast<size_t>(maxpages)));
    case IOV_KIND_XARRAY:
        return static_cast<int>(min(pages_spanned(static_cast<unsigned long>(i->xa_base) + i->seg_offset, i->count),
                                    static_cast<size_t>(maxpages)));
    case IOV_KIND_IOVEC:
    case IOV_KIND_KVEC:
    case IOV_KIND_BVEC: {
        size_t skip = i->seg_offset, left = i->count, npages = 0;
        for (long n = 0; left; n++, skip = 0) {
            const void *seg = seg_at(i, n);
            size_t len = min(left, seg_len(i, seg) - skip);
            if (len || i->kind == IOV_KIND_BVEC) {
                npages += pages_spanned(seg_start(i, seg) + skip, len);
                left -= len;
                if (npages >= static_cast<size_t>(maxpages))
                    return maxpages;
            }
        }
        return static_cast<int>(npages);
    }
    default:
        return 0;
    }
}

unsigned long iov_iter_alignment(const iov_iter *i)
{
    switch (i->kind) {
    case IOV_KIND_UBUF:
        return i->count ? (reinterpret_cast<unsigned long>(i->ubuf) + i->seg_offset) | i->count : 0;
    case IOV_KIND_XARRAY:
        return (static_cast<unsigned long>(i->xa_base) + i->seg_offset) | i->count;
    case IOV_KIND_IOVEC:
    case IOV_KIND_KVEC:
    case IOV_KIND_BVEC: {
        unsigned long res = 0;
        size_t skip = i->seg_offset, left = i->count;
        for (long n = 0; left; n++, skip = 0) {
            const void *seg = seg_at(i, n);
            size_t len = min(left, seg_len(i, seg) - skip);
            if (!len)
                continue;
            if (i->kind == IOV_KIND_BVEC)
                res |= static_cast<u32>(seg_start(i, seg) + skip) | static_cast<u32>(len);
            else
                res |= (seg_start(i, seg) + skip) | len;
            left -= len;
        }
        return res;
    }
    default:
        return 0;
    }
}

unsigned long iov_iter_gap_alignment(const iov_iter *i)
{
    if (i->kind == IOV_KIND_UBUF)
        return 0;
    if (WARN_ON(i->kind != IOV_KIND_IOVEC))
        return ~0U;
    unsigned long res = 0, v = 0;
    size_t size = i->count;
    for (const iovec *p = i->iov; size; p++) {
        if (!p->iov_len)
            continue;
        unsigned long base = reinterpret_cast<unsigned long>(p->iov_base);
        if (v)
            res |= base | v;
        v = base + p->iov_len;
        if (size <= p->iov_len)
            break;
        size -= p->iov_len;
    }
    return res;
}

bool iov_iter_is_aligned(const iov_iter *i, unsigned addr_mask, unsigned len_mask)
{
    switch (i->kind) {
    case IOV_KIND_UBUF:
        return !(i->count & len_mask) && !((reinterpret_cast<unsigned long>(i->ubuf) + i->seg_offset) & addr_mask);
    case IOV_KIND_XARRAY:
        return !(i->count & len_mask) && !((static_cast<unsigned long>(i->xa_base) + i->seg_offset) & addr_mask);
    case IOV_KIND_IOVEC:
    case IOV_KIND_KVEC:
    case IOV_KIND_BVEC: {
        size_t skip = i->seg_offset, left = i->count;
        for (long n = 0; left; n++, skip = 0) {
            const void *seg = seg_at(i, n);
            size_t len = min(seg_len(i, seg) - skip, left);
            if (len & len_mask)
                return false;
            if ((seg_start(i, seg) + skip) & addr_mask)
                return false;
            left -= len;
        }
        return true;
    }
    case IOV_KIND_DISCARD:
        return true;
    default:
        return false;
    }
}

const void *dup_iter(iov_iter *new_iter, iov_iter *old, gfp_t flags)
{
    *new_iter = *old;
    if (WARN_ON(old->kind == IOV_KIND_PIPE))
        return nullptr;
    if (old->kind != IOV_KIND_IOVEC && old->kind != IOV_KIND_KVEC && old->kind != IOV_KIND_BVEC)
        return nullptr;
    void *segs = kmalloc_array(old->seg_count, 16, flags);
    if (segs)
        memcpy(segs, old->iov, old->seg_count * 16);
    new_iter->iov = static_cast<const iovec *>(segs);
    return segs;
}
