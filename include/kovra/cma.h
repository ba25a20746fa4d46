// Contiguous memory areas: ranges reserved at boot whose pages serve
// movable allocations until a driver asks for the range in one piece.
#pragma once

#include <kovra/spinlock.h>
#include <kovra/types.h>

struct page;

#define CMA_MAX_NAME 64
#define MAX_CMA_AREAS 20
// Areas are whole pageblocks.
#define CMA_MIN_ALIGNMENT_PAGES 512UL
#define CMA_MIN_ALIGNMENT_BYTES (CMA_MIN_ALIGNMENT_PAGES * 4096UL)

struct cma {
    unsigned long base_pfn;
    unsigned long count;
    unsigned long *bitmap;
    unsigned int order_per_bit;
    spinlock_t lock;
    char name[CMA_MAX_NAME];
    bool reserve_pages_on_error;
};

extern struct cma cma_areas[MAX_CMA_AREAS];
extern unsigned int cma_area_count;
extern unsigned long totalcma_pages;

int cma_declare_contiguous_nid(phys_addr_t base, phys_addr_t size, phys_addr_t limit,
                               phys_addr_t alignment, unsigned int order_per_bit, bool fixed,
                               const char *name, struct cma **res_cma, int nid);
int cma_init_reserved_mem(phys_addr_t base, phys_addr_t size, unsigned int order_per_bit,
                          const char *name, struct cma **res_cma);
extern "C" int cma_init_reserved_areas();
void cma_reserve_pages_on_error(struct cma *cma);
struct page *cma_alloc(struct cma *cma, unsigned long count, unsigned int align, bool no_warn);
bool cma_pages_valid(struct cma *cma, const struct page *pages, unsigned long count);
bool cma_release(struct cma *cma, const struct page *pages, unsigned long count);
phys_addr_t cma_get_base(const struct cma *cma);
unsigned long cma_get_size(const struct cma *cma);
const char *cma_get_name(const struct cma *cma);
int cma_for_each_area(int (*it)(struct cma *cma, void *data), void *data);
void init_cma_reserved_pageblock(struct page *page);

// The default area sized by "cma=", reserved below @limit (0: anywhere).
extern struct cma *dma_contiguous_default_area;
void dma_contiguous_reserve(phys_addr_t limit);

#ifdef KOVRA_HOST
void cma_host_reset();
#endif
