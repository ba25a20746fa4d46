// Sparse array of pointer-sized entries indexed by unsigned long: a radix
// tree of 64-slot nodes. Readers walk it under RCU without the lock; writers
// hold the array's spinlock. The node record is shared with the radix tree.
#pragma once

#include <kovra/compiler.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/gfp.h>
#include <kovra/list.h>
#include <kovra/rcupdate.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>

#define XA_CHUNK_SHIFT 6
#define XA_CHUNK_SIZE (1UL << XA_CHUNK_SHIFT)
#define XA_CHUNK_MASK (XA_CHUNK_SIZE - 1)
#define XA_MAX_MARKS 3
#define XA_MARK_LONGS 1

typedef unsigned int xa_mark_t;
#define XA_MARK_0 0u
#define XA_MARK_1 1u
#define XA_MARK_2 2u
#define XA_PRESENT 8u
#define XA_MARK_MAX XA_MARK_2
// Mark 0 of an allocating array means "this index is free".
#define XA_FREE_MARK XA_MARK_0

#define XARRAY_LOCK_IRQ 1u
#define XARRAY_LOCK_BH 2u
#define XARRAY_TRACK_FREE 4u
#define XARRAY_ZERO_BUSY 8u
#define XARRAY_ALLOC_WRAPPED 16u
#define XARRAY_ACCOUNT 32u
#define XARRAY_MARK_SHIFT 27
#define XARRAY_FLAGS_MARK(mark) (1u << (XARRAY_MARK_SHIFT + (mark)))
#define XARRAY_FLAGS_ALLOC (XARRAY_TRACK_FREE | XARRAY_FLAGS_MARK(XA_FREE_MARK))
#define XARRAY_FLAGS_ALLOC1 (XARRAY_TRACK_FREE | XARRAY_ZERO_BUSY)

struct xarray {
    spinlock_t lock;
    u32 flags;
    void *head;
};

#define XARRAY_INIT(name, fl) {__SPIN_LOCK_UNLOCKED(name), (fl), nullptr}
#define DEFINE_XARRAY_FLAGS(name, fl) xarray name = XARRAY_INIT(name, fl)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, XARRAY_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name) DEFINE_XARRAY_FLAGS(name, XARRAY_FLAGS_ALLOC1)

struct radix_tree_node {
    u8 shift;
    u8 offset;
    u8 count;
    u8 nr_values;
    radix_tree_node *parent;
    xarray *array;
    union {
        list_head private_list;
        rcu_callback rcu_head;
    };
    void *slots[XA_CHUNK_SIZE];
    unsigned long marks[XA_MAX_MARKS][XA_MARK_LONGS];
};

// Node array field of a node queued for freeing.
#define XA_NODE_FREEING reinterpret_cast<xarray *>(1UL)

// ---- Entry encoding ----------------------------------------------------

static __always_inline void *xa_mk_value(unsigned long v)
{
    return reinterpret_cast<void *>((v << 1) | 1);
}
static __always_inline unsigned long xa_to_value(const void *entry)
{
    return reinterpret_cast<unsigned long>(entry) >> 1;
}
static __always_inline bool xa_is_value(const void *entry)
{
    return reinterpret_cast<unsigned long>(entry) & 1;
}
static __always_inline void *xa_mk_internal(unsigned long v)
{
    return reinterpret_cast<void *>((v << 2) | 2);
}
static __always_inline unsigned long xa_to_internal(const void *entry)
{
    return reinterpret_cast<unsigned long>(entry) >> 2;
}
static __always_inline bool xa_is_internal(const void *entry)
{
    return (reinterpret_cast<unsigned long>(entry) & 3) == 2;
}
static __always_inline bool xa_is_node(const void *entry)
{
    return xa_is_internal(entry) && reinterpret_cast<unsigned long>(entry) > 4096;
}
static __always_inline radix_tree_node *xa_to_node(const void *entry)
{
    return reinterpret_cast<radix_tree_node *>(reinterpret_cast<unsigned long>(entry) - 2);
}
static __always_inline void *xa_mk_node(const radix_tree_node *node)
{
    return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(node) | 2);
}
static __always_inline void *xa_mk_sibling(unsigned int offset)
{
    return xa_mk_internal(offset);
}
static __always_inline unsigned long xa_to_sibling(const void *entry)
{
    return xa_to_internal(entry);
}
static __always_inline bool xa_is_sibling(const void *entry)
{
    return xa_is_internal(entry) && entry < xa_mk_sibling(XA_CHUNK_SIZE - 1);
}
static __always_inline bool xa_is_err(const void *entry)
{
    return xa_is_internal(entry) && entry >= xa_mk_internal(-MAX_ERRNO);
}
static __always_inline int xa_err(const void *entry)
{
    if (xa_is_err(entry))
        return static_cast<int>(reinterpret_cast<long>(entry) >> 2);
    return 0;
}

#define XARRAY_RETRY_ENTRY xa_mk_internal(256)
#define XARRAY_ZERO_ENTRY xa_mk_internal(257)

static __always_inline bool xa_is_retry(const void *entry)
{
    return entry == XARRAY_RETRY_ENTRY;
}
static __always_inline bool xa_is_zero(const void *entry)
{
    return entry == XARRAY_ZERO_ENTRY;
}
// Callers may store anything but the encodings the array keeps for itself.
static __always_inline bool xa_is_advanced(const void *entry)
{
    return xa_is_internal(entry) && entry <= XARRAY_RETRY_ENTRY;
}

// ---- Array-level helpers ----------------------------------------------

struct xa_limit {
    u32 max;
    u32 min;
};
#define XA_LIMIT(lo, hi) (xa_limit{(hi), (lo)})
#define xa_limit_32b XA_LIMIT(0, U32_MAX)
#define xa_limit_31b XA_LIMIT(0, S32_MAX)
#define xa_limit_16b XA_LIMIT(0, U16_MAX)

static inline void xa_init_flags(xarray *xa, u32 flags)
{
    spin_lock_init(&xa->lock);
    xa->flags = flags;
    xa->head = nullptr;
}
static inline void xa_init(xarray *xa)
{
    xa_init_flags(xa, 0);
}
static inline bool xa_empty(const xarray *xa)
{
    return READ_ONCE(xa->head) == nullptr;
}
static inline bool xa_marked(const xarray *xa, xa_mark_t mark)
{
    return xa->flags & XARRAY_FLAGS_MARK(mark);
}
static inline bool xa_track_free(const xarray *xa)
{
    return xa->flags & XARRAY_TRACK_FREE;
}
static inline bool xa_zero_busy(const xarray *xa)
{
    return xa->flags & XARRAY_ZERO_BUSY;
}

static inline void xa_lock(xarray *xa) KOVRA_ACQUIRE(xa->lock) KOVRA_NO_TSA { spin_lock(&xa->lock); }
static inline void xa_unlock(xarray *xa) KOVRA_RELEASE(xa->lock) KOVRA_NO_TSA { spin_unlock(&xa->lock); }
static inline void xa_lock_irq(xarray *xa) KOVRA_ACQUIRE(xa->lock) KOVRA_NO_TSA { spin_lock_irq(&xa->lock); }
static inline void xa_unlock_irq(xarray *xa) KOVRA_RELEASE(xa->lock) KOVRA_NO_TSA { spin_unlock_irq(&xa->lock); }
static inline void xa_lock_bh(xarray *xa) KOVRA_ACQUIRE(xa->lock) KOVRA_NO_TSA { spin_lock_bh(&xa->lock); }
static inline void xa_unlock_bh(xarray *xa) KOVRA_RELEASE(xa->lock) KOVRA_NO_TSA { spin_unlock_bh(&xa->lock); }

class KOVRA_SCOPED_CAPABILITY xa_lock_guard {
public:
    explicit xa_lock_guard(xarray *xa) KOVRA_ACQUIRE(xa->lock) : xa_(xa) { xa_lock(xa_); }
    ~xa_lock_guard() KOVRA_RELEASE() { xa_unlock(xa_); }
    xa_lock_guard(const xa_lock_guard &) = delete;
    xa_lock_guard &operator=(const xa_lock_guard &) = delete;

private:
    xarray *xa_;
};

// ---- Array operations --------------------------------------------------

void *xa_load(xarray *xa, unsigned long index);
void *xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_erase(xarray *xa, unsigned long index);
void *xa_store_range(xarray *xa, unsigned long first, unsigned long last, void *entry, gfp_t gfp);
bool xa_get_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void *xa_find(xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);
void *xa_find_after(xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);
unsigned int xa_extract(xarray *xa, void **dst, unsigned long start, unsigned long max,
                        unsigned int n, xa_mark_t filter);
void xa_destroy(xarray *xa);
int xa_get_order(xarray *xa, unsigned long index);

void *__xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp) KOVRA_REQUIRES(xa->lock);
void *__xa_erase(xarray *xa, unsigned long index) KOVRA_REQUIRES(xa->lock);
void *__xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
    KOVRA_REQUIRES(xa->lock);
int __xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp) KOVRA_REQUIRES(xa->lock);
int __xa_alloc(xarray *xa, u32 *id, void *entry, xa_limit limit, gfp_t gfp) KOVRA_REQUIRES(xa->lock);
int __xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_limit limit, u32 *next, gfp_t gfp)
    KOVRA_REQUIRES(xa->lock);
void __xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark) KOVRA_REQUIRES(xa->lock);
void __xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark) KOVRA_REQUIRES(xa->lock);

static inline void *xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
    xa_lock_guard g(xa);
    return __xa_cmpxchg(xa, index, old, entry, gfp);
}
static inline int xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    xa_lock_guard g(xa);
    return __xa_insert(xa, index, entry, gfp);
}
static inline int xa_alloc(xarray *xa, u32 *id, void *entry, xa_limit limit, gfp_t gfp)
{
    xa_lock_guard g(xa);
    return __xa_alloc(xa, id, entry, limit, gfp);
}
static inline int xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_limit limit, u32 *next,
                                  gfp_t gfp)
{
    xa_lock_guard g(xa);
    return __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
}
static inline int xa_reserve(xarray *xa, unsigned long index, gfp_t gfp)
{
    xa_lock_guard g(xa);
    return xa_err(__xa_cmpxchg(xa, index, nullptr, XARRAY_ZERO_ENTRY, gfp));
}
static inline void xa_release(xarray *xa, unsigned long index)
{
    xa_cmpxchg(xa, index, XARRAY_ZERO_ENTRY, nullptr, 0);
}

// Every present (or marked) entry from start on, in index order.
#define xa_for_each_range(xa, index, entry, start, last)                                       \
    for (index = start, entry = xa_find(xa, &index, last, XA_PRESENT); entry;                    \
         entry = xa_find_after(xa, &index, last, XA_PRESENT))
#define xa_for_each_start(xa, index, entry, start) xa_for_each_range(xa, index, entry, start, ULONG_MAX)
#define xa_for_each(xa, index, entry) xa_for_each_start(xa, index, entry, 0)
#define xa_for_each_marked(xa, index, entry, filter)                                            \
    for (index = 0, entry = xa_find(xa, &index, ULONG_MAX, filter); entry;                       \
         entry = xa_find_after(xa, &index, ULONG_MAX, filter))

// ---- Cursor API --------------------------------------------------------

typedef void (*xa_update_node_t)(radix_tree_node *node);
struct list_lru;

struct xarray_cursor {
    xarray *array;
    unsigned long index;
    u8 shift;
    u8 sibs;
    u8 offset;
    u8 pad;
    radix_tree_node *node;
    radix_tree_node *spare;
    xa_update_node_t update;
    list_lru *lru;
};

#define XARRAY_CURSOR_ERROR(errno) (reinterpret_cast<radix_tree_node *>((static_cast<unsigned long>(errno) << 2) | 2))
#define XARRAY_CURSOR_BOUNDS (reinterpret_cast<radix_tree_node *>(1UL))
#define XARRAY_CURSOR_RESTART (reinterpret_cast<radix_tree_node *>(3UL))

static inline xarray_cursor XA_CURSOR_ORDER(xarray *xa, unsigned long index, unsigned int order)
{
    xarray_cursor xas{};
    xas.array = xa;
    xas.index = (index >> order) << order;
    xas.shift = static_cast<u8>(order - (order % XA_CHUNK_SHIFT));
    xas.sibs = static_cast<u8>((1U << (order % XA_CHUNK_SHIFT)) - 1);
    xas.node = XARRAY_CURSOR_RESTART;
    return xas;
}
static inline xarray_cursor XA_CURSOR(xarray *xa, unsigned long index)
{
    return XA_CURSOR_ORDER(xa, index, 0);
}

static inline int xas_error(const xarray_cursor *xas)
{
    return xa_err(xas->node);
}
static inline void xas_set_err(xarray_cursor *xas, long err)
{
    xas->node = XARRAY_CURSOR_ERROR(err);
}
static inline bool xas_invalid(const xarray_cursor *xas)
{
    return reinterpret_cast<unsigned long>(xas->node) & 3;
}
static inline bool xas_valid(const xarray_cursor *xas)
{
    return !xas_invalid(xas);
}
static inline bool xas_is_node(const xarray_cursor *xas)
{
    return xas_valid(xas) && xas->node;
}
static inline void xas_reset(xarray_cursor *xas)
{
    xas->node = XARRAY_CURSOR_RESTART;
}
static inline bool xas_retry(xarray_cursor *xas, const void *entry)
{
    if (xa_is_zero(entry))
        return true;
    if (!xa_is_retry(entry))
        return false;
    xas_reset(xas);
    return true;
}
static inline void xas_set(xarray_cursor *xas, unsigned long index)
{
    xas->index = index;
    xas->node = XARRAY_CURSOR_RESTART;
}
static inline void xas_set_order(xarray_cursor *xas, unsigned long index, unsigned int order)
{
    xas->index = order < BITS_PER_LONG ? (index >> order) << order : 0;
    xas->shift = static_cast<u8>(order - (order % XA_CHUNK_SHIFT));
    xas->sibs = static_cast<u8>((1U << (order % XA_CHUNK_SHIFT)) - 1);
    xas->node = XARRAY_CURSOR_RESTART;
}
static inline void xas_set_update(xarray_cursor *xas, xa_update_node_t update)
{
    xas->update = update;
}
static inline void xas_lock(xarray_cursor *xas) KOVRA_NO_TSA { xa_lock(xas->array); }
static inline void xas_unlock(xarray_cursor *xas) KOVRA_NO_TSA { xa_unlock(xas->array); }

void *xas_load(xarray_cursor *xas);
void *xas_store(xarray_cursor *xas, void *entry);
void xas_create_range(xarray_cursor *xas);
void *xas_find(xarray_cursor *xas, unsigned long max);
void *xas_find_marked(xarray_cursor *xas, unsigned long max, xa_mark_t mark);
void *xas_find_conflict(xarray_cursor *xas);
void *__xas_next(xarray_cursor *xas);
void *__xas_prev(xarray_cursor *xas);
void xas_pause(xarray_cursor *xas);
bool xas_get_mark(const xarray_cursor *xas, xa_mark_t mark);
void xas_set_mark(const xarray_cursor *xas, xa_mark_t mark);
void xas_clear_mark(const xarray_cursor *xas, xa_mark_t mark);
void xas_init_marks(const xarray_cursor *xas);
int xas_get_order(xarray_cursor *xas);
void xas_split_alloc(xarray_cursor *xas, void *entry, unsigned int order, gfp_t gfp);
void xas_split(xarray_cursor *xas, void *entry, unsigned int order);
bool xas_nomem(xarray_cursor *xas, gfp_t gfp);
void xas_destroy(xarray_cursor *xas);
void xa_delete_node(radix_tree_node *node, xa_update_node_t update);

// Node cache shared with the radix tree; created on first use when
// radix_tree_init has not run yet (the host tests).
struct kmem_cache;
extern kmem_cache *radix_tree_node_cachep;
kmem_cache *radix_tree_node_cache();
void radix_tree_node_rcu_free(rcu_callback *head);

// Walks the whole structure and checks counts, shifts, parent/offset links
// and that every mark on a node agrees with its children and the array's
// flags. Returns 0 or a negative number naming the first fault found; the
// caller must keep writers out.
int xa_check_invariants(const xarray *xa);
