// Page helpers: frame numbers, descriptors, flags, counts and types, and the
// page allocator's entry points.
#pragma once

#include <asm/pgtable-hwdef.h>
#include <kovra/gfp.h>
#include <kovra/mm_types.h>
#include <kovra/mmzone.h>

#define PFN_ALIGN(x) (((unsigned long)(x) + (PAGE_SIZE - 1)) & PAGE_MASK)
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((phys_addr_t)(x) << PAGE_SHIFT)
#define PHYS_PFN(x) ((unsigned long)((x) >> PAGE_SHIFT))

// The linear map: defined by the architecture (a fake physical region in the
// host tests).
void *phys_to_virt(phys_addr_t phys);
phys_addr_t virt_to_phys(const void *addr);
#define __va(x) phys_to_virt((phys_addr_t)(x))
#define __pa(x) virt_to_phys((const void *)(x))

// The flat memory map: descriptors of [memmap_start_pfn, memmap_end_pfn).
extern struct page *mem_map;
extern unsigned long memmap_start_pfn;
extern unsigned long memmap_end_pfn;
extern unsigned long max_low_pfn;
extern unsigned long highest_memmap_pfn;

static inline struct page *pfn_to_page(unsigned long pfn)
{
    return mem_map + (pfn - memmap_start_pfn);
}
static inline unsigned long page_to_pfn(const struct page *page)
{
    return static_cast<unsigned long>(page - mem_map) + memmap_start_pfn;
}
static inline bool pfn_valid(unsigned long pfn)
{
    return mem_map && pfn >= memmap_start_pfn && pfn < memmap_end_pfn;
}
static inline void *page_address(const struct page *page)
{
    return phys_to_virt(PFN_PHYS(page_to_pfn(page)));
}
static inline struct page *virt_to_page(const void *addr)
{
    return pfn_to_page(PHYS_PFN(virt_to_phys(addr)));
}

// Flag bits.
static inline bool test_page_flag(const struct page *page, int bit)
{
    return (__atomic_load_n(&page->flags, __ATOMIC_RELAXED) >> bit) & 1;
}
static inline void __set_page_flag(struct page *page, int bit) { page->flags |= 1UL << bit; }
static inline void __clear_page_flag(struct page *page, int bit) { page->flags &= ~(1UL << bit); }
static inline bool PageReserved(const struct page *p) { return test_page_flag(p, PG_reserved); }
static inline void __SetPageReserved(struct page *p) { __set_page_flag(p, PG_reserved); }
static inline void __ClearPageReserved(struct page *p) { __clear_page_flag(p, PG_reserved); }
static inline bool PageHWPoison(const struct page *p) { return test_page_flag(p, PG_hwpoison); }
static inline bool PageHead(const struct page *p) { return test_page_flag(p, PG_head); }
static inline bool PageMlocked(const struct page *p) { return test_page_flag(p, PG_mlocked); }
static inline bool PageTail(const struct page *p) { return READ_ONCE(p->compound_head) & 1; }
static inline bool PageCompound(const struct page *p) { return PageHead(p) || PageTail(p); }
static inline bool PageReported(const struct page *p) { return test_page_flag(p, PG_reported); }
static inline void __ClearPageReported(struct page *p) { __clear_page_flag(p, PG_reported); }

static inline struct page *compound_head(struct page *page)
{
    const unsigned long head = READ_ONCE(page->compound_head);
    return (head & 1) ? reinterpret_cast<struct page *>(head - 1) : page;
}
static inline unsigned int compound_order(const struct page *page)
{
    return PageHead(page) ? page[1].compound_order : 0;
}
static inline struct folio *page_folio(struct page *page)
{
    return reinterpret_cast<struct folio *>(compound_head(page));
}
static inline struct page *folio_page(struct folio *folio, unsigned long n)
{
    return &folio->page + n;
}
static inline unsigned int folio_order(const struct folio *folio)
{
    return compound_order(&folio->page);
}
static inline unsigned long folio_nr_pages(const struct folio *folio)
{
    return 1UL << folio_order(folio);
}

// Map count and page types.
static inline bool page_has_type(const struct page *page)
{
    return static_cast<int>(page->page_type) < PAGE_MAPCOUNT_RESERVE;
}
static inline bool PageBuddy(const struct page *page)
{
    return (READ_ONCE(page->page_type) & (PAGE_TYPE_BASE | PAGE_TYPE_BUDDY)) == PAGE_TYPE_BASE;
}
static inline void __SetPageBuddy(struct page *page) { page->page_type &= ~PAGE_TYPE_BUDDY; }
static inline void __ClearPageBuddy(struct page *page) { page->page_type |= PAGE_TYPE_BUDDY; }
static inline int page_mapcount_raw(const struct page *page) { return atomic_read(&page->_mapcount); }
static inline void page_mapcount_reset(struct page *page) { atomic_set(&page->_mapcount, -1); }

// Order of a free block whose head is the page (valid under the zone lock).
static inline unsigned int buddy_order(const struct page *page)
{
    return static_cast<unsigned int>(page->private_);
}
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

// Reference counts.
static inline int page_ref_count(const struct page *page) { return atomic_read(&page->_refcount); }
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_refcount, v); }
static inline void init_page_count(struct page *page) { set_page_count(page, 1); }
static inline void set_page_refcounted(struct page *page) { set_page_count(page, 1); }
static inline void get_page(struct page *page) { atomic_inc(&page->_refcount); }
static inline bool put_page_testzero(struct page *page) { return atomic_dec_and_test(&page->_refcount); }

// Zone and node of a page, from the upper flag bits.
static inline enum zone_type page_zonenum(const struct page *page)
{
    return static_cast<enum zone_type>((page->flags >> ZONES_PGOFF) & ZONES_MASK);
}
static inline int page_to_nid(const struct page *page)
{
    return static_cast<int>((page->flags >> NODES_PGOFF) & NODES_MASK);
}
static inline void set_page_links(struct page *page, enum zone_type zone, int nid)
{
    page->flags &= ~((ZONES_MASK << ZONES_PGOFF) | (NODES_MASK << NODES_PGOFF));
    page->flags |= (static_cast<unsigned long>(zone) & ZONES_MASK) << ZONES_PGOFF;
    page->flags |= (static_cast<unsigned long>(nid) & NODES_MASK) << NODES_PGOFF;
}
static inline struct zone *page_zone(const struct page *page)
{
    return &NODE_DATA(page_to_nid(page))->node_zones[page_zonenum(page)];
}
static inline pg_data_t *page_pgdat(const struct page *page)
{
    return NODE_DATA(page_to_nid(page));
}
static inline bool page_is_pfmemalloc(const struct page *page)
{
    return reinterpret_cast<unsigned long>(page->lru.next) == PAGE_PFMEMALLOC_MARK;
}

// Total pages managed by the buddy allocator.
extern atomic_long_t _totalram_pages;
static inline unsigned long totalram_pages()
{
    return static_cast<unsigned long>(atomic_long_read(&_totalram_pages));
}
static inline void totalram_pages_add(long count) { atomic_long_add(count, &_totalram_pages); }

// The page allocator.
struct page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask);
struct page *alloc_pages(gfp_t gfp, unsigned int order);
#define alloc_page(gfp) alloc_pages(gfp, 0)
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
#define __get_free_page(gfp) __get_free_pages(gfp, 0)
unsigned long get_zeroed_page(gfp_t gfp);
void __free_pages(struct page *page, unsigned int order);
#define __free_page(page) __free_pages(page, 0)
void free_pages(unsigned long addr, unsigned int order);
#define free_page(addr) free_pages(addr, 0)
void split_page(struct page *page, unsigned int order);
void adjust_managed_page_count(struct page *page, long count);
bool is_free_buddy_page(struct page *page);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);

// Boot-time set-up, called by the architecture.
void free_area_init(unsigned long *max_zone_pfn);
void memblock_free_all();
void build_all_zonelists(pg_data_t *pgdat);
void setup_per_cpu_pageset();
void free_area_init_node(int nid);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long __absent_pages_in_range(int nid, unsigned long start_pfn, unsigned long end_pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long calc_memmap_size(unsigned long spanned_pages, unsigned long present_pages);
void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size);
void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                       unsigned long zone_end_pfn, int context, int migratetype);
void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid);
int early_pfn_to_nid(unsigned long pfn);
void set_dma_reserve(unsigned long new_dma_reserve);
extern unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
extern unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
extern unsigned long zone_movable_pfn[MAX_NUMNODES];
extern int movable_zone;
extern unsigned long required_kernelcore, required_kernelcore_percent;
extern unsigned long required_movablecore, required_movablecore_percent;
extern unsigned long nr_kernel_pages, nr_all_pages, dma_reserve;
#define MEMINIT_EARLY 0
#define MEMINIT_HOTPLUG 1

void drain_all_pages(struct zone *zone);
void __drain_all_pages(struct zone *zone, bool force_all_cpus);

#ifdef KOVRA_HOST
// Host tests: forget every node, zone and counter before a new boot.
void mm_host_reset();
#endif

void mem_init_print_info();
void mem_init();
