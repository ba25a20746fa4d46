// Between the section model and the virtual memory map: the boot-time
// buffer that descriptor backing is carved from, and the population and
// release of a range's descriptors.
#pragma once

#include <kovra/mm.h>

struct vmem_altmap;
struct dev_pagemap;

void *sparse_buffer_alloc(unsigned long size);

// The descriptor of pfn once [pfn, pfn + nr_pages) is backed, or null.
struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid,
                                       struct vmem_altmap *altmap, struct dev_pagemap *pgmap);
void depopulate_section_memmap(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap);
// The whole backing of a boot section, once its last subsection is gone.
void free_map_bootmem(struct page *memmap);

// Descriptor bytes of one section, rounded to the 2 MiB block backing them.
constexpr unsigned long section_map_size() { return 2UL << 20; }
static_assert(PAGES_PER_SECTION * 64 == section_map_size());
