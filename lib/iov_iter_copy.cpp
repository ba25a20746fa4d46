// Moving bytes through an iov_iter: one walking engine cuts the range into
// pieces by kind, applies a step to each piece and stops at the first short
// step; the iterator then stands right after the bytes done.

#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/rcupdate.h>
#include <kovra/string.h>
#include <kovra/uio.h>
#include <kovra/xarray.h>

namespace {

// Steps return the bytes of their piece that they could not do.
template <class Step>
size_t iterate_vec(iov_iter *i, size_t bytes, Step step)
{
    const iovec *p = i->iov;
    size_t skip = i->seg_offset, progress = 0;
    do {
        size_t part = min(bytes, p->iov_len - skip);
        if (part) {
            size_t remain = step(static_cast<char *>(p->iov_base) + skip, progress, part);
            size_t consumed = part - remain;
            progress += consumed;
            skip += consumed;
            bytes -= consumed;
            if (skip < p->iov_len)
                break;
        }
        p++;
        skip = 0;
    } while (bytes);
    i->seg_count -= static_cast<unsigned long>(p - i->iov);
    i->iov = p;
    i->seg_offset = skip;
    return progress;
}

template <class Step>
size_t iterate_bvec(iov_iter *i, size_t bytes, Step step)
{
    const bvec *p = i->bvec;
    size_t skip = i->seg_offset, progress = 0;
    while (bytes) {
        size_t off = p->bv_offset + skip;
        size_t part = min(min(bytes, p->bv_len - skip), PAGE_SIZE - off % PAGE_SIZE);
        char *base = static_cast<char *>(page_address(p->bv_page + off / PAGE_SIZE)) + off % PAGE_SIZE;
        size_t remain = part ? step(base, progress, part) : 0;
        size_t consumed = part - remain;
        progress += consumed;
        skip += consumed;
        bytes -= consumed;
        if (skip == p->bv_len) {
            p++;
            skip = 0;
        }
        if (remain)
            break;
    }
    i->seg_count -= static_cast<unsigned long>(p - i->bvec);
    i->bvec = p;
    i->seg_offset = skip;
    return progress;
}

template <class Step>
size_t iterate_xarray(iov_iter *i, size_t bytes, Step step)
{
    size_t progress = 0;
    loff_t pos = i->xa_base + static_cast<loff_t>(i->seg_offset);
    xarray_cursor xas = XA_CURSOR(i->xarray, static_cast<unsigned long>(pos) >> PAGE_SHIFT);
    rcu_read_guard rcu;
    for (void *entry = xas_find(&xas, ULONG_MAX); entry && bytes; entry = xas_find(&xas, ULONG_MAX)) {
        if (xas_retry(&xas, entry))
            continue;
        if (WARN_ON(xa_is_value(entry)))
            break;
        folio *f = static_cast<folio *>(entry);
        size_t fsize = folio_nr_pages(f) * PAGE_SIZE;
        size_t offset = static_cast<size_t>(pos + static_cast<loff_t>(progress)) % fsize;
        while (offset < fsize && bytes) {
            size_t part = min(bytes, PAGE_SIZE - offset % PAGE_SIZE);
            char *base = static_cast<char *>(page_address(folio_page(f, offset / PAGE_SIZE))) + offset % PAGE_SIZE;
            size_t remain = step(base, progress, part);
            progress += part - remain;
            bytes -= part - remain;
            offset += part - remain;
            if (remain)
                return i->seg_offset += progress, progress;
        }
    }
    i->seg_offset += progress;
    return progress;
}

// The engine: U for user pieces, K for kernel pieces.
template <class U, class K>
size_t iterate_and_advance(iov_iter *i, size_t bytes, U ustep, K kstep)
{
    bytes = min(bytes, i->count);
    if (!bytes)
        return 0;
    size_t done;
    switch (i->kind) {
    case IOV_KIND_UBUF: {
        size_t remain = ustep(static_cast<char *>(i->ubuf) + i->seg_offset, 0, bytes);
        done = bytes - remain;
        i->seg_offset += done;
        break;
    }
    case IOV_KIND_IOVEC:
        done = iterate_vec(i, bytes, ustep);
        break;
    case IOV_KIND_KVEC:
        done = iterate_vec(i, bytes, kstep);
        break;
    case IOV_KIND_BVEC:
        done = iterate_bvec(i, bytes, kstep);
        break;
    case IOV_KIND_XARRAY:
        done = iterate_xarray(i, bytes, kstep);
        break;
    case IOV_KIND_DISCARD:
        done = bytes;
        break;
    default:
        WARN_ON(1);
        return 0;
    }
    i->count -= done;
    return done;
}

size_t copy_to_user_iter(void *base, size_t, size_t len, const void *from)
{
    if (!access_ok(base, len))
        return len;
    return copy_to_user(base, from, len);
}

size_t copy_from_user_iter(void *base, size_t, size_t len, void *to)
{
    if (!access_ok(base, len))
        return len;
    return copy_from_user(to, base, len);
}

} // namespace

size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i)
{
    if (WARN_ON_ONCE(i->is_source))
        return 0;
    const char *src = static_cast<const char *>(addr);
    return iterate_and_advance(
        i, bytes, [&](void *base, size_t progress, size_t len) { return copy_to_user_iter(base, progress, len, src + progress); },
        [&](void *base, size_t progress, size_t len) -> size_t {
            memcpy(base, src + progress, len);
            return 0;
        });
}

static size_t copy_from_iter_with(void *addr, size_t bytes, iov_iter *i, int how)
{
    if (WARN_ON(i->kind == IOV_KIND_PIPE) || WARN_ON_ONCE(!i->is_source))
        return 0;
    char *dst = static_cast<char *>(addr);
    return iterate_and_advance(
        i, bytes,
        [&](void *base, size_t progress, size_t len) -> size_t {
            if (how == 0)
                return copy_from_user_iter(base, progress, len, dst + progress);
            if (how == 1)
                return __copy_from_user_inatomic_nocache(dst + progress, base, len);
            return __copy_from_user_flushcache(dst + progress, base, static_cast<unsigned>(len));
        },
        [&](void *base, size_t progress, size_t len) -> size_t {
            if (how == 2)
                memcpy_flushcache(dst + progress, base, len);
            else
                memcpy(dst + progress, base, len);
            return 0;
        });
}

size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i) { return copy_from_iter_with(addr, bytes, i, 0); }
size_t _copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i) { return copy_from_iter_with(addr, bytes, i, 1); }
size_t _copy_from_iter_flushcache(void *addr, size_t bytes, iov_iter *i)
{
    return copy_from_iter_with(addr, bytes, i, 2);
}

size_t iov_iter_zero(size_t bytes, iov_iter *i)
{
    return iterate_and_advance(
        i, bytes, [](void *base, size_t, size_t len) -> size_t { return access_ok(base, len) ? clear_user(base, len) : len; },
        [](void *base, size_t, size_t len) -> size_t {
            memset(base, 0, len);
            return 0;
        });
}

// A range of a possibly compound page; the common case (within one page)
// does not touch the page descriptor.
static bool page_copy_sane(page *pg, size_t offset, size_t n)
{
    size_t v = n + offset;
    if (n <= v && v <= PAGE_SIZE)
        return true;
    page *head = compound_head(pg);
    v += static_cast<size_t>(pg - head) * PAGE_SIZE;
    if (WARN_ON(n > v || v > (PAGE_SIZE << compound_order(head))))
        return false;
    return true;
}

template <class Copy>
static size_t copy_page_pieces(page *pg, size_t offset, size_t bytes, Copy copy)
{
    size_t res = 0;
    pg += offset / PAGE_SIZE;
    offset %= PAGE_SIZE;
    while (bytes) {
        size_t n = copy(static_cast<char *>(page_address(pg)) + offset, min(bytes, PAGE_SIZE - offset));
        res += n;
        bytes -= n;
        if (!bytes || !n)
            break;
        offset += n;
        if (offset == PAGE_SIZE) {
            pg++;
            offset = 0;
        }
    }
    return res;
}

size_t copy_page_to_iter(page *pg, size_t offset, size_t bytes, iov_iter *i)
{
    if (!page_copy_sane(pg, offset, bytes))
        return 0;
    return copy_page_pieces(pg, offset, bytes, [i](char *p, size_t n) { return _copy_to_iter(p, n, i); });
}

size_t copy_page_from_iter(page *pg, size_t offset, size_t bytes, iov_iter *i)
{
    if (!page_copy_sane(pg, offset, bytes))
        return 0;
    return copy_page_pieces(pg, offset, bytes, [i](char *p, size_t n) { return _copy_from_iter(p, n, i); });
}

size_t copy_page_from_iter_atomic(page *pg, unsigned offset, size_t bytes, iov_iter *i)
{
    if (!page_copy_sane(pg, offset, bytes))
        return 0;
    if (WARN_ON(i->kind == IOV_KIND_PIPE || i->kind == IOV_KIND_DISCARD))
        return 0;
    // The caller runs with page faults disabled, so a user step that would
    // fault comes back short instead of sleeping.
    char *p = static_cast<char *>(page_address(pg)) + offset;
    return _copy_from_iter(p, bytes, i);
}

size_t csum_and_copy_from_iter(void *addr, size_t bytes, wsum *csum, iov_iter *i)
{
    if (WARN_ON(i->kind == IOV_KIND_PIPE || i->kind == IOV_KIND_DISCARD))
        return 0;
    char *dst = static_cast<char *>(addr);
    wsum sum = *csum;
    size_t done = iterate_and_advance(
        i, bytes,
        [&](void *base, size_t progress, size_t len) -> size_t {
            size_t left = access_ok(base, len) ? copy_from_user(dst + progress, base, len) : len;
            if (left) {
                memset(dst + progress + (len - left), 0, left);
                return len;
            }
            sum = csum_block_add(sum, csum_partial(dst + progress, static_cast<int>(len), ~0U),
                                 static_cast<int>(progress));
            return 0;
        },
        [&](void *base, size_t progress, size_t len) -> size_t {
            memcpy(dst + progress, base, len);
            sum = csum_block_add(sum, csum_partial(base, static_cast<int>(len), 0), static_cast<int>(progress));
            return 0;
        });
    *csum = sum;
    return done;
}

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, void *_csstate, iov_iter *i)
{
    auto *csstate = static_cast<csum_copy_state *>(_csstate);
    if (WARN_ON(i->kind == IOV_KIND_DISCARD || i->kind == IOV_KIND_PIPE))
        return 0;
    const char *src = static_cast<const char *>(addr);
    wsum sum = csum_shift(csstate->csum, static_cast<int>(csstate->off));
    size_t done = iterate_and_advance(
        i, bytes,
        [&](void *base, size_t progress, size_t len) -> size_t {
            wsum next = csum_partial(src + progress, static_cast<int>(len), ~0U);
            if (!access_ok(base, len) || copy_to_user(base, src + progress, len))
                return len;
            sum = csum_block_add(sum, next, static_cast<int>(progress));
            return 0;
        },
        [&](void *base, size_t progress, size_t len) -> size_t {
            memcpy(base, src + progress, len);
            sum = csum_block_add(sum, csum_partial(base, static_cast<int>(len), 0), static_cast<int>(progress));
            return 0;
        });
    csstate->csum = csum_shift(sum, static_cast<int>(csstate->off));
    csstate->off += done;
    return done;
}

namespace {

// Faults in up to `size` bytes of a user-backed iterator with `fault_in`,
// which returns how many bytes it could not reach; returns the bytes of
// `size` left unreached (0 when everything is present).
size_t fault_in_iov_iter(const iov_iter *i, size_t size,
                         size_t (*fault_in)(const char __user *, size_t))
{
    size_t sz = min(size, i->count);
    if (i->kind == IOV_KIND_UBUF) {
        size_t n = sz - fault_in(static_cast<const char *>(i->ubuf) + i->seg_offset, sz);
        return size - n;
    }
    if (i->kind != IOV_KIND_IOVEC)
        return 0;
    size_t skip = i->seg_offset;
    size = size - sz;
    for (const iovec *p = i->iov; sz; p++, skip = 0) {
        size_t len = min(p->iov_len - skip, sz);
        if (!len)
            continue;
        size_t ret = fault_in(static_cast<const char *>(p->iov_base) + skip, len);
        sz -= len - ret;
        if (ret)
            break;
    }
    return size + sz;
}

} // namespace

size_t fault_in_iov_iter_readable(const iov_iter *i, size_t size)
{
    return fault_in_iov_iter(i, size, fault_in_readable);
}

size_t fault_in_iov_iter_writeable(const iov_iter *i, size_t size)
{
    return fault_in_iov_iter(i, size, fault_in_safe_writeable);
}
