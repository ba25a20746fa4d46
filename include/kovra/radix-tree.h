// Radix tree: index -> pointer with three tags per index, on the xarray's
// node records and root, with node allocation that can draw on a per-CPU
// reserve filled in advance (preloading).
#pragma once

#include <kovra/spinlock.h>
#include <kovra/xarray.h>

#define radix_tree_root xarray
#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE XA_CHUNK_SIZE
#define RADIX_TREE_MAP_MASK XA_CHUNK_MASK
#define RADIX_TREE_MAX_TAGS XA_MAX_MARKS
#define RADIX_TREE_RETRY XARRAY_RETRY_ENTRY

// Root flags: bit 2 marks an ID tree, bits 4-26 hold the allocation flags
// given at initialisation, bits 27-29 record that a tag is set somewhere.
#define RADIX_ROOT_IS_IDR XARRAY_TRACK_FREE
#define RADIX_ROOT_TAG_SHIFT XARRAY_MARK_SHIFT
#define RADIX_ROOT_GFP_MASK (((1u << RADIX_ROOT_TAG_SHIFT) - 1) & ~0xFu)

#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, (mask) & RADIX_ROOT_GFP_MASK)
#define RADIX_TREE(name, mask) radix_tree_root name = RADIX_TREE_INIT(name, mask)
static inline void INIT_RADIX_TREE(radix_tree_root *root, gfp_t mask)
{
    xa_init_flags(root, mask & RADIX_ROOT_GFP_MASK);
}
static inline bool radix_tree_empty(const radix_tree_root *root)
{
    return root->head == nullptr;
}

// Two paths of at most 11 levels share the top one.
#define RADIX_TREE_PRELOAD_SIZE 21u

struct radix_tree_preloads {
    spinlock_t lock;
    unsigned int nr;
    radix_tree_node *nodes;
};

// This CPU's reserve (per thread in the host tests).
radix_tree_preloads *radix_tree_preloads_this_cpu();

struct radix_tree_iter {
    unsigned long index;
    unsigned long next_index;
    unsigned long tags;
    radix_tree_node *node;
};

#define RADIX_TREE_ITER_TAG_MASK 0x0fu
#define RADIX_TREE_ITER_TAGGED 0x10u
#define RADIX_TREE_ITER_CONTIG 0x20u

void radix_tree_init();
void radix_tree_node_ctor(void *arg);
int radix_tree_cpu_dead(unsigned int cpu);

int radix_tree_preload(gfp_t gfp);
int radix_tree_maybe_preload(gfp_t gfp);
void radix_tree_preload_end();

int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index, radix_tree_node **nodep,
                          void ***slotp);
void *radix_tree_lookup(const radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index);
void __radix_tree_replace(radix_tree_root *root, radix_tree_node *node, void **slot, void *item);
void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item);
void radix_tree_iter_replace(radix_tree_root *root, const radix_tree_iter *iter, void **slot, void *item);
void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(radix_tree_root *root, unsigned long index);
void radix_tree_iter_delete(radix_tree_root *root, radix_tree_iter *iter, void **slot);
void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag);
bool radix_tree_tagged(const radix_tree_root *root, unsigned int tag);
void radix_tree_iter_tag_clear(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag);
void **radix_tree_next_chunk(const radix_tree_root *root, radix_tree_iter *iter, unsigned flags);
void **radix_tree_iter_resume(void **slot, radix_tree_iter *iter);
unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results, unsigned long first_index,
                                    unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results,
                                        unsigned long first_index, unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
                                             unsigned long first_index, unsigned int max_items,
                                             unsigned int tag);
void **idr_get_free(radix_tree_root *root, radix_tree_iter *iter, gfp_t gfp, unsigned long max);

// ---- Chunk iteration ---------------------------------------------------

static __always_inline void **radix_tree_iter_init(radix_tree_iter *iter, unsigned long start)
{
    iter->index = 0;
    iter->next_index = start;
    return nullptr;
}

// Makes the iteration reload the current chunk (a retry entry was seen).
static inline void **radix_tree_iter_retry(radix_tree_iter *iter)
{
    iter->next_index = iter->index;
    iter->tags = 0;
    return nullptr;
}

static inline long radix_tree_chunk_size(const radix_tree_iter *iter)
{
    return static_cast<long>(iter->next_index - iter->index);
}

static inline void **radix_tree_next_slot(void **slot, radix_tree_iter *iter, unsigned flags)
{
    if (flags & RADIX_TREE_ITER_TAGGED) {
        iter->tags >>= 1;
        if (unlikely(!iter->tags))
            return nullptr;
        if (likely(iter->tags & 1UL)) {
            iter->index++;
            return slot + 1;
        }
        if (!(flags & RADIX_TREE_ITER_CONTIG)) {
            unsigned int offset = static_cast<unsigned int>(__builtin_ctzl(iter->tags));
            iter->tags >>= offset++;
            iter->index += offset;
            return slot + offset;
        }
    } else {
        long count = radix_tree_chunk_size(iter);
        while (--count > 0) {
            slot++;
            iter->index++;
            if (likely(__atomic_load_n(slot, __ATOMIC_ACQUIRE)))
                return slot;
            if (flags & RADIX_TREE_ITER_CONTIG) {
                iter->next_index = 0;
                break;
            }
        }
    }
    return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                                      \
    for (slot = radix_tree_iter_init(iter, start); slot || (slot = radix_tree_next_chunk(root, iter, 0)); \
         slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                               \
    for (slot = radix_tree_iter_init(iter, start);                                             \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag)));    \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED))
