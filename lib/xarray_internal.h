// Node helpers shared by the xarray and the radix tree, which use the same
// node record and the same root.
#pragma once

#include <kovra/printk.h>
#include <kovra/xarray.h>

// Slots and heads are published with release stores and read with acquire
// loads, so a reader that sees a node also sees its initialised contents.
static __always_inline void *node_slot(const radix_tree_node *node, unsigned int offset)
{
    return __atomic_load_n(&node->slots[offset], __ATOMIC_ACQUIRE);
}
static __always_inline void *root_head(const xarray *xa)
{
    return __atomic_load_n(&xa->head, __ATOMIC_ACQUIRE);
}
static __always_inline radix_tree_node *node_parent(const radix_tree_node *node)
{
    return __atomic_load_n(&node->parent, __ATOMIC_ACQUIRE);
}
static __always_inline unsigned int get_offset(unsigned long index, const radix_tree_node *node)
{
    return (index >> node->shift) & XA_CHUNK_MASK;
}
// Highest index reachable below an entry held in the head.
static __always_inline unsigned long max_index(const void *entry)
{
    if (!xa_is_node(entry))
        return 0;
    return (XA_CHUNK_SIZE << xa_to_node(entry)->shift) - 1;
}

// Mark bitmaps are read by lockless searches, so every access is atomic.
static __always_inline unsigned long node_marks(const radix_tree_node *node, xa_mark_t mark)
{
    return __atomic_load_n(&node->marks[mark][0], __ATOMIC_RELAXED);
}
static __always_inline bool node_get_mark(const radix_tree_node *node, unsigned int offset, xa_mark_t mark)
{
    return (node_marks(node, mark) >> offset) & 1;
}
// Returns whether the bit was already set.
static __always_inline bool node_set_mark(radix_tree_node *node, unsigned int offset, xa_mark_t mark)
{
    unsigned long bit = 1UL << offset;
    return __atomic_fetch_or(&node->marks[mark][0], bit, __ATOMIC_RELAXED) & bit;
}
// Returns whether the bit was set.
static __always_inline bool node_clear_mark(radix_tree_node *node, unsigned int offset, xa_mark_t mark)
{
    unsigned long bit = 1UL << offset;
    return __atomic_fetch_and(&node->marks[mark][0], ~bit, __ATOMIC_RELAXED) & bit;
}
static __always_inline bool node_any_mark(const radix_tree_node *node, xa_mark_t mark)
{
    return node_marks(node, mark) != 0;
}
static __always_inline void node_mark_all(radix_tree_node *node, xa_mark_t mark)
{
    __atomic_store_n(&node->marks[mark][0], ~0UL, __ATOMIC_RELAXED);
}
static __always_inline void xa_mark_set(xarray *xa, xa_mark_t mark)
{
    __atomic_fetch_or(&xa->flags, XARRAY_FLAGS_MARK(mark), __ATOMIC_RELAXED);
}
static __always_inline void xa_mark_clear(xarray *xa, xa_mark_t mark)
{
    __atomic_fetch_and(&xa->flags, ~XARRAY_FLAGS_MARK(mark), __ATOMIC_RELAXED);
}

// Returns a node that was never published to the cache at once.
void radix_tree_node_free_now(radix_tree_node *node);
// Queues a published node for freeing after a grace period.
void radix_tree_node_free_rcu(radix_tree_node *node);

// Warn the first time a call site sees the condition; evaluates to it.
#define xa_warn_once(cond, what)                                                               \
    ({                                                                                         \
        static bool warned_;                                                                   \
        bool c_ = (cond);                                                                      \
        if (unlikely(c_) && !__atomic_exchange_n(&warned_, true, __ATOMIC_RELAXED))              \
            pr_warn("%s:%d: %s\n", __FILE__, __LINE__, what);                                   \
        c_;                                                                                    \
    })
