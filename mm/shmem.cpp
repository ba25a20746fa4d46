// tmpfs inodes and their pages: every page of a file lives in its page cache
// (there is no swap to move it to), charged against the mount's page limit.

#include <kovra/shmem_fs.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/bug.h>
#include <kovra/sched.h>
#include <kovra/signal.h>
#include <kovra/stat.h>
#include <kovra/string.h>

namespace {

constexpr unsigned long BLOCKS_PER_PAGE = PAGE_SIZE / 512;

shmem_sb_state *sbinfo_of(inode *inode) { return SHMEM_SB(inode->i_sb); }

// Drops one reference; the last one frees the page.
void put_ref(struct page *p) { __free_page(p); }

bool page_uptodate(const struct page *p) { return test_page_flag(p, PG_uptodate); }

// Pages leave the cache with none of its state, so a mapping's last
// reference frees a plain page.
void clear_cache_state(struct page *p)
{
    p->flags &= ~((1UL << PG_locked) | (1UL << PG_uptodate) | (1UL << PG_dirty) | (1UL << PG_swapbacked) |
                  (1UL << PG_referenced));
    p->mapping = nullptr;
}

void unlock_put(struct page *p)
{
    __clear_page_flag(p, PG_locked);
    put_ref(p);
}

struct page *cache_lookup(address_space *mapping, unsigned long index)
{
    auto *p = static_cast<struct page *>(xa_load(&mapping->i_pages, index));
    if (p) {
        get_page(p);
        __set_page_flag(p, PG_locked);
    }
    return p;
}

// Takes the page out of the cache and drops the cache's reference.
void delete_from_page_cache(address_space *mapping, struct page *p)
{
    if (xa_cmpxchg(&mapping->i_pages, p->index, p, nullptr, GFP_KERNEL) != p)
        return;
    mapping->nrpages--;
    clear_cache_state(p);
    put_ref(p);
}

int shmem_add_to_page_cache(struct page *p, address_space *mapping, unsigned long index, gfp_t gfp)
{
    get_page(p);
    p->mapping = mapping;
    p->index = index;
    void *old = xa_cmpxchg(&mapping->i_pages, index, nullptr, p, gfp);
    if (old) {
        p->mapping = nullptr;
        put_ref(p);
        return xa_is_err(old) ? xa_err(old) : -EEXIST;
    }
    mapping->nrpages++;
    return 0;
}

// The page at `index` goes where the object's policy for that offset says:
// a stand-alone area at that offset carries the policy to the allocator.
struct page *shmem_alloc_folio(gfp_t gfp, shmem_inode *info, unsigned long index)
{
    vm_area_struct pvma{};
    pvma.vm_end = PAGE_SIZE;
    pvma.vm_page_index = index;
    pvma.vm_numa_policy = mpol_shared_policy_lookup(&info->policy, index);
    struct page *p = alloc_page_vma(gfp, &pvma, 0);
    mpol_cond_put(pvma.vm_numa_policy);
    return p;
}

void shmem_recalc_inode_locked(inode *inode) KOVRA_NO_TSA
{
    shmem_inode *info = SHMEM_I(inode);
    const long freed = static_cast<long>(info->charged_pages - info->swapped_pages - inode->i_mapping->nrpages);
    if (freed > 0) {
        info->charged_pages -= freed;
        inode->i_blocks -= BLOCKS_PER_PAGE * freed;
        shmem_inode_unacct_blocks(inode, freed);
    }
}

void account_new_pages(inode *inode, long pages)
{
    shmem_inode *info = SHMEM_I(inode);
    spin_guard g(&info->lock);
    info->charged_pages += pages;
    inode->i_blocks += BLOCKS_PER_PAGE * pages;
    shmem_recalc_inode_locked(inode);
}

// Partial-page truncation: zero the bytes of the page from `from` to `to`.
void zero_page_range(struct page *p, size_t from, size_t to)
{
    memset(static_cast<char *>(page_address(p)) + from, 0, to - from);
}

struct page *shmem_get_partial_folio(inode *inode, unsigned long index)
{
    struct page *p = cache_lookup(inode->i_mapping, index);
    return p;
}

} // namespace

bool shmem_is_huge(inode *, unsigned long) { return false; }

bool shmem_inode_acct_blocks(inode *inode, long pages)
{
    shmem_sb_state *sbinfo = sbinfo_of(inode);
    if (!sbinfo->page_limit)
        return true;
    if (percpu_counter_compare(&sbinfo->pages_used, static_cast<s64>(sbinfo->page_limit) - pages) > 0)
        return false;
    percpu_counter_add(&sbinfo->pages_used, pages);
    return true;
}

void shmem_inode_unacct_blocks(inode *inode, long pages)
{
    shmem_sb_state *sbinfo = sbinfo_of(inode);
    if (sbinfo->page_limit)
        percpu_counter_sub(&sbinfo->pages_used, pages);
}

void shmem_recalc_inode(inode *inode)
{
    spin_guard g(&SHMEM_I(inode)->lock);
    shmem_recalc_inode_locked(inode);
}

bool shmem_charge(inode *inode, long pages)
{
    if (!shmem_inode_acct_blocks(inode, pages))
        return false;
    inode->i_mapping->nrpages += pages;
    account_new_pages(inode, pages);
    return true;
}

void shmem_uncharge(inode *inode, long pages)
{
    shmem_inode *info = SHMEM_I(inode);
    {
        spin_guard g(&info->lock);
        info->charged_pages -= pages;
        inode->i_blocks -= BLOCKS_PER_PAGE * pages;
        shmem_recalc_inode_locked(inode);
    }
    shmem_inode_unacct_blocks(inode, pages);
}

int shmem_get_folio_gfp(inode *inode, unsigned long index, struct page **pagep, shmem_lookup_mode mode, gfp_t gfp,
                        vm_area_struct *, fault_context *, vm_fault_t *)
{
    address_space *mapping = inode->i_mapping;
    if (index > SHMEM_MAX_INDEX)
        return -EFBIG;
    const bool checks_size = mode == lookup_read || mode == lookup_noalloc || mode == lookup_cache;
    bool retried = false;
    for (;;) {
        *pagep = nullptr;
        if (checks_size && static_cast<loff_t>(index << PAGE_SHIFT) >= i_size_read(inode))
            return -EINVAL;
        struct page *p = cache_lookup(mapping, index);
        bool fresh = false;
        if (p) {
            if (mode == lookup_write)
                __set_page_flag(p, PG_referenced);
            if (page_uptodate(p) || mode == lookup_write) {
                *pagep = p;
                return 0;
            }
            if (mode == lookup_read) {
                unlock_put(p);
                p = nullptr;
            }
        }
        if (!p) {
            if (mode == lookup_read)
                return 0;
            if (mode == lookup_noalloc)
                return -ENOENT;
            int error = 0;
            if (!shmem_inode_acct_blocks(inode, 1)) {
                error = -ENOSPC;
            } else if (!(p = shmem_alloc_folio(gfp, SHMEM_I(inode), index))) {
                shmem_inode_unacct_blocks(inode, 1);
                return -ENOMEM;
            } else {
                __set_page_flag(p, PG_locked);
                __set_page_flag(p, PG_swapbacked);
                if (mode == lookup_write)
                    __set_page_flag(p, PG_referenced);
                error = shmem_add_to_page_cache(p, mapping, index, gfp & 0xBEEE0);
                if (error) {
                    shmem_inode_unacct_blocks(inode, 1);
                    clear_cache_state(p);
                    put_ref(p);
                    p = nullptr;
                } else {
                    account_new_pages(inode, 1);
                }
            }
            if (error == -ENOSPC && !retried) {
                // Pages freed behind our back may lift the limit.
                retried = true;
                shmem_recalc_inode(inode);
                continue;
            }
            if (error == -EEXIST)
                continue;
            if (error)
                return error;
            if (mode == lookup_write || mode == lookup_falloc) {
                *pagep = p;
                return 0;
            }
            fresh = true;
        }
        if (!page_uptodate(p)) {
            zero_page_range(p, 0, PAGE_SIZE);
            __set_page_flag(p, PG_uptodate);
        }
        if (checks_size && static_cast<loff_t>(index << PAGE_SHIFT) >= i_size_read(inode)) {
            // A truncation raced with us: leave nothing behind past the end.
            if (fresh) {
                __clear_page_flag(p, PG_dirty);
                delete_from_page_cache(mapping, p);
                shmem_recalc_inode(inode);
            }
            unlock_put(p);
            return -EINVAL;
        }
        *pagep = p;
        return 0;
    }
}

int shmem_get_folio(inode *inode, unsigned long index, struct page **pagep, shmem_lookup_mode mode)
{
    return shmem_get_folio_gfp(inode, index, pagep, mode, inode->i_mapping->gfp_mask, nullptr, nullptr, nullptr);
}

struct page *shmem_read_mapping_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp)
{
    BUG_ON(!shmem_mapping(mapping));
    struct page *p;
    int error = shmem_get_folio_gfp(mapping->host, index, &p, lookup_cache, gfp, nullptr, nullptr, nullptr);
    if (error)
        return ERR_PTR<struct page>(error);
    __clear_page_flag(p, PG_locked);
    if (PageHWPoison(p)) {
        put_ref(p);
        return ERR_PTR<struct page>(-EIO);
    }
    return p;
}

// ---- Reading and writing ----

namespace {

ssize_t shmem_file_read_iter(kiocb *iocb, iov_iter *to)
{
    file *filp = iocb->ki_filp;
    inode *inode = filp->f_mapping->host;
    unsigned long index = static_cast<unsigned long>(iocb->ki_pos) >> PAGE_SHIFT;
    size_t offset = static_cast<size_t>(iocb->ki_pos) & (PAGE_SIZE - 1);
    ssize_t retval = 0;
    ssize_t copied = 0;
    while (iov_iter_count(to)) {
        loff_t isize = i_size_read(inode);
        unsigned long end_index = static_cast<unsigned long>(isize) >> PAGE_SHIFT;
        if (index > end_index)
            break;
        if (index == end_index && offset >= (static_cast<size_t>(isize) & (PAGE_SIZE - 1)))
            break;
        struct page *p = nullptr;
        int error = shmem_get_folio(inode, index, &p, lookup_read);
        if (error) {
            if (error != -EINVAL)
                retval = error;
            break;
        }
        if (p) {
            __clear_page_flag(p, PG_locked);
            if (PageHWPoison(p)) {
                put_ref(p);
                retval = -EIO;
                break;
            }
        }
        // Truncation may have raced with the lookup.
        isize = i_size_read(inode);
        end_index = static_cast<unsigned long>(isize) >> PAGE_SHIFT;
        size_t nr = PAGE_SIZE;
        if (index == end_index)
            nr = static_cast<size_t>(isize) & (PAGE_SIZE - 1);
        if (index > end_index || nr <= offset) {
            if (p)
                put_ref(p);
            break;
        }
        nr -= offset;
        nr = min(nr, iov_iter_count(to));
        size_t ret = p ? copy_page_to_iter(p, offset, nr, to) : iov_iter_zero(nr, to);
        if (p)
            put_ref(p);
        copied += ret;
        offset += ret;
        index += offset >> PAGE_SHIFT;
        offset &= PAGE_SIZE - 1;
        if (ret != nr) {
            retval = -EFAULT;
            break;
        }
    }
    iocb->ki_pos = (static_cast<loff_t>(index) << PAGE_SHIFT) + static_cast<loff_t>(offset);
    return copied ? copied : retval;
}

int shmem_write_begin(file *, address_space *mapping, loff_t pos, unsigned len, struct page **pagep, void **)
{
    inode *inode = mapping->host;
    shmem_inode *info = SHMEM_I(inode);
    if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))
        return -EPERM;
    if ((info->seals & F_SEAL_GROW) && pos + len > inode->i_size)
        return -EPERM;
    struct page *p;
    int ret = shmem_get_folio(inode, static_cast<unsigned long>(pos) >> PAGE_SHIFT, &p, lookup_write);
    if (ret)
        return ret;
    if (PageHWPoison(p)) {
        unlock_put(p);
        return -EIO;
    }
    *pagep = p;
    return 0;
}

int shmem_write_end(file *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, struct page *p,
                    void *)
{
    inode *inode = mapping->host;
    if (pos + copied > inode->i_size)
        i_size_write(inode, pos + copied);
    if (!page_uptodate(p)) {
        if (copied < PAGE_SIZE) {
            const size_t from = static_cast<size_t>(pos) & (PAGE_SIZE - 1);
            zero_page_range(p, 0, from);
            zero_page_range(p, from + copied, PAGE_SIZE);
        }
        __set_page_flag(p, PG_uptodate);
    }
    (void)len;
    __set_page_flag(p, PG_dirty);
    unlock_put(p);
    return static_cast<int>(copied);
}

int shmem_error_remove_page(address_space *, struct page *) { return 0; }

} // namespace

// ---- Faults and mappings ----

namespace {

vm_fault_t shmem_fault(fault_context *vmf)
{
    vm_area_struct *vma = vmf->area;
    inode *inode = file_inode(vma->vm_backing_file);
    struct page *p = nullptr;
    vm_fault_t ret = VM_FAULT_LOCKED;
    int err = shmem_get_folio_gfp(inode, vmf->file_index, &p, lookup_cache, inode->i_mapping->gfp_mask, vma, vmf,
                                  &ret);
    if (err)
        return err == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
    // The fault path maps the page with the reference taken here.
    __clear_page_flag(p, PG_locked);
    vmf->page = p;
    return 0;
}

// The area holds a reference on its file for as long as it exists.
void shmem_vm_open(vm_area_struct *vma)
{
    if (vma->vm_backing_file)
        get_file(vma->vm_backing_file);
}

void shmem_vm_close(vm_area_struct *vma)
{
    if (vma->vm_backing_file)
        fput(vma->vm_backing_file);
}

int shmem_mmap(file *filp, vm_area_struct *vma)
{
    shmem_inode *info = SHMEM_I(file_inode(filp));
    if ((info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) && (vma->vm_flags & VM_SHARED) &&
        (vma->vm_flags & VM_WRITE))
        return -EPERM;
    vma->vm_callbacks = &shmem_vm_ops;
    return 0;
}

loff_t shmem_file_llseek(file *filp, loff_t offset, int whence)
{
    inode *inode = filp->f_mapping->host;
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return generic_file_llseek_size(filp, offset, whence, MAX_LFS_FILESIZE, i_size_read(inode));
    if (offset < 0)
        return -ENXIO;
    inode_lock(inode);
    const loff_t size = i_size_read(inode);
    loff_t pos = offset;
    // Data is any uptodate page in the cache; everything else reads as a hole.
    while (pos < size) {
        auto *p = static_cast<struct page *>(xa_load(&inode->i_mapping->i_pages, static_cast<unsigned long>(pos) >> PAGE_SHIFT));
        const bool data = p && page_uptodate(p);
        if (data == (whence == SEEK_DATA))
            break;
        pos = (pos | static_cast<loff_t>(PAGE_SIZE - 1)) + 1;
    }
    if (pos >= size)
        pos = whence == SEEK_DATA ? -ENXIO : size;
    else if (pos < offset)
        pos = offset;
    if (pos >= 0)
        pos = vfs_setpos(filp, pos, MAX_LFS_FILESIZE);
    inode_unlock(inode);
    return pos;
}

} // namespace

static int shmem_set_policy(vm_area_struct *vma, mempolicy *mpol)
{
    return mpol_set_shared_policy(&SHMEM_I(file_inode(vma->vm_backing_file))->policy, vma, mpol);
}

static mempolicy *shmem_get_policy(vm_area_struct *vma, unsigned long addr)
{
    const unsigned long index = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_page_index;
    return mpol_shared_policy_lookup(&SHMEM_I(file_inode(vma->vm_backing_file))->policy, index);
}

const vma_operations shmem_vm_ops = {
    .open = shmem_vm_open,
    .close = shmem_vm_close,
    .fault = shmem_fault,
    .set_policy = shmem_set_policy,
    .get_policy = shmem_get_policy,
};

bool vma_is_shmem(const vm_area_struct *vma) { return vma->vm_callbacks == &shmem_vm_ops; }

// ---- Truncation and hole punching ----

void shmem_undo_range(inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
    address_space *mapping = inode->i_mapping;
    shmem_inode *info = SHMEM_I(inode);
    const unsigned long start = static_cast<unsigned long>(lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
    const unsigned long end = static_cast<unsigned long>(lend + 1) >> PAGE_SHIFT;
    const bool to_eof = lend == -1;
    if (!unfalloc && start < info->prealloc_end && (to_eof || info->prealloc_end <= end))
        info->prealloc_end = start;

    // Whole pages first.
    unsigned long index = start;
    void *entry;
    const unsigned long last = to_eof ? ULONG_MAX : end - 1;
    if (to_eof || start < end) {
        xa_for_each_range(&mapping->i_pages, index, entry, start, last)
        {
            auto *p = static_cast<struct page *>(entry);
            if (unfalloc && page_uptodate(p))
                continue;
            delete_from_page_cache(mapping, p);
        }
    }
    if (!unfalloc) {
        // The page holding the first byte keeps its head, the one holding
        // the last byte its tail.
        const size_t partial_start = static_cast<size_t>(lstart) & (PAGE_SIZE - 1);
        const size_t partial_end = static_cast<size_t>(lend + 1) & (PAGE_SIZE - 1);
        const unsigned long first_index = static_cast<unsigned long>(lstart) >> PAGE_SHIFT;
        bool same = !to_eof && first_index == (static_cast<unsigned long>(lend) >> PAGE_SHIFT);
        if (partial_start) {
            if (struct page *p = shmem_get_partial_folio(inode, first_index)) {
                const size_t top = same ? (static_cast<size_t>(lend) & (PAGE_SIZE - 1)) + 1 : PAGE_SIZE;
                zero_page_range(p, partial_start, top);
                __set_page_flag(p, PG_dirty);
                unlock_put(p);
            }
        }
        if (!to_eof && partial_end && !(same && partial_start)) {
            if (struct page *p = shmem_get_partial_folio(inode, static_cast<unsigned long>(lend) >> PAGE_SHIFT)) {
                zero_page_range(p, 0, partial_end);
                __set_page_flag(p, PG_dirty);
                unlock_put(p);
            }
        }
    }
    shmem_recalc_inode(inode);
}

void shmem_truncate_range(inode *inode, loff_t lstart, loff_t lend)
{
    shmem_undo_range(inode, lstart, lend, false);
    inode->i_ctime = inode->i_mtime = current_time(inode);
    inode->i_version++;
}

// ---- Attributes ----

int shmem_setattr(mnt_idmap *idmap, dentry *d, attr_change *attr)
{
    inode *inode = d_inode(d);
    shmem_inode *info = SHMEM_I(inode);
    int error = setattr_prepare(idmap, d, attr);
    if (error)
        return error;
    bool update_mtime = false, update_ctime = true;
    if (S_ISREG(inode->i_mode) && (attr->ia_valid & CHG_SIZE)) {
        const loff_t oldsize = inode->i_size, newsize = attr->ia_size;
        if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
            (newsize > oldsize && (info->seals & F_SEAL_GROW)))
            return -EPERM;
        if (newsize != oldsize) {
            i_size_write(inode, newsize);
            update_mtime = true;
        } else {
            update_ctime = false;
        }
        if (newsize <= oldsize && inode->i_mapping->nrpages)
            shmem_truncate_range(inode, newsize, -1);
    }
    setattr_copy(idmap, inode, attr);
    if (update_ctime) {
        inode->i_ctime = current_time(inode);
        if (update_mtime)
            inode->i_mtime = inode->i_ctime;
        inode->i_version++;
    }
    return 0;
}

int shmem_getattr(mnt_idmap *idmap, const path *p, stat_result *stat, u32 request_mask, unsigned int)
{
    inode *inode = d_inode(p->dentry);
    shmem_inode *info = SHMEM_I(inode);
    if (info->charged_pages - info->swapped_pages != inode->i_mapping->nrpages)
        shmem_recalc_inode(inode);
    constexpr u64 attr_immutable = 0x10, attr_append = 0x20, attr_nodump = 0x40;
    if (info->file_flags & FS_APPEND_FL)
        stat->attributes |= attr_append;
    if (info->file_flags & FS_IMMUTABLE_FL)
        stat->attributes |= attr_immutable;
    if (info->file_flags & FS_NODUMP_FL)
        stat->attributes |= attr_nodump;
    stat->attributes_mask |= attr_append | attr_immutable | attr_nodump;
    generic_fillattr(idmap, inode, stat);
    constexpr u32 want_btime = 0x800;
    if (request_mask & want_btime) {
        stat->result_mask |= want_btime;
        stat->btime = info->birth_time;
    }
    return 0;
}

// ---- Preallocation ----

long shmem_fallocate(file *filp, int mode, loff_t offset, loff_t len)
{
    constexpr int FALLOC_FL_KEEP_SIZE = 1, FALLOC_FL_PUNCH_HOLE = 2;
    inode *inode = file_inode(filp);
    shmem_inode *info = SHMEM_I(inode);
    shmem_sb_state *sbinfo = sbinfo_of(inode);
    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
        return -EOPNOTSUPP;
    inode_lock(inode);
    long error = 0;
    if (mode & FALLOC_FL_PUNCH_HOLE) {
        if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) {
            error = -EPERM;
        } else {
            shmem_falloc_progress progress{};
            progress.start = static_cast<unsigned long>(offset + PAGE_SIZE - 1) >> PAGE_SHIFT;
            progress.next = static_cast<unsigned long>(offset + len) >> PAGE_SHIFT;
            {
                spin_guard g(&inode->i_lock);
                inode->i_private = &progress;
            }
            shmem_truncate_range(inode, offset, offset + len - 1);
            spin_guard g(&inode->i_lock);
            inode->i_private = nullptr;
        }
        inode_unlock(inode);
        return error;
    }

    error = inode_newsize_ok(inode, offset + len);
    if (!error && (info->seals & F_SEAL_GROW) && offset + len > inode->i_size)
        error = -EPERM;
    const unsigned long start = static_cast<unsigned long>(offset) >> PAGE_SHIFT;
    const unsigned long end = static_cast<unsigned long>(offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // A range the whole mount cannot hold fails before anything is allocated.
    if (!error && sbinfo->page_limit && end - start > sbinfo->page_limit)
        error = -ENOSPC;
    if (error) {
        inode_unlock(inode);
        return error;
    }

    shmem_falloc_progress progress{};
    progress.start = progress.next = start;
    {
        spin_guard g(&inode->i_lock);
        inode->i_private = &progress;
    }
    const unsigned long prealloc_end_before = info->prealloc_end;
    if (info->prealloc_end < end)
        info->prealloc_end = end;

    for (unsigned long index = start; index < end;) {
        struct page *p = nullptr;
        if (signal_pending(current))
            error = -EINTR;
        else
            error = shmem_get_folio(inode, index, &p, lookup_falloc);
        if (error) {
            info->prealloc_end = prealloc_end_before;
            // Remove only the pages this call added and nobody wrote yet.
            if (index > start)
                shmem_undo_range(inode, static_cast<loff_t>(start) << PAGE_SHIFT,
                                 (static_cast<loff_t>(index) << PAGE_SHIFT) - 1, true);
            break;
        }
        const unsigned long next = index + 1;
        if (!page_uptodate(p))
            progress.prealloc_count += next - index;
        progress.next = next;
        // Dirty so that reclaim would have to keep it rather than drop it.
        __set_page_flag(p, PG_dirty);
        unlock_put(p);
        index = next;
    }
    if (!error && !(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
        i_size_write(inode, offset + len);
    {
        spin_guard g(&inode->i_lock);
        inode->i_private = nullptr;
    }
    if (!error)
        inode->i_mtime = inode->i_ctime = current_time(inode);
    inode_unlock(inode);
    return error;
}

// ---- Eviction ----

void shmem_evict_inode(inode *inode)
{
    shmem_inode *info = SHMEM_I(inode);
    if (shmem_mapping(inode->i_mapping)) {
        i_size_write(inode, 0);
        shmem_truncate_range(inode, 0, -1);
        if (!list_empty(&info->shrink_link)) {
            shmem_sb_state *sbinfo = sbinfo_of(inode);
            spin_guard g(&sbinfo->shrinklist_lock);
            list_del_init(&info->shrink_link);
            sbinfo->shrinklist_len--;
        }
    }
    mpol_free_shared_policy(&info->policy);
    WARN_ON(inode->i_blocks);
    shmem_free_inode(inode->i_sb);
    clear_inode(inode);
}

bool shmem_mapping(const address_space *mapping) { return mapping->a_ops == &shmem_aops; }

const aops shmem_aops = {
    .dirty_folio = noop_dirty_folio,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .error_remove_page = shmem_error_remove_page,
};

const file_operations shmem_file_operations = {
    .llseek = shmem_file_llseek,
    .read_iter = shmem_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = shmem_mmap,
    .fsync = noop_fsync,
    .fallocate = shmem_fallocate,
};

const inode_operations shmem_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
};
