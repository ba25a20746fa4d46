// Map counts of anonymous pages.
//
// A new anonymous page starts exclusive to the area that faulted it in;
// fork shares it and drops the mark, and the write fault then copies it
// unless every other reference has gone (mm/memory.cpp).

#include <kovra/rmap.h>

void page_add_new_anon_rmap(struct page *page, vm_area_struct *area, unsigned long address)
{
    atomic_set(&page->_mapcount, 0);
    page->index = area->vm_page_index + ((address - area->vm_start) >> PAGE_SHIFT);
    WRITE_ONCE(page->mapping, reinterpret_cast<void *>(PAGE_MAPPING_ANON));
    SetPageAnonExclusive(page);
}

void page_dup_anon_rmap(struct page *page)
{
    ClearPageAnonExclusive(page);
    atomic_inc(&page->_mapcount);
}

void page_remove_rmap(struct page *page, vm_area_struct *)
{
    // The last unmap leaves the exclusive mark for the free path to clear;
    // the mapping word stays until then too.
    atomic_dec(&page->_mapcount);
}
