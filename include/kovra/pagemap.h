// The page cache: the per-file index of folios, buffered reads and writes
// through it, and file mappings that fault its folios in.
#pragma once

#include <kovra/fs.h>
#include <kovra/mm.h>

// Lookup flags of __filemap_get_folio.
#define CACHE_GET_ACCESSED 0x1u
#define CACHE_GET_LOCK 0x2u
#define CACHE_GET_CREATE 0x4u
#define CACHE_GET_WRITE 0x8u
#define CACHE_GET_NOFS 0x10u
#define CACHE_GET_NOWAIT 0x20u
#define CACHE_GET_FOR_MMAP 0x40u
#define CACHE_GET_ENTRY 0x100u
#define CACHE_GET_STABLE 0x200u

// A filler or lookup step found its folio gone while unlocked: look again.
#define CACHE_RETRY 0x80001

// ---- Folio state ----

static inline bool folio_test_locked(const folio *f) { return test_page_flag(&f->page, PG_locked); }
static inline bool folio_test_uptodate(const folio *f)
{
    return __atomic_load_n(&f->page.flags, __ATOMIC_ACQUIRE) & (1UL << PG_uptodate);
}
static inline bool folio_test_dirty(const folio *f) { return test_page_flag(&f->page, PG_dirty); }
static inline bool folio_test_referenced(const folio *f) { return test_page_flag(&f->page, PG_referenced); }
// Publishes the contents: everything written before is visible to a reader
// that saw the flag.
static inline void folio_mark_uptodate(folio *f)
{
    __atomic_fetch_or(&f->page.flags, 1UL << PG_uptodate, __ATOMIC_RELEASE);
}
static inline void folio_get(folio *f) { get_page(&f->page); }
static inline void folio_put(folio *f) { __free_pages(&f->page, folio_order(f)); }
static inline void *folio_address(const folio *f) { return page_address(&f->page); }
static inline size_t folio_size(const folio *f) { return PAGE_SIZE << folio_order(f); }
static inline address_space *folio_mapping(const folio *f) { return static_cast<address_space *>(f->page.mapping); }
static inline loff_t folio_pos(const folio *f) { return static_cast<loff_t>(f->page.index) << PAGE_SHIFT; }

bool folio_trylock(folio *f);
void folio_lock(folio *f);
int folio_lock_killable(folio *f);
void folio_unlock(folio *f);
void folio_mark_accessed(folio *f);

// ---- The index (mm/filemap.cpp) ----

folio *filemap_alloc_folio(gfp_t gfp, unsigned int order);
int __filemap_add_folio(address_space *mapping, folio *f, unsigned long index, gfp_t gfp, void **shadowp);
int filemap_add_folio(address_space *mapping, folio *f, unsigned long index, gfp_t gfp);
// A folio with a reference, a value entry (CACHE_GET_ENTRY only) or none.
folio *__filemap_get_folio(address_space *mapping, unsigned long index, unsigned int fgp_flags, gfp_t gfp);
static inline folio *filemap_get_folio(address_space *mapping, unsigned long index)
{
    return __filemap_get_folio(mapping, index, 0, 0);
}
static inline folio *filemap_lock_folio(address_space *mapping, unsigned long index)
{
    return __filemap_get_folio(mapping, index, CACHE_GET_LOCK, 0);
}
void __filemap_remove_folio(folio *f, void *shadow);
void filemap_remove_folio(folio *f);
void filemap_free_folio(address_space *mapping, folio *f);
bool filemap_release_folio(folio *f, gfp_t gfp);

// ---- Reading (fs/filemap.cpp) ----

ssize_t filemap_read(kiocb *iocb, iov_iter *iter, ssize_t already_read);
// generic_file_read_iter, generic_perform_write, generic_file_write_iter:
// declared in fs.h.
folio *read_cache_folio(address_space *mapping, unsigned long index, int (*filler)(file *, folio *),
                        file *filp);
page *read_cache_page(address_space *mapping, unsigned long index, int (*filler)(file *, folio *), file *filp);
page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp);

// ---- Dirty state (mm/page-writeback.cpp) ----

bool folio_mark_dirty(folio *f);
bool set_page_dirty(page *p);
bool filemap_dirty_folio(address_space *mapping, folio *f);

// ---- File mappings (mm/filemap.cpp) ----

vm_fault_t filemap_fault(fault_context *vmf);
vm_fault_t filemap_map_pages(fault_context *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
vm_fault_t filemap_page_mkwrite(fault_context *vmf);
int generic_file_mmap(file *filp, vm_area_struct *area);
int generic_file_readonly_mmap(file *filp, vm_area_struct *area);
extern const vma_operations generic_file_vm_ops;
