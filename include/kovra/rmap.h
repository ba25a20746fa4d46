// Anonymous pages and their map counts: what copy-on-write needs to tell a
// page mapped once from one shared with a forked process.
//
// An anonymous page carries the anonymous tag in its mapping word. There are
// no anon_vma records yet, so the word holds the tag alone and nothing walks
// from a page back to the areas that map it; the counts below are what the
// write-fault and fork paths decide on.
#pragma once

#include <kovra/mm.h>

#define PAGE_MAPPING_ANON 0x1UL
#define PAGE_MAPPING_FLAGS 0x3UL

// Set while exactly one mapping may write to the anonymous page without a
// copy; shares the bit file pages use for "mapped to disk".
#define PG_anon_exclusive PG_mappedtodisk

static inline bool PageAnon(const struct page *page)
{
    return reinterpret_cast<unsigned long>(READ_ONCE(page->mapping)) & PAGE_MAPPING_ANON;
}
static inline bool PageAnonExclusive(const struct page *page) { return test_page_flag(page, PG_anon_exclusive); }
static inline void SetPageAnonExclusive(struct page *page) { __atomic_or_fetch(&page->flags, 1UL << PG_anon_exclusive, __ATOMIC_RELAXED); }
static inline void ClearPageAnonExclusive(struct page *page) { __atomic_and_fetch(&page->flags, ~(1UL << PG_anon_exclusive), __ATOMIC_RELAXED); }

// Number of page-table entries mapping the page.
static inline int page_mapcount(const struct page *page) { return atomic_read(&page->_mapcount) + 1; }

// A page a fault has just allocated for the area: mapped once, exclusive.
void page_add_new_anon_rmap(struct page *page, vm_area_struct *area, unsigned long address);
// One more entry maps an anonymous page (fork); it is no longer exclusive.
void page_dup_anon_rmap(struct page *page);
// One entry less maps the page.
void page_remove_rmap(struct page *page, vm_area_struct *area);
