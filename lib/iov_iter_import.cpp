// Pinning the pages behind an iov_iter, and importing user vector arrays
// from system calls.

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/rcupdate.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/uio.h>
#include <kovra/xarray.h>

static ssize_t want_pages_array(page ***res, size_t size, size_t start, unsigned maxpages)
{
    unsigned count = static_cast<unsigned>(DIV_ROUND_UP(size + start, PAGE_SIZE));
    if (count > maxpages)
        count = maxpages;
    WARN_ON(!count);
    if (!*res) {
        *res = static_cast<page **>(kvmalloc(static_cast<size_t>(count) * sizeof(page *), GFP_KERNEL));
        if (!*res)
            return 0;
    }
    return count;
}

static ssize_t get_user_kind_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *start)
{
    unsigned long addr;
    if (i->kind == IOV_KIND_UBUF) {
        addr = reinterpret_cast<unsigned long>(i->ubuf) + i->seg_offset;
    } else {
        const iovec *p = i->iov;
        size_t skip = i->seg_offset;
        unsigned long n = 0;
        for (; n < i->seg_count; n++, skip = 0)
            if (p[n].iov_len - skip)
                break;
        BUG_ON(n == i->seg_count);
        addr = reinterpret_cast<unsigned long>(p[n].iov_base) + skip;
        maxsize = min(maxsize, p[n].iov_len - skip);
    }
    *start = addr % PAGE_SIZE;
    ssize_t n = want_pages_array(pages, maxsize, *start, maxpages);
    if (!n)
        return -ENOMEM;
    unsigned gup_flags = (i->is_source ? 0 : FOLL_WRITE) | (i->pin_nofault ? FOLL_NOFAULT : 0);
    int res = get_user_pages_fast(addr & PAGE_MASK, static_cast<int>(n), gup_flags, *pages);
    if (res <= 0)
        return res;
    maxsize = min(maxsize, static_cast<size_t>(res) * PAGE_SIZE - *start);
    iov_iter_advance(i, maxsize);
    return static_cast<ssize_t>(maxsize);
}

static ssize_t get_bvec_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *start)
{
    const bvec *p = i->bvec;
    size_t skip = i->seg_offset;
    size_t o = p->bv_offset + skip;
    maxsize = min(maxsize, p->bv_len - skip);
    *start = o % PAGE_SIZE;
    ssize_t n = want_pages_array(pages, maxsize, *start, maxpages);
    if (!n)
        return -ENOMEM;
    page *first = p->bv_page + o / PAGE_SIZE;
    for (ssize_t k = 0; k < n; k++) {
        (*pages)[k] = first + k;
        get_page(first + k);
    }
    maxsize = min(maxsize, static_cast<size_t>(n) * PAGE_SIZE - *start);
    i->count -= maxsize;
    i->seg_offset += maxsize;
    if (i->seg_offset == p->bv_len) {
        i->seg_offset = 0;
        i->bvec++;
        i->seg_count--;
    }
    return static_cast<ssize_t>(maxsize);
}

static ssize_t get_xarray_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *start)
{
    loff_t pos = i->xa_base + static_cast<loff_t>(i->seg_offset);
    *start = static_cast<size_t>(pos) % PAGE_SIZE;
    ssize_t count = want_pages_array(pages, maxsize, *start, maxpages);
    if (!count)
        return -ENOMEM;
    unsigned long index = static_cast<unsigned long>(pos) >> PAGE_SHIFT;
    ssize_t nr = 0;
    xarray_cursor xas = XA_CURSOR(i->xarray, index);
    {
        rcu_read_guard rcu;
        for (void *entry = xas_load(&xas); entry; entry = __xas_next(&xas)) {
            if (xas_retry(&xas, entry))
                continue;
            if (entry != xas_load(&xas)) {
                xas_reset(&xas);
                continue;
            }
            folio *f = static_cast<folio *>(entry);
            page *pg = folio_page(f, xas.index % folio_nr_pages(f));
            get_page(pg);
            (*pages)[nr] = pg;
            if (++nr == count)
                break;
        }
    }
    if (!nr)
        return 0;
    maxsize = min(static_cast<size_t>(nr) * PAGE_SIZE - *start, maxsize);
    i->seg_offset += maxsize;
    i->count -= maxsize;
    return static_cast<ssize_t>(maxsize);
}

static ssize_t __iov_iter_get_pages_alloc(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages,
                                          size_t *start)
{
    maxsize = min(maxsize, i->count);
    if (!maxsize)
        return 0;
    maxsize = min(maxsize, static_cast<size_t>(MAX_TRANSFER_BYTES));
    switch (i->kind) {
    case IOV_KIND_UBUF:
    case IOV_KIND_IOVEC:
        return get_user_kind_pages(i, pages, maxsize, maxpages, start);
    case IOV_KIND_BVEC:
        return get_bvec_pages(i, pages, maxsize, maxpages, start);
    case IOV_KIND_XARRAY:
        return get_xarray_pages(i, pages, maxsize, maxpages, start);
    default:
        return -EFAULT;
    }
}

ssize_t iov_iter_get_pages2(iov_iter *i, page **pages, size_t maxsize, unsigned maxpages, size_t *start)
{
    if (!maxpages)
        return 0;
    BUG_ON(!pages);
    return __iov_iter_get_pages_alloc(i, &pages, maxsize, maxpages, start);
}

ssize_t iov_iter_get_pages_alloc2(iov_iter *i, page ***pages, size_t maxsize, size_t *start)
{
    *pages = nullptr;
    ssize_t len = __iov_iter_get_pages_alloc(i, pages, maxsize, ~0U, start);
    if (len <= 0) {
        kvfree(*pages);
        *pages = nullptr;
    }
    return len;
}

static int copy_compat_iovec_from_user(iovec *iov, const iovec __user *uvec, unsigned long nr_segs)
{
    const auto *uiov = reinterpret_cast<const compat_iovec __user *>(uvec);
    if (!access_ok(uiov, nr_segs * sizeof(*uiov)))
        return -EFAULT;
    for (unsigned long i = 0; i < nr_segs; i++) {
        s32 len;
        u32 buf;
        if (copy_from_user(&len, &uiov[i].iov_len, sizeof(len)) || copy_from_user(&buf, &uiov[i].iov_base, sizeof(buf)))
            return -EFAULT;
        if (len < 0)
            return -EINVAL;
        iov[i].iov_base = reinterpret_cast<void __user *>(static_cast<unsigned long>(buf));
        iov[i].iov_len = static_cast<size_t>(len);
    }
    return 0;
}

static int copy_iovec_from_user(iovec *iov, const iovec __user *uvec, unsigned long nr_segs)
{
    size_t sz = nr_segs * sizeof(*uvec);
    if (!access_ok(uvec, sz))
        return -EFAULT;
    unsigned long left = copy_from_user(iov, uvec, sz);
    if (left) {
        memset(reinterpret_cast<char *>(iov) + (sz - left), 0, left);
        return -EFAULT;
    }
    for (unsigned long i = 0; i < nr_segs; i++)
        if (static_cast<s64>(iov[i].iov_len) < 0)
            return -EINVAL;
    return 0;
}

iovec *iovec_from_user(const iovec __user *uvec, unsigned long nr_segs, unsigned long fast_segs, iovec *fast_iov,
                       bool compat)
{
    if (nr_segs > UIO_MAXIOV)
        return ERR_PTR<iovec>(-EINVAL);
    iovec *iov = fast_iov;
    if (nr_segs > fast_segs) {
        iov = static_cast<iovec *>(kmalloc_array(nr_segs, sizeof(iovec), GFP_KERNEL));
        if (!iov)
            return ERR_PTR<iovec>(-ENOMEM);
    }
    int ret = compat ? copy_compat_iovec_from_user(iov, uvec, nr_segs) : copy_iovec_from_user(iov, uvec, nr_segs);
    if (ret) {
        if (iov != fast_iov)
            kfree(iov);
        return ERR_PTR<iovec>(ret);
    }
    return iov;
}

ssize_t __import_iovec(int type, const iovec __user *uvec, unsigned nr_segs, unsigned fast_segs, iovec **iovp,
                       iov_iter *i, bool compat)
{
    if (!nr_segs) {
        iov_iter_init(i, static_cast<unsigned>(type), *iovp, 0, 0);
        *iovp = nullptr;
        return 0;
    }
    iovec *iov = iovec_from_user(uvec, nr_segs, fast_segs, *iovp, compat);
    if (IS_ERR(iov)) {
        *iovp = nullptr;
        return PTR_ERR(iov);
    }
    ssize_t total = 0;
    for (unsigned seg = 0; seg < nr_segs; seg++) {
        size_t len = iov[seg].iov_len;
        if (!access_ok(iov[seg].iov_base, len)) {
            if (iov != *iovp)
                kfree(iov);
            *iovp = nullptr;
            return -EFAULT;
        }
        if (len > MAX_TRANSFER_BYTES - static_cast<size_t>(total)) {
            len = MAX_TRANSFER_BYTES - static_cast<size_t>(total);
            iov[seg].iov_len = len;
        }
        total += static_cast<ssize_t>(len);
    }
    iov_iter_init(i, static_cast<unsigned>(type), iov, nr_segs, static_cast<size_t>(total));
    *iovp = iov == *iovp ? nullptr : iov;
    return total;
}

// Whether the calling task runs in AArch32 state: no 32-bit tasks exist in
// this build yet.
static bool in_compat_syscall() { return false; }

ssize_t import_iovec(int type, const iovec __user *uvec, unsigned nr_segs, unsigned fast_segs, iovec **iovp,
                     iov_iter *i)
{
    return __import_iovec(type, uvec, nr_segs, fast_segs, iovp, i, in_compat_syscall());
}

int import_single_range(int type, void __user *buf, size_t len, iovec *iov, iov_iter *i)
{
    len = min(len, static_cast<size_t>(MAX_TRANSFER_BYTES));
    if (!access_ok(buf, len))
        return -EFAULT;
    iov->iov_base = buf;
    iov->iov_len = len;
    iov_iter_init(i, static_cast<unsigned>(type), iov, 1, len);
    return 0;
}
