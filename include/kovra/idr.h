// ID allocators: the IDR maps small integer ids to pointers on a radix tree
// whose tag 0 marks free slots; the IDA hands out bare ids, 1024 per xarray
// entry.
#pragma once

#include <kovra/radix-tree.h>

#define ID_FREE_TAG 0u
#define IDR_RT_MARKER (RADIX_ROOT_IS_IDR | XARRAY_FLAGS_MARK(ID_FREE_TAG))
// One path of at most 11 levels.
#define IDR_PRELOAD_SIZE 11u

struct idr {
    radix_tree_root idr_rt;
    unsigned int idr_base;
    unsigned int idr_next;
};

#define IDR_INIT_BASE(name, base) {XARRAY_INIT(name, IDR_RT_MARKER), (base), 0}
#define DEFINE_IDR(name) struct idr name = {XARRAY_INIT(name, IDR_RT_MARKER), 0, 0}

static inline void idr_init_base(struct idr *idr, int base)
{
    xa_init_flags(&idr->idr_rt, IDR_RT_MARKER);
    idr->idr_base = static_cast<unsigned int>(base);
    idr->idr_next = 0;
}
static inline void idr_init(struct idr *idr)
{
    idr_init_base(idr, 0);
}
static inline bool idr_is_empty(const struct idr *idr)
{
    return radix_tree_empty(&idr->idr_rt) && radix_tree_tagged(&idr->idr_rt, ID_FREE_TAG);
}

void idr_preload(gfp_t gfp);
static inline void idr_preload_end()
{
    radix_tree_preload_end();
}

int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp);
int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_remove(struct idr *idr, unsigned long id);
void *idr_find(const struct idr *idr, unsigned long id);
void *idr_replace(struct idr *idr, void *ptr, unsigned long id);
int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next_ul(struct idr *idr, unsigned long *nextid);
void *idr_get_next(struct idr *idr, int *nextid);
void idr_destroy(struct idr *idr);

// ---- IDA ---------------------------------------------------------------

#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(unsigned long))
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * sizeof(unsigned long) * 8)

struct ida_chunk_bitmap {
    unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_chunk_bitmap) == 128);

struct ida {
    xarray xa;
};

#define IDA_INIT_FLAGS (XARRAY_LOCK_IRQ | XARRAY_FLAGS_ALLOC)
#define IDA_INIT(name) {XARRAY_INIT(name, IDA_INIT_FLAGS)}
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

static inline void ida_init(struct ida *ida)
{
    xa_init_flags(&ida->xa, IDA_INIT_FLAGS);
}
static inline bool ida_is_empty(const struct ida *ida)
{
    return xa_empty(&ida->xa);
}

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
void ida_free(struct ida *ida, unsigned int id);
void ida_destroy(struct ida *ida);

static inline int ida_alloc(struct ida *ida, gfp_t gfp)
{
    return ida_alloc_range(ida, 0, ~0U, gfp);
}
static inline int ida_alloc_min(struct ida *ida, unsigned int min, gfp_t gfp)
{
    return ida_alloc_range(ida, min, ~0U, gfp);
}
static inline int ida_alloc_max(struct ida *ida, unsigned int max, gfp_t gfp)
{
    return ida_alloc_range(ida, 0, max, gfp);
}
