// Maple tree: node supply, destruction of detached subtrees, read walks and
// iteration.

#include "maple_tree_internal.h"

namespace maple {

kmem_cache *maple_node_cache;

namespace {

constexpr u8 container_refs = 30;

maple_prealloc *mas_container(const maple_cursor *mas)
{
    if (!mas->alloc || (mas->alloc & 1))
        return nullptr;
    return reinterpret_cast<maple_prealloc *>(mas->alloc);
}

unsigned int mas_alloc_req(const maple_cursor *mas)
{
    if (mas->alloc & 1)
        return static_cast<unsigned int>(mas->alloc >> 1);
    if (maple_prealloc *c = mas_container(mas))
        return c->request_count;
    return 0;
}

void mas_set_alloc_req(maple_cursor *mas, unsigned int n)
{
    if (maple_prealloc *c = mas_container(mas)) {
        c->request_count = n;
        return;
    }
    mas->alloc = n ? ((static_cast<unsigned long>(n) << 1) | 1) : 0;
}

// A node that carries a chain of dead nodes through word 3, so that word 1-2
// stay free for the grace-period record of the chain's head.
maple_node *&dead_link(maple_node *node)
{
    return *reinterpret_cast<maple_node **>(reinterpret_cast<char *>(node) + 24);
}

void mt_free_rcu(rcu_callback *head)
{
    maple_node *node = container_of(head, &maple_node::rcu);
    kmem_cache_free(maple_node_cache, node);
}

void mt_free_chain_rcu(rcu_callback *head)
{
    maple_node *node = container_of(head, &maple_node::rcu);
    while (node) {
        maple_node *next = dead_link(node);
        kmem_cache_free(maple_node_cache, node);
        node = next;
    }
}

// The end of an internal node whose limits are not at hand: a full 16-slot
// node holds a child reference in its last slot, otherwise that storage
// holds the (small) metadata.
u8 ma_internal_end(maple_node *node, maple_type t)
{
    if (t == maple_type::inner_gap_range)
        return ma_meta_end(node, t);
    if (!node->mr64.pivot[14])
        return ma_meta_end(node, t);
    return reinterpret_cast<unsigned long>(node->mr64.slot[15]) > 0xffff ? 15 : 14;
}

} // namespace

void mt_collect_subtree(maple_node_ref ref, maple_dead_list *list)
{
    maple_node *node = mte_to_node(ref);
    if (ma_dead_node(node))
        return;
    const maple_type t = mte_node_type(ref);
    const bool leaf = ma_is_leaf(t);
    const u8 end = leaf ? 0 : ma_internal_end(node, t);
    void **slots = ma_slots(node, t);
    // The children are read before the node's words are reused by the list.
    maple_node_ref children[maple_range64_slots];
    for (u8 i = 0; !leaf && i <= end; i++)
        children[i] = reinterpret_cast<maple_node_ref>(slots[i]);
    mas_dead_list_add(list, node);
    for (u8 i = 0; !leaf && i <= end; i++)
        if (children[i])
            mt_collect_subtree(children[i], list);
}

void mt_free_node_now(maple_node *node) { kmem_cache_free(maple_node_cache, node); }

void mas_dead_list_add(maple_dead_list *list, maple_node *node)
{
    // Readers may still be looking at the node: the link overwrites a word
    // they can read, so store it whole; they see the node dead and retry.
    mte_set_node_dead(node);
    WRITE_ONCE(dead_link(node), nullptr);
    if (list->tail)
        WRITE_ONCE(dead_link(list->tail), node);
    else
        list->head = node;
    list->tail = node;
}

void mas_dead_list_free(maple_dead_list *list, bool rcu)
{
    maple_node *node = list->head;
    list->head = list->tail = nullptr;
    if (!node)
        return;
    if (rcu) {
        call_rcu(&node->rcu, mt_free_chain_rcu);
        return;
    }
    while (node) {
        maple_node *next = dead_link(node);
        kmem_cache_free(maple_node_cache, node);
        node = next;
    }
}

void mt_destroy_walk(maple_node_ref ref, u32 flags, bool free_now)
{
    maple_dead_list list;
    mt_collect_subtree(ref, &list);
    mas_dead_list_free(&list, !free_now && (flags & MAPLE_USE_RCU));
}

} // namespace maple

using namespace maple;

void maple_tree_init()
{
    maple_node_cache = kmem_cache_create("maple_node", sizeof(maple_node), sizeof(maple_node), SLAB_PANIC, nullptr);
}

unsigned long mas_allocated(const maple_cursor *mas)
{
    const maple_prealloc *c = mas_container(mas);
    return c ? c->total : 0;
}

void mas_alloc_nodes(maple_cursor *mas, gfp_t gfp)
{
    unsigned int n = mas_alloc_req(mas);
    if (!n)
        return;
    mas_set_alloc_req(mas, 0);
    if (mas->flags & MAPLE_CURSOR_PREALLOC) {
        if (mas_allocated(mas))
            return;
        MT_WARN_ON(true, "allocation on a preallocated cursor");
    }
    while (n) {
        maple_prealloc *head = mas_container(mas);
        // Reference 0 of every container links to the older one.
        if (!head || head->node_count == container_refs) {
            auto *c = static_cast<maple_prealloc *>(kmem_cache_zalloc(maple_node_cache, gfp));
            if (!c)
                goto nomem;
            c->slot[0] = reinterpret_cast<maple_node *>(head);
            c->node_count = 1;
            c->total = (head ? head->total : 0) + 1;
            c->request_count = 0;
            mas->alloc = reinterpret_cast<unsigned long>(c);
            n--;
            continue;
        }
        const unsigned int want = n < static_cast<unsigned int>(container_refs - head->node_count)
                                      ? n
                                      : container_refs - head->node_count;
        void **dst = reinterpret_cast<void **>(&head->slot[head->node_count]);
        const int got = kmem_cache_alloc_bulk(maple_node_cache, gfp, want, dst);
        if (got <= 0) {
            for (unsigned int i = 0; i < want; i++)
                dst[i] = nullptr;
            goto nomem;
        }
        head->node_count += static_cast<u8>(got);
        head->total += static_cast<unsigned long>(got);
        n -= static_cast<unsigned int>(got);
    }
    return;
nomem:
    mas_set_alloc_req(mas, n);
    mas_set_err(mas, -ENOMEM);
}

void mas_node_count_gfp(maple_cursor *mas, int count, gfp_t gfp)
{
    const unsigned long held = mas_allocated(mas);
    if (held >= static_cast<unsigned long>(count))
        return;
    mas_set_alloc_req(mas, static_cast<unsigned int>(count - static_cast<int>(held)));
    mas_alloc_nodes(mas, gfp);
}

maple_node *mas_pop_node(maple_cursor *mas)
{
    maple_prealloc *head = mas_container(mas);
    if (MT_WARN_ON(!head, "no node held by the cursor"))
        return nullptr;
    maple_node *node;
    if (head->node_count > 1) {
        node = head->slot[--head->node_count];
        head->slot[head->node_count] = nullptr;
        head->total--;
    } else {
        auto *next = reinterpret_cast<maple_prealloc *>(head->slot[0]);
        const unsigned int req = head->request_count;
        if (next)
            next->total = head->total - 1;
        mas->alloc = reinterpret_cast<unsigned long>(next);
        mas_set_alloc_req(mas, req);
        node = reinterpret_cast<maple_node *>(head);
    }
    __builtin_memset(node, 0, sizeof(*node));
    return node;
}

void ma_free_rcu(maple_node *node)
{
    MT_WARN_ON(node->parent != reinterpret_cast<unsigned long>(node), "freeing a live node");
    call_rcu(&node->rcu, mt_free_rcu);
}

void mas_destroy(maple_cursor *mas)
{
    mas->flags &= static_cast<u8>(~(MAPLE_CURSOR_BULK | MAPLE_CURSOR_PREALLOC | MAPLE_CURSOR_REBALANCE));
    maple_prealloc *c = mas_container(mas);
    while (c) {
        auto *next = reinterpret_cast<maple_prealloc *>(c->slot[0]);
        if (c->node_count > 1)
            kmem_cache_free_bulk(maple_node_cache, c->node_count - 1u, reinterpret_cast<void **>(&c->slot[1]));
        kmem_cache_free(maple_node_cache, c);
        c = next;
    }
    mas->alloc = 0;
}

// ---- walks ----

namespace maple {

void *mas_start(maple_cursor *mas)
{
    mas->min = 0;
    mas->max = max_index;
    mas->depth = 0;
    for (;;) {
        void *root = rcu_dereference(mas->tree->root);
        if (xa_is_node(root)) {
            const maple_node_ref ref = mte_safe_root(root);
            if (ma_dead_node(mte_to_node(ref)))
                continue;
            mas->node = ref;
            mas->depth = 1;
            mas->offset = 0;
            return nullptr;
        }
        mas->offset = no_offset;
        if (!root) {
            mas->node = MAPLE_CURSOR_NONE;
            return nullptr;
        }
        mas->node = MAPLE_CURSOR_ROOT;
        return mas->index == 0 ? root : nullptr;
    }
}

void *mtree_range_walk(maple_cursor *mas)
{
    maple_node_ref ref = mas->node;
    unsigned long min = mas->min, max = mas->max;
    const unsigned long index = mas->index;
    for (;;) {
        maple_node *node = mte_to_node(ref);
        const maple_type t = mte_node_type(ref);
        const unsigned long *pivots = ma_pivots(node, t);
        const u8 end = ma_data_end(node, t, max);
        if (ma_dead_node(node))
            goto dead;
        u8 offset = 0;
        while (offset < end && READ_ONCE(pivots[offset]) < index)
            offset++;
        {
            const unsigned long upper = ma_pivot_or_max(node, t, offset, max);
            const unsigned long lower = offset ? READ_ONCE(pivots[offset - 1]) + 1 : min;
            void *entry = mt_slot_load(ma_slots(node, t), offset);
            if (ma_dead_node(node))
                goto dead;
            if (ma_is_leaf(t)) {
                mas->index = lower;
                mas->last = upper;
                mas->node = ref;
                mas->min = min;
                mas->max = max;
                mas->offset = offset;
                return entry;
            }
            ref = reinterpret_cast<maple_node_ref>(entry);
            min = lower;
            max = upper;
            mas->depth++;
        }
    }
dead:
    mas_reset(mas);
    return nullptr;
}

void *mas_state_walk(maple_cursor *mas)
{
    void *entry = mas_start(mas);
    if (mas_is_none(mas) || mas_is_ptr(mas))
        return entry;
    return mtree_range_walk(mas);
}

} // namespace maple

namespace {

// Walks to the cursor's index, restarting while a dead node is met.
void *mas_walk_retry(maple_cursor *mas)
{
    void *entry;
    do {
        mas_reset(mas);
        entry = mas_state_walk(mas);
    } while (mas_is_start(mas));
    return entry;
}

// Steps to the next slot of the leaf the cursor stands on, when the cursor
// still describes that leaf; false means the caller walks from the root.
bool mas_leaf_step(maple_cursor *mas, bool forward, void **entry)
{
    if (!mas_on_node(mas) || !mte_is_leaf(mas->node))
        return false;
    maple_node *node = mte_to_node(mas->node);
    const maple_type t = mte_node_type(mas->node);
    const u8 end = ma_data_end(node, t, mas->max);
    u8 offset = mas->offset;
    if (forward ? offset >= end : offset == 0)
        return false;
    offset = forward ? offset + 1 : offset - 1;
    const unsigned long *pivots = ma_pivots(node, t);
    const unsigned long lower = offset ? READ_ONCE(pivots[offset - 1]) + 1 : mas->min;
    const unsigned long upper = ma_pivot_or_max(node, t, offset, mas->max);
    void *e = mt_slot_load(ma_slots(node, t), offset);
    if (ma_dead_node(node))
        return false;
    if (forward ? lower != mas->last + 1 : upper + 1 != mas->index)
        return false;
    mas->offset = offset;
    mas->index = lower;
    mas->last = upper;
    *entry = e;
    return true;
}

} // namespace

void *mas_walk(maple_cursor *mas)
{
    if (mas_is_none(mas) || mas_is_paused(mas) || mas_is_err(mas) || mas_is_ptr(mas) || mas_on_node(mas))
        mas_reset(mas);
    void *entry = mas_walk_retry(mas);
    if (mas_is_none(mas)) {
        mas->index = 0;
        mas->last = max_index;
    } else if (mas_is_ptr(mas)) {
        if (mas->index == 0) {
            mas->last = 0;
        } else {
            mas->index = 1;
            mas->last = max_index;
        }
    }
    return entry;
}

void *mtree_load(maple_tree *mt, unsigned long index)
{
    MA_STATE(mas, mt, index, index);
    rcu_read_guard g;
    void *entry = mas_walk(&mas);
    trace_ma_read("mtree_load", &mas);
    return entry == MAPLE_ZERO_ENTRY ? nullptr : entry;
}

void *mas_next_entry(maple_cursor *mas, unsigned long limit)
{
    if (mas->index > limit) {
        mas->index = mas->last = limit;
        mas_pause(mas);
        return nullptr;
    }
    while (mas->last != max_index && mas->last < limit) {
        void *entry;
        if (!mas_leaf_step(mas, true, &entry)) {
            const unsigned long next = mas->last + 1;
            mas->index = mas->last = next;
            entry = mas_walk(mas);
            if (mas_is_none(mas) || (mas_is_ptr(mas) && next))
                break;
        }
        if (mas->index > limit)
            break;
        if (entry)
            return entry;
    }
    mas->index = mas->last = limit;
    return nullptr;
}

void *mas_prev_entry(maple_cursor *mas, unsigned long min)
{
    if (mas->index < min) {
        mas->index = mas->last = min;
        mas->node = MAPLE_CURSOR_NONE;
        return nullptr;
    }
    while (mas->index != 0 && mas->index > min) {
        void *entry;
        if (!mas_leaf_step(mas, false, &entry)) {
            const unsigned long prev = mas->index - 1;
            mas->index = mas->last = prev;
            entry = mas_walk(mas);
            if (mas_is_none(mas))
                break;
            if (mas_is_ptr(mas) && prev) {
                mas->index = mas->last = 0;
                entry = mas_walk(mas);
            }
        }
        if (mas->last < min)
            break;
        if (entry)
            return entry;
    }
    mas->index = mas->last = min;
    return nullptr;
}

void mas_pause(maple_cursor *mas) { mas->node = MAPLE_CURSOR_PAUSED; }

void *mas_find(maple_cursor *mas, unsigned long max)
{
    if (mas_is_paused(mas)) {
        if (mas->last == max_index) {
            mas->node = MAPLE_CURSOR_NONE;
            return nullptr;
        }
        mas->index = mas->last = mas->last + 1;
        mas_reset(mas);
    }
    if (mas_is_none(mas))
        mas_reset(mas);
    if (mas_is_start(mas)) {
        if (mas->index > max)
            return nullptr;
        const unsigned long index = mas->index;
        void *entry = mas_walk_retry(mas);
        if (entry)
            return entry;
        if (mas_is_none(mas) || mas_is_ptr(mas)) {
            mas->index = mas->last = index;
            return nullptr;
        }
    }
    return mas_next_entry(mas, max);
}

void *mas_find_rev(maple_cursor *mas, unsigned long min)
{
    if (mas_is_paused(mas)) {
        if (mas->index == 0) {
            mas->node = MAPLE_CURSOR_NONE;
            return nullptr;
        }
        mas->index = mas->last = mas->index - 1;
        mas_reset(mas);
    }
    if (mas_is_none(mas))
        mas_reset(mas);
    if (mas_is_start(mas)) {
        if (mas->index < min)
            return nullptr;
        const unsigned long index = mas->index;
        void *entry = mas_walk_retry(mas);
        if (entry)
            return entry;
        if (mas_is_none(mas) || mas_is_ptr(mas)) {
            mas->index = mas->last = index;
            return nullptr;
        }
    }
    return mas_prev_entry(mas, min);
}

void *mas_next(maple_cursor *mas, unsigned long max)
{
    if (!mas_on_node(mas)) {
        const unsigned long index = mas->index;
        mas_walk(mas);
        if (mas_is_ptr(mas)) {
            if (index == 0) {
                mas->index = 1;
                mas->last = max_index;
            }
            return nullptr;
        }
    }
    if (mas->last == max_index)
        return nullptr;
    return mas_next_entry(mas, max);
}

void *mas_prev(maple_cursor *mas, unsigned long min)
{
    if (mas->index == 0) {
        mas->last = 0;
        mas->node = MAPLE_CURSOR_NONE;
        return nullptr;
    }
    if (mas_is_ptr(mas))
        return nullptr;
    if (!mas_on_node(mas)) {
        void *entry = mas_walk(mas);
        if (mas_is_ptr(mas)) {
            mas->index = mas->last = 0;
            return mas->index >= min ? mas_walk(mas) : nullptr;
        }
        (void)entry;
        if (mas->index == 0)
            return nullptr;
    }
    return mas_prev_entry(mas, min);
}

void *mt_next(maple_tree *mt, unsigned long index, unsigned long max)
{
    MA_STATE(mas, mt, index, index);
    rcu_read_guard g;
    return mas_next(&mas, max);
}

void *mt_prev(maple_tree *mt, unsigned long index, unsigned long min)
{
    MA_STATE(mas, mt, index, index);
    rcu_read_guard g;
    return mas_prev(&mas, min);
}

void *mt_find(maple_tree *mt, unsigned long *index, unsigned long max)
{
    if (*index > max)
        return nullptr;
    MA_STATE(mas, mt, *index, *index);
    rcu_read_guard g;
    void *entry = mas_walk_retry(&mas);
    if (entry == MAPLE_ZERO_ENTRY)
        entry = nullptr;
    if (!entry && mas_on_node(&mas)) {
        while (mas.last < max) {
            entry = mas_next_entry(&mas, max);
            if (!entry || entry != MAPLE_ZERO_ENTRY)
                break;
            entry = nullptr;
        }
    }
    trace_ma_read("mt_find", &mas);
    if (entry)
        *index = mas.last + 1;
    return entry;
}

void *mt_find_after(maple_tree *mt, unsigned long *index, unsigned long max)
{
    if (!*index)
        return nullptr;
    return mt_find(mt, index, max);
}
