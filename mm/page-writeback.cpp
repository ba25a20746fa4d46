// Dirty state of page-cache folios. Nothing is ever written back here: the
// only files are memory-only, so the flag records modification and no more.

#include <kovra/pagemap.h>

bool filemap_dirty_folio(address_space *, folio *f)
{
    return !(__atomic_fetch_or(&f->page.flags, 1UL << PG_dirty, __ATOMIC_RELAXED) & (1UL << PG_dirty));
}

// The mapping decides what dirtying means; a folio that left its mapping
// only gets its flag.
bool folio_mark_dirty(folio *f)
{
    address_space *mapping = folio_mapping(f);
    if (mapping && mapping->a_ops && mapping->a_ops->dirty_folio)
        return mapping->a_ops->dirty_folio(mapping, f);
    return filemap_dirty_folio(mapping, f);
}

bool set_page_dirty(page *p) { return folio_mark_dirty(page_folio(p)); }
