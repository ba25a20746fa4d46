// The page-cache index and the file-mapping fault side.
//
// Every folio in a mapping's xarray holds one cache reference per page and
// points back at its mapping; lookups take their own reference and confirm
// the entry did not move meanwhile. Folios here are order 0 only.

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/rcupdate.h>
#include <kovra/pagemap.h>
#include <kovra/sched.h>
#include <kovra/signal.h>
#include <kovra/string.h>

// ---- Folio lock ----

bool folio_trylock(folio *f)
{
    return !(__atomic_fetch_or(&f->page.flags, 1UL << PG_locked, __ATOMIC_ACQUIRE) & (1UL << PG_locked));
}

// Holders never sleep for long (a fill of a memory-only file), so waiters
// just give the processor up until the bit clears.
void folio_lock(folio *f)
{
    while (!folio_trylock(f))
        schedule();
}

int folio_lock_killable(folio *f)
{
    while (!folio_trylock(f)) {
        if (fatal_signal_pending(current))
            return -EINTR;
        schedule();
    }
    return 0;
}

void folio_unlock(folio *f) { __atomic_fetch_and(&f->page.flags, ~(1UL << PG_locked), __ATOMIC_RELEASE); }

// No reclaim lists exist: the referenced bit is all the access history kept.
void folio_mark_accessed(folio *f) { __atomic_fetch_or(&f->page.flags, 1UL << PG_referenced, __ATOMIC_RELAXED); }

// ---- The index ----

folio *filemap_alloc_folio(gfp_t gfp, unsigned int order)
{
    page *p = alloc_pages(gfp, order);
    return p ? page_folio(p) : nullptr;
}

int __filemap_add_folio(address_space *mapping, folio *f, unsigned long index, gfp_t gfp, void **shadowp)
{
    const unsigned long nr = folio_nr_pages(f);
    if (shadowp)
        *shadowp = nullptr;
    // The cache's references and identity go in before the folio is visible.
    atomic_add(static_cast<int>(nr), &f->page._refcount);
    f->page.mapping = mapping;
    f->page.index = index;
    int err;
    {
        xa_lock_guard g(&mapping->i_pages);
        void *old = xa_load(&mapping->i_pages, index);
        if (old && !xa_is_value(old)) {
            err = -EEXIST;
        } else {
            void *prev = __xa_cmpxchg(&mapping->i_pages, index, old, f, gfp & (__GFP_RECLAIM | __GFP_NOWARN));
            err = xa_err(prev);
            if (!err) {
                mapping->nrpages += nr;
                if (shadowp && old)
                    *shadowp = old;
            }
        }
    }
    if (err) {
        f->page.mapping = nullptr;
        atomic_sub(static_cast<int>(nr), &f->page._refcount);
    }
    return err;
}

int filemap_add_folio(address_space *mapping, folio *f, unsigned long index, gfp_t gfp)
{
    // The folio is still private to us: no atomic needed for its lock bit.
    __set_page_flag(&f->page, PG_locked);
    const int err = __filemap_add_folio(mapping, f, index, gfp, nullptr);
    if (err)
        __clear_page_flag(&f->page, PG_locked);
    return err;
}

namespace {

bool get_unless_zero(atomic_t *v)
{
    int old = atomic_read(v);
    do {
        if (!old)
            return false;
    } while (!atomic_try_cmpxchg(v, &old, old + 1));
    return true;
}

// An entry with a reference taken on it, confirmed still in place.
void *get_entry(address_space *mapping, unsigned long index)
{
    for (;;) {
        rcu_read_lock();
        void *entry = xa_load(&mapping->i_pages, index);
        if (!entry || xa_is_value(entry)) {
            rcu_read_unlock();
            return entry;
        }
        if (xa_is_retry(entry)) {
            rcu_read_unlock();
            continue;
        }
        auto *f = static_cast<folio *>(entry);
        if (!get_unless_zero(&f->page._refcount)) {
            rcu_read_unlock();
            continue;
        }
        const bool moved = xa_load(&mapping->i_pages, index) != entry;
        rcu_read_unlock();
        if (moved) {
            folio_put(f);
            continue;
        }
        return entry;
    }
}

} // namespace

folio *__filemap_get_folio(address_space *mapping, unsigned long index, unsigned int fgp_flags, gfp_t gfp)
{
    for (;;) {
        void *entry = get_entry(mapping, index);
        if (entry && xa_is_value(entry)) {
            if (fgp_flags & CACHE_GET_ENTRY)
                return static_cast<folio *>(entry);
            entry = nullptr;
        }
        if (entry) {
            auto *f = static_cast<folio *>(entry);
            if (fgp_flags & CACHE_GET_LOCK) {
                if (fgp_flags & CACHE_GET_NOWAIT) {
                    if (!folio_trylock(f)) {
                        folio_put(f);
                        return nullptr;
                    }
                } else {
                    folio_lock(f);
                }
                // Truncated while we waited for the lock.
                if (folio_mapping(f) != mapping) {
                    folio_unlock(f);
                    folio_put(f);
                    continue;
                }
            }
            if (fgp_flags & CACHE_GET_ACCESSED)
                folio_mark_accessed(f);
            return f;
        }
        if (!(fgp_flags & CACHE_GET_CREATE))
            return nullptr;
        if (fgp_flags & CACHE_GET_NOWAIT)
            gfp = (gfp & ~GFP_KERNEL) | __GFP_NOWARN;
        folio *f = filemap_alloc_folio(gfp, 0);
        if (!f)
            return nullptr;
        if (!(fgp_flags & (CACHE_GET_LOCK | CACHE_GET_FOR_MMAP))) {
            WARN_ON_ONCE(1);
            fgp_flags |= CACHE_GET_LOCK;
        }
        if (fgp_flags & CACHE_GET_ACCESSED)
            __set_page_flag(&f->page, PG_referenced);
        const int err = filemap_add_folio(mapping, f, index, gfp);
        if (err) {
            folio_put(f);
            if (err == -EEXIST)
                continue;
            return nullptr;
        }
        if (fgp_flags & CACHE_GET_FOR_MMAP)
            folio_unlock(f);
        return f;
    }
}

void __filemap_remove_folio(folio *f, void *shadow) KOVRA_NO_TSA
{
    address_space *mapping = folio_mapping(f);
    // Areas do not record which files they map, so truncation cannot unmap
    // first: a folio still mapped keeps living on the mappings' references
    // and is not reported as a bad page.
    __xa_cmpxchg(&mapping->i_pages, f->page.index, f, shadow, GFP_NOWAIT);
    // The index stays: truncation relies on it.
    f->page.mapping = nullptr;
    mapping->nrpages -= folio_nr_pages(f);
}

void filemap_free_folio(address_space *mapping, folio *f)
{
    if (mapping->a_ops && mapping->a_ops->free_folio)
        mapping->a_ops->free_folio(f);
    atomic_sub(static_cast<int>(folio_nr_pages(f)) - 1, &f->page._refcount);
    folio_put(f);
}

void filemap_remove_folio(folio *f)
{
    address_space *mapping = folio_mapping(f);
    {
        xa_lock_guard g(&mapping->i_pages);
        __filemap_remove_folio(f, nullptr);
    }
    filemap_free_folio(mapping, f);
}

bool filemap_release_folio(folio *f, gfp_t gfp)
{
    BUG_ON(!folio_test_locked(f));
    const unsigned long priv = (1UL << PG_private) | (1UL << PG_private_2);
    if (!(f->page.flags & priv))
        return true;
    if (test_page_flag(&f->page, PG_writeback))
        return false;
    address_space *mapping = folio_mapping(f);
    if (mapping && mapping->a_ops && mapping->a_ops->release_folio)
        return mapping->a_ops->release_folio(f, gfp);
    return false;
}

// ---- File mappings ----

namespace {

unsigned long size_in_pages(const inode *inode)
{
    return static_cast<unsigned long>(i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

// The fault's folio uptodate with a reference, or a fault code.
vm_fault_t fault_in_folio(file *filp, address_space *mapping, unsigned long index, folio **out)
{
    for (;;) {
        folio *f = __filemap_get_folio(mapping, index, CACHE_GET_CREATE | CACHE_GET_LOCK, mapping->gfp_mask);
        if (!f)
            return VM_FAULT_OOM;
        if (folio_test_uptodate(f)) {
            folio_unlock(f);
            *out = f;
            return 0;
        }
        int err = mapping->a_ops && mapping->a_ops->read_folio ? mapping->a_ops->read_folio(filp, f) : -EIO;
        if (err) {
            if (folio_test_locked(f))
                folio_unlock(f);
        } else {
            while (folio_test_locked(f))
                schedule();
        }
        if (!err && folio_test_uptodate(f)) {
            *out = f;
            return 0;
        }
        folio_put(f);
        if (err == CACHE_RETRY)
            continue;
        return err == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
    }
}

} // namespace

// Returns the page at the fault's file index with a reference for the
// mapping to keep; a page wholly past the end of the file is a bus error.
vm_fault_t filemap_fault(fault_context *vmf)
{
    file *filp = vmf->area->vm_backing_file;
    address_space *mapping = filp->f_mapping;
    inode *inode = mapping->host;
    const unsigned long index = vmf->file_index;
    if (index >= size_in_pages(inode))
        return VM_FAULT_SIGBUS;
    folio *f;
    const vm_fault_t ret = fault_in_folio(filp, mapping, index, &f);
    if (ret)
        return ret;
    // A truncation that raced with the fill leaves the folio outside.
    if (index >= size_in_pages(inode) || folio_mapping(f) != mapping) {
        folio_put(f);
        return VM_FAULT_SIGBUS;
    }
    folio_mark_accessed(f);
    vmf->page = &f->page;
    return 0;
}

// Fault-around is not done: each page faults in on its own.
vm_fault_t filemap_map_pages(fault_context *, unsigned long, unsigned long) { return 0; }

// A shared writable page is about to be written: it must still belong to
// the file, and it becomes dirty.
vm_fault_t filemap_page_mkwrite(fault_context *vmf)
{
    folio *f = page_folio(vmf->page);
    address_space *mapping = vmf->area->vm_backing_file->f_mapping;
    folio_lock(f);
    if (folio_mapping(f) != mapping) {
        folio_unlock(f);
        return VM_FAULT_NOPAGE;
    }
    folio_mark_dirty(f);
    folio_unlock(f);
    return 0;
}

namespace {

// Each area holds its own file reference: splits and forks take one
// through open, teardown drops it through close.
void file_area_open(vm_area_struct *area) { get_file(area->vm_backing_file); }
void file_area_close(vm_area_struct *area) { fput(area->vm_backing_file); }

} // namespace

const vma_operations generic_file_vm_ops = {
    .open = file_area_open,
    .close = file_area_close,
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(file *filp, vm_area_struct *area)
{
    address_space *mapping = filp->f_mapping;
    if (!mapping->a_ops || !mapping->a_ops->read_folio)
        return -ENOEXEC;
    area->vm_callbacks = &generic_file_vm_ops;
    return 0;
}

int generic_file_readonly_mmap(file *filp, vm_area_struct *area)
{
    if ((area->vm_flags & VM_SHARED) && (area->vm_flags & VM_MAYWRITE))
        return -EINVAL;
    return generic_file_mmap(filp, area);
}
