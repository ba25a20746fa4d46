// Allocation flags.
#pragma once

#include <kovra/types.h>

#define GFP_DMA 0x1u
#define __GFP_DMA GFP_DMA
#define __GFP_HIGHMEM 0x2u
#define GFP_DMA32 0x4u
#define __GFP_DMA32 GFP_DMA32
#define __GFP_MOVABLE 0x8u
#define __GFP_RECLAIMABLE 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_ZERO 0x100u
#define __GFP_ATOMIC 0x200u
#define __GFP_DIRECT_RECLAIM 0x400u
#define __GFP_KSWAPD_RECLAIM 0x800u
#define __GFP_WRITE 0x1000u
#define __GFP_NOWARN 0x2000u
#define __GFP_RETRY_MAYFAIL 0x4000u
#define __GFP_NOFAIL 0x8000u
#define __GFP_NORETRY 0x10000u
#define __GFP_MEMALLOC 0x20000u
#define __GFP_COMP 0x40000u
#define __GFP_NOMEMALLOC 0x80000u
#define __GFP_HARDWALL 0x100000u
#define __GFP_THISNODE 0x200000u
#define __GFP_ACCOUNT 0x400000u
#define __GFP_ZEROTAGS 0x800000u
#define __GFP_BITS_SHIFT 27
#define __GFP_BITS_MASK ((1u << __GFP_BITS_SHIFT) - 1)

#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)
#define GFP_ATOMIC 0xA20u
#define GFP_KERNEL 0xCC0u
#define GFP_KERNEL_ACCOUNT 0x400CC0u
#define GFP_NOWAIT __GFP_KSWAPD_RECLAIM
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS 0xC40u
#define GFP_USER 0x100CC0u
#define GFP_HIGHUSER 0x100CC2u
#define GFP_HIGHUSER_MOVABLE 0x100CCAu

static inline bool gfpflags_allow_blocking(gfp_t gfp)
{
    return gfp & __GFP_DIRECT_RECLAIM;
}

struct page;
struct folio;
struct list_head;
struct nodemask_t;

// Bulk, exact-size and folio allocation.
unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, nodemask_t *nodemask,
                                 unsigned long nr_pages, struct list_head *page_list,
                                 struct page **page_array);
static inline unsigned long alloc_pages_bulk_array(gfp_t gfp, unsigned long nr_pages,
                                                   struct page **page_array)
{
    return __alloc_pages_bulk(gfp, 0, nullptr, nr_pages, nullptr, page_array);
}
static inline unsigned long alloc_pages_bulk_list(gfp_t gfp, unsigned long nr_pages,
                                                  struct list_head *list)
{
    return __alloc_pages_bulk(gfp, 0, nullptr, nr_pages, list, nullptr);
}
struct folio *__folio_alloc(gfp_t gfp, unsigned int order, int preferred_nid,
                            nodemask_t *nodemask);
void *alloc_pages_exact(size_t size, gfp_t gfp);
// The rate-limited report of a failed allocation.
void warn_alloc(gfp_t gfp, nodemask_t *nodemask, unsigned int order);
void free_pages_exact(void *virt, size_t size);

// Fragment caches: small pieces carved downwards out of a 32 KiB block.
#define PAGE_FRAG_CACHE_MAX_SIZE 32768
#define PAGE_FRAG_CACHE_MAX_ORDER 3

struct page_frag_cache {
    void *va;
    u16 offset;
    u16 size;
    unsigned int pagecnt_bias;
    bool pfmemalloc;
};

void *page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp,
                            unsigned int align_mask);
static inline void *page_frag_alloc(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp)
{
    return page_frag_alloc_align(nc, fragsz, gfp, ~0u);
}
void page_frag_free(void *addr);
void __page_frag_cache_drain(struct page *page, unsigned int count);
