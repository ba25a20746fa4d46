// Pageblock isolation and the contiguous-range allocator.
#pragma once

#include <kovra/gfp.h>
#include <kovra/mmzone.h>

// Isolation flags.
#define MEMORY_OFFLINE 0x1
#define REPORT_FAILURE 0x2

struct page;

int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype,
                             int flags, gfp_t gfp);
void undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype);
int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn, int isol_flags);

int alloc_contig_range(unsigned long start, unsigned long end, int migratetype, gfp_t gfp);
struct page *alloc_contig_pages(unsigned long nr_pages, gfp_t gfp, int nid, nodemask_t *nodemask);
void free_contig_range(unsigned long pfn, unsigned long nr_pages);

int __isolate_free_page(struct page *page, unsigned int order);
int split_free_page(struct page *free_page, unsigned int order, unsigned long split_pfn_offset);
