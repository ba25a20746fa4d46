// Shared internals of the maple tree files: node references, parent words,
// capacity tables and node accessors.
#pragma once

#include <kovra/errno.h>
#include <kovra/maple_tree.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

namespace maple {

constexpr unsigned long max_index = MAPLE_MAX_INDEX;
constexpr int max_height = 31;
constexpr u8 no_offset = 31;
constexpr u8 no_gap = 15;

constexpr u8 mt_slots[] = {31, 16, 16, 10};
constexpr u8 mt_pivots[] = {0, 15, 15, 9};
constexpr u8 maple_min_slots[] = {15, 6, 6, 4};

extern kmem_cache *maple_node_cache;

#define MT_WARN_ON(cond, what)                                                          \
    ({                                                                                  \
        const bool __c = !!(cond);                                                      \
        if (unlikely(__c))                                                              \
            pr_warn("maple_tree: %s\n", what);                                         \
        __c;                                                                            \
    })

static inline u8 kind_index(maple_type t) { return static_cast<u8>(t); }
static inline u8 slots_of(maple_type t) { return mt_slots[kind_index(t)]; }
static inline u8 pivots_of(maple_type t) { return mt_pivots[kind_index(t)]; }
static inline u8 min_slots_of(maple_type t) { return maple_min_slots[kind_index(t)]; }

static inline maple_node *mte_to_node(maple_node_ref ref) { return reinterpret_cast<maple_node *>(ref & ~0xffUL); }
static inline maple_type mte_node_type(maple_node_ref ref) { return static_cast<maple_type>((ref >> 3) & 0xf); }
static inline bool ma_is_leaf(maple_type t) { return kind_index(t) < 2; }
static inline bool mte_is_leaf(maple_node_ref ref) { return (ref & 0x70) == 0; }
static inline maple_node_ref mt_mk_node(const maple_node *node, maple_type t)
{
    return reinterpret_cast<unsigned long>(node) | (static_cast<unsigned long>(t) << 3) | 4;
}

static inline bool xa_is_node(const void *root)
{
    const unsigned long v = reinterpret_cast<unsigned long>(root);
    return (v & 3) == 2 && v > 4096;
}
static inline maple_node_ref mte_safe_root(const void *root) { return reinterpret_cast<unsigned long>(root) & ~2UL; }
static inline void *mt_mk_root(maple_node_ref ref) { return reinterpret_cast<void *>(ref | 2); }

static inline bool mt_is_alloc(const maple_tree *mt) { return mt->flags & MAPLE_TRACK_GAPS; }
static inline maple_type mt_inner_type(const maple_tree *mt)
{
    return mt_is_alloc(mt) ? maple_type::inner_gap_range : maple_type::inner_range;
}
static inline void mt_set_height(maple_tree *mt, unsigned int h)
{
    WRITE_ONCE(mt->flags, (mt->flags & ~MAPLE_HEIGHT_MASK) | (h << MAPLE_HEIGHT_OFFSET));
}

// Parent words.
static inline bool ma_is_root(const maple_node *node) { return READ_ONCE(node->parent) & 1; }
static inline maple_node *ma_parent(const maple_node *node) { return reinterpret_cast<maple_node *>(node->parent & ~0xffUL); }
static inline u8 ma_parent_slot(const maple_node *node) { return (node->parent >> 3) & 0x1f; }
static inline void mte_set_parent(maple_node *child, const maple_node *parent, u8 slot)
{
    WRITE_ONCE(child->parent, reinterpret_cast<unsigned long>(parent) | (static_cast<unsigned long>(slot) << 3) | 6);
}
static inline void ma_set_root_parent(maple_node *node, const maple_tree *mt)
{
    WRITE_ONCE(node->parent, reinterpret_cast<unsigned long>(mt) | 1);
}
static inline bool ma_dead_node(const maple_node *node)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return READ_ONCE(node->parent) == reinterpret_cast<unsigned long>(node);
}
static inline void mte_set_node_dead(maple_node *node)
{
    WRITE_ONCE(node->parent, reinterpret_cast<unsigned long>(node));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Field accessors by kind.
static inline unsigned long *ma_pivots(maple_node *node, maple_type t)
{
    return t == maple_type::inner_gap_range ? node->ma64.pivot : node->mr64.pivot;
}
static inline void **ma_slots(maple_node *node, maple_type t)
{
    return t == maple_type::inner_gap_range ? node->ma64.slot : node->mr64.slot;
}
static inline unsigned long *ma_gaps(maple_node *node, maple_type t)
{
    return t == maple_type::inner_gap_range ? node->ma64.gap : nullptr;
}

// Metadata: after the gaps, or in the storage of the last slot.
static inline u8 *ma_meta(maple_node *node, maple_type t)
{
    if (t == maple_type::inner_gap_range)
        return &node->ma64.end;
    return reinterpret_cast<u8 *>(&node->mr64.slot[maple_range64_slots - 1]);
}
static inline u8 ma_meta_end(maple_node *node, maple_type t) { return READ_ONCE(ma_meta(node, t)[0]); }
static inline u8 ma_meta_gap(maple_node *node, maple_type t) { return ma_meta(node, t)[1]; }
static inline void ma_set_meta(maple_node *node, maple_type t, u8 end, u8 gap)
{
    u8 *m = ma_meta(node, t);
    m[0] = end;
    m[1] = gap;
}

static inline u8 ma_data_end(maple_node *node, maple_type t, unsigned long max)
{
    if (t == maple_type::inner_gap_range)
        return ma_meta_end(node, t);
    const unsigned long p14 = READ_ONCE(node->mr64.pivot[14]);
    if (p14)
        return p14 == max ? 14 : 15;
    return ma_meta_end(node, t);
}

// The upper limit of slot `offset` of a node ending at `max`.
static inline unsigned long ma_pivot_or_max(maple_node *node, maple_type t, u8 offset, unsigned long max)
{
    if (offset >= pivots_of(t))
        return max;
    const unsigned long p = READ_ONCE(ma_pivots(node, t)[offset]);
    return (!p && offset) ? max : p;
}

static inline void *mt_slot_load(void **slots, u8 offset)
{
    return __atomic_load_n(&slots[offset], __ATOMIC_ACQUIRE);
}

static inline bool mas_is_start(const maple_cursor *mas) { return mas->node == MAPLE_CURSOR_START; }
static inline bool mas_is_none(const maple_cursor *mas) { return mas->node == MAPLE_CURSOR_NONE; }
static inline bool mas_is_paused(const maple_cursor *mas) { return mas->node == MAPLE_CURSOR_PAUSED; }
static inline bool mas_is_ptr(const maple_cursor *mas) { return mas->node == MAPLE_CURSOR_ROOT; }
static inline bool mas_on_node(const maple_cursor *mas)
{
    return (mas->node & 7) == 4 && mas->node > 4096;
}
static inline void mas_set_err(maple_cursor *mas, long err)
{
    mas->node = (static_cast<unsigned long>(err) << 2) | 2;
}
static inline void mas_reset(maple_cursor *mas) { mas->node = MAPLE_CURSOR_START; }

static inline bool mt_is_reserved(const void *entry)
{
    const unsigned long v = reinterpret_cast<unsigned long>(entry);
    return (v & 3) == 2 && v < 4096;
}

// Trace events: no tracing infrastructure exists, so these only mark the
// places that would emit them.
static inline void trace_ma_op(const char *, const maple_cursor *) {}
static inline void trace_ma_read(const char *, const maple_cursor *) {}
static inline void trace_ma_write(const char *, const maple_cursor *, unsigned long, void *) {}

// Internal entry points shared between the files.
void *mas_start(maple_cursor *mas);
void *mtree_range_walk(maple_cursor *mas);
void *mas_state_walk(maple_cursor *mas);
void *mas_wr_store_entry(maple_cursor *mas, void *entry);
unsigned long mas_leaf_max_gap(maple_node *node, maple_type t, unsigned long min, unsigned long max);
unsigned long ma_max_gap(maple_node_ref ref, unsigned long min, unsigned long max);
void ma_set_max_gap_meta(maple_node *node, u8 end);
void mas_update_gap_from(maple_tree *mt, maple_node *node, unsigned long gap);
void mt_destroy_walk(maple_node_ref ref, u32 flags, bool free_now);
void mt_free_node_now(maple_node *node);

// A list of dead nodes, linked through word 1, freed together at the end
// of a write.
struct maple_dead_list {
    maple_node *head = nullptr;
    maple_node *tail = nullptr;
};
void mas_dead_list_add(maple_dead_list *list, maple_node *node);
void mas_dead_list_free(maple_dead_list *list, bool rcu);
// Adds every node of a detached subtree that is not dead yet.
void mt_collect_subtree(maple_node_ref ref, maple_dead_list *list);

} // namespace maple
