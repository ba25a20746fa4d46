// Scatterlists: a buffer contiguous for its consumer but scattered in
// memory, as chunks of entries chained through link slots.
#pragma once

#include <kovra/bug.h>
#include <kovra/gfp.h>
#include <kovra/mm.h>
#include <kovra/types.h>

struct scatterlist {
    unsigned long page_link;
    unsigned int offset;
    unsigned int length;
    u64 dma_address;
    unsigned int dma_length;
};
static_assert(sizeof(scatterlist) == 32);

#define SG_LINK 0x01UL
#define SG_LAST 0x02UL
#define SG_PAGE_LINK_MASK (SG_LINK | SG_LAST)
#define SG_PAGE_CHUNK (PAGE_SIZE / sizeof(scatterlist))
#define SG_CHUNK_SIZE 128

struct scatterlist_table {
    scatterlist *sgl;
    unsigned int nents;
    unsigned int list_nents;
};

struct scatterlist_append_table {
    scatterlist_table sgt;
    scatterlist *last_entry;
    unsigned int slot_nents;
};

static inline bool sg_is_chain(const scatterlist *sg) { return sg->page_link & SG_LINK; }
static inline bool sg_is_last(const scatterlist *sg) { return sg->page_link & SG_LAST; }
static inline scatterlist *sg_chain_ptr(const scatterlist *sg)
{
    return reinterpret_cast<scatterlist *>(sg->page_link & ~SG_PAGE_LINK_MASK);
}
static inline page *sg_page(const scatterlist *sg)
{
    return reinterpret_cast<page *>(sg->page_link & ~SG_PAGE_LINK_MASK);
}
static inline void sg_assign_page(scatterlist *sg, page *pg)
{
    sg->page_link = (sg->page_link & SG_PAGE_LINK_MASK) | reinterpret_cast<unsigned long>(pg);
}
static inline void sg_set_page(scatterlist *sg, page *pg, unsigned int len, unsigned int offset)
{
    sg_assign_page(sg, pg);
    sg->offset = offset;
    sg->length = len;
}
static inline void sg_set_buf(scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_set_page(sg, virt_to_page(buf), buflen, static_cast<unsigned>(reinterpret_cast<unsigned long>(buf) % PAGE_SIZE));
}
static inline void sg_mark_end(scatterlist *sg)
{
    sg->page_link |= SG_LAST;
    sg->page_link &= ~SG_LINK;
}
static inline void sg_unmark_end(scatterlist *sg) { sg->page_link &= ~SG_LAST; }
static inline void sg_chain(scatterlist *prv, unsigned int prv_nents, scatterlist *sgl)
{
    scatterlist *link = &prv[prv_nents - 1];
    link->offset = 0;
    link->length = 0;
    link->page_link = reinterpret_cast<unsigned long>(sgl) | SG_LINK;
    link->page_link &= ~SG_LAST;
}
static inline void *sg_virt(const scatterlist *sg)
{
    return static_cast<char *>(page_address(sg_page(sg))) + sg->offset;
}
static inline u64 sg_dma_address(const scatterlist *sg) { return sg->dma_address; }
static inline unsigned int sg_dma_len(const scatterlist *sg) { return sg->dma_length; }

scatterlist *sg_next(scatterlist *sg);
int sg_nents(scatterlist *sg);
int sg_nents_for_len(scatterlist *sg, u64 len);
scatterlist *sg_last(scatterlist *sgl, unsigned int nents);
void sg_init_table(scatterlist *sgl, unsigned int nents);
void sg_init_one(scatterlist *sg, const void *buf, unsigned int buflen);

#define for_each_sg(sglist, sg, nr, __i) for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

typedef scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp);
typedef void(sg_free_fn)(scatterlist *sgl, unsigned int nents);

scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp);
void sg_kfree(scatterlist *sg, unsigned int nents);
int __sg_alloc_table(scatterlist_table *table, unsigned int nents, unsigned int max_ents, scatterlist *first_chunk,
                     unsigned int nents_first_chunk, gfp_t gfp_mask, sg_alloc_fn *alloc_fn);
int sg_alloc_table(scatterlist_table *table, unsigned int nents, gfp_t gfp_mask);
void __sg_free_table(scatterlist_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
                     sg_free_fn *free_fn, unsigned int num_ents);
void sg_free_table(scatterlist_table *table);
void sg_free_append_table(scatterlist_append_table *table);

int sg_alloc_append_table_from_pages(scatterlist_append_table *sgt_append, page **pages, unsigned int n_pages,
                                     unsigned int offset, unsigned long size, unsigned int max_segment,
                                     unsigned int left_pages, gfp_t gfp_mask);
int sg_alloc_table_from_pages_segment(scatterlist_table *sgt, page **pages, unsigned int n_pages, unsigned int offset,
                                      unsigned long size, unsigned int max_segment, gfp_t gfp_mask);

scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order, bool chainable, gfp_t gfp,
                             unsigned int *nent_p);
scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p);
void sgl_free_n_order(scatterlist *sgl, int nents, int order);
void sgl_free_order(scatterlist *sgl, int order);
void sgl_free(scatterlist *sgl);

// Page-by-page walk of a list.
struct sg_page_cursor {
    scatterlist *sg;
    unsigned int sg_pgoffset;
    unsigned int nents;
    unsigned int pending_advance;
};
void __sg_page_iter_start(sg_page_cursor *piter, scatterlist *sglist, unsigned int nents, unsigned long pgoffset);
bool __sg_page_iter_next(sg_page_cursor *piter);
bool __sg_page_iter_dma_next(sg_page_cursor *piter);
static inline page *sg_page_iter_page(const sg_page_cursor *piter) { return sg_page(piter->sg) + piter->sg_pgoffset; }

// The list page by page at kernel addresses.
#define SG_MAP_ATOMIC 1u
#define SG_MAP_TO_SG 2u
#define SG_MAP_FROM_SG 4u

struct sg_miter_state {
    page *page;
    void *addr;
    size_t length;
    size_t consumed;
    sg_page_cursor piter;
    unsigned int __offset;
    unsigned int __remaining;
    unsigned int __flags;
};
void sg_miter_start(sg_miter_state *miter, scatterlist *sgl, unsigned int nents, unsigned int flags);
bool sg_miter_skip(sg_miter_state *miter, long offset);
bool sg_miter_next(sg_miter_state *miter);
void sg_miter_stop(sg_miter_state *miter);

size_t sg_copy_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip, bool to_buffer);
size_t sg_copy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen, long skip);
size_t sg_pcopy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip);
size_t sg_zero_buffer(scatterlist *sgl, unsigned int nents, size_t buflen, long skip);

// Splitting and pooled chained tables.
int sg_split(scatterlist *in, int in_mapped_nents, long skip, int nb_splits, const size_t *split_sizes,
             scatterlist **out, int *out_mapped_nents, gfp_t gfp_mask);
#define SG_POOL_CHUNK 128
int sg_alloc_table_chained(scatterlist_table *table, int nents, scatterlist *first_chunk,
                           unsigned nents_first_chunk);
void sg_free_table_chained(scatterlist_table *table, unsigned nents_first_chunk);
int sg_pool_init();
