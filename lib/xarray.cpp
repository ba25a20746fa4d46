// The xarray: cursor walks, stores, marks and searches over 64-slot nodes.
// Writers hold the array lock; readers run under RCU and restart whenever
// they meet a retry entry left in a node that is being freed.

#include <kovra/kernel.h>
#include <kovra/slab.h>
#include <kovra/xarray.h>

#include "xarray_internal.h"

namespace {

constexpr xa_mark_t marks_all[] = {XA_MARK_0, XA_MARK_1, XA_MARK_2};

bool xas_top(const radix_tree_node *node)
{
    return reinterpret_cast<unsigned long>(node) <= reinterpret_cast<unsigned long>(XARRAY_CURSOR_RESTART);
}
bool xas_not_node(const radix_tree_node *node)
{
    return (reinterpret_cast<unsigned long>(node) & 3) || !node;
}
bool xas_frozen(const radix_tree_node *node)
{
    return reinterpret_cast<unsigned long>(node) & 2;
}

void *set_bounds(xarray_cursor *xas)
{
    xas->node = XARRAY_CURSOR_BOUNDS;
    return nullptr;
}

void xas_update(xarray_cursor *xas, radix_tree_node *node)
{
    if (xas->update)
        xas->update(node);
}

void *xa_zero_to_null(void *entry)
{
    return xa_is_zero(entry) ? nullptr : entry;
}

void *xas_result(const xarray_cursor *xas, void *curr)
{
    if (xas_error(xas))
        return xas->node;
    return curr;
}

unsigned long xas_size(const xarray_cursor *xas)
{
    return (xas->sibs + 1UL) << xas->shift;
}

// The highest index the store will touch; a multi-index range starting at 0
// never fits in the head, so it reports one more (unless that would wrap:
// the whole index space already needs the tallest tree).
unsigned long xas_max(const xarray_cursor *xas)
{
    unsigned long max = xas->index;
    if (xas->shift || xas->sibs) {
        unsigned long mask = xas_size(xas) - 1;
        max |= mask;
        if (mask == max && max != ULONG_MAX)
            max++;
    }
    return max;
}

void xas_set_offset(xarray_cursor *xas)
{
    xas->offset = static_cast<u8>(get_offset(xas->index, xas->node));
}

void xas_move_index(xarray_cursor *xas, unsigned long offset)
{
    unsigned int shift = xas->node->shift;
    xas->index &= ~XA_CHUNK_MASK << shift;
    xas->index += offset << shift;
}

void xas_next_offset(xarray_cursor *xas)
{
    xas->offset++;
    xas_move_index(xas, xas->offset);
}

void *xas_reload(xarray_cursor *xas)
{
    radix_tree_node *node = xas->node;
    if (!node)
        return root_head(xas->array);
    unsigned int offset = get_offset(xas->index, node);
    void *entry = node_slot(node, offset);
    if (!xa_is_sibling(entry))
        return entry;
    return node_slot(node, static_cast<unsigned int>(xa_to_sibling(entry)));
}

void *xas_start(xarray_cursor *xas)
{
    if (xas_valid(xas))
        return xas_reload(xas);
    if (xas_error(xas))
        return nullptr;

    void *entry = root_head(xas->array);
    if (!xa_is_node(entry)) {
        if (xas->index)
            return set_bounds(xas);
    } else if ((xas->index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
        return set_bounds(xas);
    }
    xas->node = nullptr;
    return entry;
}

void *xas_descend(xarray_cursor *xas, radix_tree_node *node)
{
    unsigned int offset = get_offset(xas->index, node);
    void *entry = node_slot(node, offset);

    xas->node = node;
    while (xa_is_sibling(entry)) {
        offset = static_cast<unsigned int>(xa_to_sibling(entry));
        entry = node_slot(node, offset);
        // A node where a multi-index entry was is a tree being reshaped.
        if (node->shift && xa_is_node(entry))
            entry = XARRAY_RETRY_ENTRY;
    }
    xas->offset = static_cast<u8>(offset);
    return entry;
}

radix_tree_node *xas_alloc(xarray_cursor *xas, unsigned int shift)
{
    radix_tree_node *parent = xas->node;
    radix_tree_node *node = xas->spare;

    if (node) {
        xas->spare = node->parent;
    } else {
        gfp_t gfp = GFP_NOWAIT | __GFP_NOWARN;
        if (xas->array->flags & XARRAY_ACCOUNT)
            gfp |= __GFP_ACCOUNT;
        node = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cache(), gfp));
        if (!node) {
            xas_set_err(xas, -ENOMEM);
            return nullptr;
        }
    }

    if (parent) {
        node->offset = xas->offset;
        parent->count++;
        xas_update(xas, parent);
    }
    node->shift = static_cast<u8>(shift);
    node->count = 0;
    node->nr_values = 0;
    node->parent = parent;
    node->array = xas->array;
    return node;
}

void xas_squash_marks(const xarray_cursor *xas)
{
    unsigned int limit = xas->offset + xas->sibs;
    unsigned long range = (limit == XA_CHUNK_MASK ? ~0UL : (1UL << (limit + 1)) - 1) &
                          ~((1UL << (xas->offset + 1)) - 1);
    for (xa_mark_t mark : marks_all) {
        if (!(node_marks(xas->node, mark) & range))
            continue;
        __atomic_fetch_and(&xas->node->marks[mark][0], ~range, __ATOMIC_RELAXED);
        node_set_mark(xas->node, xas->offset, mark);
    }
}

// Detached subtree: readers still inside see retry entries and restart.
void xas_free_nodes(xarray_cursor *xas, radix_tree_node *top)
{
    unsigned int offset = 0;
    radix_tree_node *node = top;

    for (;;) {
        void *entry = node->slots[offset];
        if (node->shift && xa_is_node(entry)) {
            node = xa_to_node(entry);
            offset = 0;
            continue;
        }
        if (entry)
            __atomic_store_n(&node->slots[offset], XARRAY_RETRY_ENTRY, __ATOMIC_RELEASE);
        offset++;
        while (offset == XA_CHUNK_SIZE) {
            radix_tree_node *parent = node->parent;
            offset = node->offset + 1;
            node->count = 0;
            node->nr_values = 0;
            xas_update(xas, node);
            radix_tree_node_free_rcu(node);
            if (node == top)
                return;
            node = parent;
        }
    }
}

void xas_shrink(xarray_cursor *xas)
{
    xarray *xa = xas->array;
    radix_tree_node *node = xas->node;

    for (;;) {
        if (node->count != 1)
            break;
        void *entry = node->slots[0];
        if (!entry)
            break;
        if (!xa_is_node(entry) && node->shift)
            break;
        if (xa_is_zero(entry) && xa_zero_busy(xa))
            entry = nullptr;
        xas->node = XARRAY_CURSOR_BOUNDS;

        rcu_assign_pointer(xa->head, entry);
        if (xa_track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
            xa_mark_clear(xa, XA_FREE_MARK);

        node->count = 0;
        node->nr_values = 0;
        if (!xa_is_node(entry))
            __atomic_store_n(&node->slots[0], XARRAY_RETRY_ENTRY, __ATOMIC_RELEASE);
        xas_update(xas, node);
        radix_tree_node_free_rcu(node);
        if (!xa_is_node(entry))
            break;
        node = xa_to_node(entry);
        __atomic_store_n(&node->parent, static_cast<radix_tree_node *>(nullptr), __ATOMIC_RELEASE);
    }
}

void xas_delete_node(xarray_cursor *xas)
{
    radix_tree_node *node = xas->node;

    for (;;) {
        if (node->count)
            break;
        radix_tree_node *parent = node->parent;
        xas->node = parent;
        xas->offset = node->offset;
        radix_tree_node_free_rcu(node);

        if (!parent) {
            rcu_assign_pointer(xas->array->head, nullptr);
            xas->node = XARRAY_CURSOR_BOUNDS;
            return;
        }
        rcu_assign_pointer(parent->slots[xas->offset], nullptr);
        parent->count--;
        node = parent;
        xas_update(xas, node);
    }
    if (!node->parent)
        xas_shrink(xas);
}

// Adds top levels until the head reaches the highest index the store needs;
// returns the shift of the level below the head (or -ENOMEM).
int xas_expand(xarray_cursor *xas, void *head)
{
    xarray *xa = xas->array;
    radix_tree_node *node = nullptr;
    unsigned int shift = 0;
    unsigned long max = xas_max(xas);

    if (!head) {
        if (max == 0)
            return 0;
        while ((max >> shift) >= XA_CHUNK_SIZE)
            shift += XA_CHUNK_SHIFT;
        return static_cast<int>(shift + XA_CHUNK_SHIFT);
    } else if (xa_is_node(head)) {
        node = xa_to_node(head);
        shift = node->shift + XA_CHUNK_SHIFT;
    }
    xas->node = nullptr;

    while (max > max_index(head)) {
        node = xas_alloc(xas, shift);
        if (!node)
            return -ENOMEM;

        node->count = 1;
        if (xa_is_value(head))
            node->nr_values = 1;
        node->slots[0] = head;

        for (xa_mark_t mark : marks_all) {
            if (xa_track_free(xa) && mark == XA_FREE_MARK) {
                node_mark_all(node, XA_FREE_MARK);
                if (!xa_marked(xa, XA_FREE_MARK)) {
                    node_clear_mark(node, 0, XA_FREE_MARK);
                    xa_mark_set(xa, XA_FREE_MARK);
                }
            } else if (xa_marked(xa, mark)) {
                node_set_mark(node, 0, mark);
            }
        }

        if (xa_is_node(head)) {
            xa_to_node(head)->offset = 0;
            __atomic_store_n(&xa_to_node(head)->parent, node, __ATOMIC_RELEASE);
        }
        head = xa_mk_node(node);
        rcu_assign_pointer(xa->head, head);
        xas_update(xas, node);
        shift += XA_CHUNK_SHIFT;
    }

    xas->node = node;
    return static_cast<int>(shift);
}

// Creates the path to the cursor's index and returns the entry there (NULL
// with an error in the cursor when a node could not be allocated).
void *xas_create(xarray_cursor *xas, bool allow_root)
{
    xarray *xa = xas->array;
    void *entry;
    void **slot;
    radix_tree_node *node = xas->node;
    int shift;
    unsigned int order = xas->shift;

    if (xas_top(node)) {
        entry = xa->head;
        xas->node = nullptr;
        if (!entry && xa_zero_busy(xa))
            entry = XARRAY_ZERO_ENTRY;
        shift = xas_expand(xas, entry);
        if (shift < 0)
            return nullptr;
        if (!shift && !allow_root)
            shift = XA_CHUNK_SHIFT;
        entry = xa->head;
        slot = &xa->head;
    } else if (xas_error(xas)) {
        return nullptr;
    } else if (node) {
        unsigned int offset = xas->offset;
        shift = node->shift;
        entry = node->slots[offset];
        slot = &node->slots[offset];
    } else {
        shift = 0;
        entry = xa->head;
        slot = &xa->head;
    }

    radix_tree_node *last = xas->node;
    while (shift > static_cast<int>(order)) {
        shift -= XA_CHUNK_SHIFT;
        if (!entry) {
            node = xas_alloc(xas, static_cast<unsigned int>(shift));
            if (!node) {
                // Nodes made on the way down would stay empty for good.
                if (last && !last->count) {
                    xas->node = last;
                    xas_delete_node(xas);
                    xas_set_err(xas, -ENOMEM);
                }
                break;
            }
            if (xa_track_free(xa))
                node_mark_all(node, XA_FREE_MARK);
            rcu_assign_pointer(*slot, xa_mk_node(node));
        } else if (xa_is_node(entry)) {
            node = xa_to_node(entry);
        } else {
            break;
        }
        entry = xas_descend(xas, node);
        slot = &node->slots[xas->offset];
        last = node;
    }
    return entry;
}

void update_node(xarray_cursor *xas, radix_tree_node *node, int count, int values)
{
    if (!node || (!count && !values))
        return;
    node->count = static_cast<u8>(node->count + count);
    node->nr_values = static_cast<u8>(node->nr_values + values);
    xas_update(xas, node);
    if (count < 0)
        xas_delete_node(xas);
}

unsigned int xas_find_chunk(const xarray_cursor *xas, bool advance, xa_mark_t mark)
{
    unsigned int offset = xas->offset + (advance ? 1 : 0);
    if (offset < XA_CHUNK_SIZE) {
        unsigned long data = node_marks(xas->node, mark) & (~0UL << offset);
        if (data)
            return static_cast<unsigned int>(__builtin_ctzl(data));
    }
    return XA_CHUNK_SIZE;
}

// True when the cursor stands inside a multi-index entry past its first index.
bool xas_sibling(const xarray_cursor *xas)
{
    const radix_tree_node *node = xas->node;
    if (!node)
        return false;
    unsigned long mask = (XA_CHUNK_SIZE << node->shift) - 1;
    return (xas->index & mask) > (static_cast<unsigned long>(xas->offset) << node->shift);
}

// The lock variant the array's users take it with.
void xa_relock(xarray *xa, unsigned int type) KOVRA_NO_TSA
{
    if (type == XARRAY_LOCK_IRQ)
        xa_lock_irq(xa);
    else if (type == XARRAY_LOCK_BH)
        xa_lock_bh(xa);
    else
        xa_lock(xa);
}
void xa_drop_lock(xarray *xa, unsigned int type) KOVRA_NO_TSA
{
    if (type == XARRAY_LOCK_IRQ)
        xa_unlock_irq(xa);
    else if (type == XARRAY_LOCK_BH)
        xa_unlock_bh(xa);
    else
        xa_unlock(xa);
}

// The allocation step of the array operations, which run under the lock.
bool __xas_nomem(xarray_cursor *xas, gfp_t gfp) KOVRA_NO_TSA
{
    unsigned int lock_type = xas->array->flags & (XARRAY_LOCK_IRQ | XARRAY_LOCK_BH);

    if (xas->node != XARRAY_CURSOR_ERROR(-ENOMEM)) {
        xas_destroy(xas);
        return false;
    }
    if (xas->array->flags & XARRAY_ACCOUNT)
        gfp |= __GFP_ACCOUNT;
    if (gfpflags_allow_blocking(gfp)) {
        xa_drop_lock(xas->array, lock_type);
        xas->spare = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cache(), gfp));
        xa_relock(xas->array, lock_type);
    } else {
        xas->spare = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cache(), gfp));
    }
    if (!xas->spare)
        return false;
    xas->spare->parent = nullptr;
    xas->node = XARRAY_CURSOR_RESTART;
    return true;
}

void xas_set_range(xarray_cursor *xas, unsigned long first, unsigned long last)
{
    unsigned int shift = 0;
    unsigned long sibs = last - first;
    unsigned int offset = XA_CHUNK_MASK;

    xas_set(xas, first);
    while ((first & XA_CHUNK_MASK) == 0) {
        if (sibs < XA_CHUNK_MASK)
            break;
        if (sibs == XA_CHUNK_MASK && offset < XA_CHUNK_MASK)
            break;
        shift += XA_CHUNK_SHIFT;
        if (offset == XA_CHUNK_MASK)
            offset = sibs & XA_CHUNK_MASK;
        sibs >>= XA_CHUNK_SHIFT;
        first >>= XA_CHUNK_SHIFT;
    }

    offset = first & XA_CHUNK_MASK;
    if (offset + sibs > XA_CHUNK_MASK)
        sibs = XA_CHUNK_MASK - offset;
    if ((((first + sibs + 1) << shift) - 1) > last)
        sibs -= 1;

    xas->shift = static_cast<u8>(shift);
    xas->sibs = static_cast<u8>(sibs);
}

unsigned int node_get_marks(const radix_tree_node *node, unsigned int offset)
{
    unsigned int marks = 0;
    for (xa_mark_t mark : marks_all)
        if (node_get_mark(node, offset, mark))
            marks |= 1U << mark;
    return marks;
}

// Marks of a split entry go to the canonical slot and to the first slot of
// every group in the new child; sibling slots never carry marks.
void node_set_marks(radix_tree_node *node, unsigned int offset, radix_tree_node *child,
                    unsigned int sibs, unsigned int marks)
{
    for (xa_mark_t mark : marks_all) {
        if (!(marks & (1U << mark)))
            continue;
        node_set_mark(node, offset, mark);
        if (child)
            for (unsigned int i = 0; i < XA_CHUNK_SIZE; i += sibs + 1)
                node_set_mark(child, i, mark);
    }
}

} // namespace

// ---- Cursor operations -------------------------------------------------

void *xas_load(xarray_cursor *xas)
{
    void *entry = xas_start(xas);

    while (xa_is_node(entry)) {
        radix_tree_node *node = xa_to_node(entry);
        if (xas->shift > node->shift)
            break;
        entry = xas_descend(xas, node);
        if (node->shift == 0)
            break;
    }
    return entry;
}

void *xas_store(xarray_cursor *xas, void *entry)
{
    void **slot = &xas->array->head;
    int count = 0;
    int values = 0;
    bool value = xa_is_value(entry);
    void *first;

    if (entry) {
        bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);
        first = xas_create(xas, allow_root);
    } else {
        first = xas_load(xas);
    }

    if (xas_invalid(xas))
        return first;
    radix_tree_node *node = xas->node;
    if (node && xas->shift < node->shift)
        xas->sibs = 0;
    if (first == entry && !xas->sibs)
        return first;

    void *next = first;
    unsigned int offset = xas->offset;
    unsigned int max = xas->offset + xas->sibs;
    if (node) {
        slot = &node->slots[offset];
        if (xas->sibs)
            xas_squash_marks(xas);
    }
    if (!entry)
        xas_init_marks(xas);

    for (;;) {
        // Marks are already cleared above, so a marked search never stops
        // at this slot once it reads NULL.
        rcu_assign_pointer(*slot, entry);
        if (xa_is_node(next) && (!node || node->shift))
            xas_free_nodes(xas, xa_to_node(next));
        if (!node)
            break;
        count += !next - !entry;
        values += !xa_is_value(first) - !value;
        if (entry) {
            if (offset == max)
                break;
            if (!xa_is_sibling(entry))
                entry = xa_mk_sibling(xas->offset);
        } else {
            if (offset == XA_CHUNK_MASK)
                break;
        }
        next = node->slots[++offset];
        if (!xa_is_sibling(next)) {
            if (!entry && offset > max)
                break;
            first = next;
        }
        slot++;
    }

    update_node(xas, node, count, values);
    return first;
}

void xas_create_range(xarray_cursor *xas)
{
    unsigned long index = xas->index;
    unsigned char shift = xas->shift;
    unsigned char sibs = xas->sibs;

    xas->index |= ((sibs + 1UL) << shift) - 1;
    if (xas_is_node(xas) && xas->node->shift == xas->shift)
        xas->offset |= sibs;
    xas->shift = 0;
    xas->sibs = 0;

    for (;;) {
        xas_create(xas, true);
        if (xas_error(xas)) {
            xas->shift = shift;
            xas->sibs = sibs;
            xas->index = index;
            return;
        }
        if (xas->index <= (index | XA_CHUNK_MASK))
            break;
        xas->index -= XA_CHUNK_SIZE;

        for (;;) {
            radix_tree_node *node = xas->node;
            if (node->shift >= shift)
                break;
            xas->node = node->parent;
            xas->offset = static_cast<u8>(node->offset - 1);
            if (node->offset != 0)
                break;
        }
    }

    xas->index = index;
    if (xas->node)
        xas_set_offset(xas);
}

bool xas_get_mark(const xarray_cursor *xas, xa_mark_t mark)
{
    if (xas_invalid(xas))
        return false;
    if (!xas->node)
        return xa_marked(xas->array, mark);
    return node_get_mark(xas->node, xas->offset, mark);
}

void xas_set_mark(const xarray_cursor *xas, xa_mark_t mark)
{
    radix_tree_node *node = xas->node;
    unsigned int offset = xas->offset;

    if (xas_invalid(xas))
        return;
    while (node) {
        if (node_set_mark(node, offset, mark))
            return;
        offset = node->offset;
        node = node->parent;
    }
    if (!xa_marked(xas->array, mark))
        xa_mark_set(xas->array, mark);
}

void xas_clear_mark(const xarray_cursor *xas, xa_mark_t mark)
{
    radix_tree_node *node = xas->node;
    unsigned int offset = xas->offset;

    if (xas_invalid(xas))
        return;
    while (node) {
        if (!node_clear_mark(node, offset, mark))
            return;
        if (node_any_mark(node, mark))
            return;
        offset = node->offset;
        node = node->parent;
    }
    if (xa_marked(xas->array, mark))
        xa_mark_clear(xas->array, mark);
}

void xas_init_marks(const xarray_cursor *xas)
{
    for (xa_mark_t mark : marks_all) {
        if (xa_track_free(xas->array) && mark == XA_FREE_MARK)
            xas_set_mark(xas, mark);
        else
            xas_clear_mark(xas, mark);
    }
}

void xas_pause(xarray_cursor *xas)
{
    radix_tree_node *node = xas->node;

    if (xas_invalid(xas))
        return;
    xas->node = XARRAY_CURSOR_RESTART;
    if (node) {
        unsigned long offset = xas->offset;
        while (++offset < XA_CHUNK_SIZE)
            if (!xa_is_sibling(node_slot(node, static_cast<unsigned int>(offset))))
                break;
        xas->index &= ~0UL << node->shift;
        xas->index += (offset - xas->offset) << node->shift;
        if (xas->index == 0)
            xas->node = XARRAY_CURSOR_BOUNDS;
    } else {
        xas->index++;
    }
}

void *__xas_prev(xarray_cursor *xas)
{
    if (!xas_frozen(xas->node))
        xas->index--;
    if (!xas->node)
        return set_bounds(xas);
    if (xas_not_node(xas->node))
        return xas_load(xas);

    if (xas->offset != get_offset(xas->index, xas->node))
        xas->offset--;
    while (xas->offset == 255) {
        xas->offset = static_cast<u8>(xas->node->offset - 1);
        xas->node = node_parent(xas->node);
        if (!xas->node)
            return set_bounds(xas);
    }
    for (;;) {
        void *entry = node_slot(xas->node, xas->offset);
        if (!xa_is_node(entry))
            return entry;
        xas->node = xa_to_node(entry);
        xas_set_offset(xas);
    }
}

void *__xas_next(xarray_cursor *xas)
{
    if (!xas_frozen(xas->node))
        xas->index++;
    if (!xas->node)
        return set_bounds(xas);
    if (xas_not_node(xas->node))
        return xas_load(xas);

    if (xas->offset != get_offset(xas->index, xas->node))
        xas->offset++;
    while (xas->offset == XA_CHUNK_SIZE) {
        xas->offset = static_cast<u8>(xas->node->offset + 1);
        xas->node = node_parent(xas->node);
        if (!xas->node)
            return set_bounds(xas);
    }
    for (;;) {
        void *entry = node_slot(xas->node, xas->offset);
        if (!xa_is_node(entry))
            return entry;
        xas->node = xa_to_node(entry);
        xas_set_offset(xas);
    }
}

void *xas_find(xarray_cursor *xas, unsigned long max)
{
    if (xas_error(xas) || xas->node == XARRAY_CURSOR_BOUNDS)
        return nullptr;
    if (xas->index > max)
        return set_bounds(xas);

    if (!xas->node) {
        xas->index = 1;
        return set_bounds(xas);
    } else if (xas->node == XARRAY_CURSOR_RESTART) {
        void *entry = xas_load(xas);
        if (entry || xas_not_node(xas->node))
            return entry;
    } else if (!xas->node->shift && xas->offset != (xas->index & XA_CHUNK_MASK)) {
        xas->offset = static_cast<u8>(((xas->index - 1) & XA_CHUNK_MASK) + 1);
    }

    xas_next_offset(xas);
    while (xas->node && xas->index <= max) {
        if (unlikely(xas->offset == XA_CHUNK_SIZE)) {
            xas->offset = static_cast<u8>(xas->node->offset + 1);
            xas->node = node_parent(xas->node);
            continue;
        }
        void *entry = node_slot(xas->node, xas->offset);
        if (xa_is_node(entry)) {
            xas->node = xa_to_node(entry);
            xas->offset = 0;
            continue;
        }
        if (entry && !xa_is_sibling(entry))
            return entry;
        xas_next_offset(xas);
    }

    if (!xas->node)
        xas->node = XARRAY_CURSOR_BOUNDS;
    return nullptr;
}

void *xas_find_marked(xarray_cursor *xas, unsigned long max, xa_mark_t mark)
{
    bool advance = true;
    void *entry;

    if (xas_error(xas))
        return nullptr;
    if (xas->index > max)
        goto max;

    if (!xas->node) {
        xas->index = 1;
        goto out;
    } else if (xas_top(xas->node)) {
        advance = false;
        entry = root_head(xas->array);
        xas->node = nullptr;
        if (xas->index > max_index(entry))
            goto out;
        if (!xa_is_node(entry)) {
            if (xa_marked(xas->array, mark))
                return entry;
            xas->index = 1;
            goto out;
        }
        xas->node = xa_to_node(entry);
        xas->offset = static_cast<u8>(xas->index >> xas->node->shift);
    }

    while (xas->index <= max) {
        if (unlikely(xas->offset == XA_CHUNK_SIZE)) {
            xas->offset = static_cast<u8>(xas->node->offset + 1);
            xas->node = node_parent(xas->node);
            if (!xas->node)
                break;
            advance = false;
            continue;
        }

        if (!advance) {
            entry = node_slot(xas->node, xas->offset);
            if (xa_is_sibling(entry)) {
                xas->offset = static_cast<u8>(xa_to_sibling(entry));
                xas_move_index(xas, xas->offset);
            }
        }

        unsigned int offset = xas_find_chunk(xas, advance, mark);
        if (offset > xas->offset) {
            advance = false;
            xas_move_index(xas, offset);
            // The index wraps to 0 past the last slot of the top node.
            if ((xas->index - 1) >= max)
                goto max;
            xas->offset = static_cast<u8>(offset);
            if (offset == XA_CHUNK_SIZE)
                continue;
        }

        entry = node_slot(xas->node, xas->offset);
        if (!entry && !(xa_track_free(xas->array) && mark == XA_FREE_MARK)) {
            // A writer is clearing this slot; its mark is going too.
            advance = true;
            continue;
        }
        if (xa_is_sibling(entry)) {
            advance = true;
            continue;
        }
        if (!xa_is_node(entry))
            return entry;
        xas->node = xa_to_node(entry);
        xas_set_offset(xas);
        advance = false;
    }

out:
    if (xas->index > max)
        goto max;
    return set_bounds(xas);
max:
    xas->node = XARRAY_CURSOR_RESTART;
    return nullptr;
}

void *xas_find_conflict(xarray_cursor *xas)
{
    void *curr;

    if (xas_error(xas))
        return nullptr;
    if (!xas->node)
        return nullptr;

    if (xas_top(xas->node)) {
        curr = xas_start(xas);
        if (!curr)
            return nullptr;
        while (xa_is_node(curr))
            curr = xas_descend(xas, xa_to_node(curr));
        if (curr)
            return curr;
    }

    if (xas->node->shift > xas->shift)
        return nullptr;

    for (;;) {
        if (xas->node->shift == xas->shift) {
            if ((xas->offset & xas->sibs) == xas->sibs)
                break;
        } else if (xas->offset == XA_CHUNK_MASK) {
            xas->offset = xas->node->offset;
            xas->node = xas->node->parent;
            if (!xas->node)
                break;
            continue;
        }
        curr = xas->node->slots[++xas->offset];
        if (xa_is_sibling(curr))
            continue;
        while (xa_is_node(curr)) {
            xas->node = xa_to_node(curr);
            xas->offset = 0;
            curr = xas->node->slots[0];
        }
        if (curr)
            return curr;
    }
    xas->offset = static_cast<u8>(xas->offset - xas->sibs);
    return nullptr;
}

int xas_get_order(xarray_cursor *xas)
{
    int order = 0;

    if (!xas->node || xas_invalid(xas))
        return 0;
    for (;;) {
        unsigned int slot = xas->offset + (1U << order);
        if (slot >= XA_CHUNK_SIZE)
            break;
        if (!xa_is_sibling(node_slot(xas->node, slot)))
            break;
        order++;
    }
    return order + xas->node->shift;
}

void xas_split_alloc(xarray_cursor *xas, void *entry, unsigned int order, gfp_t gfp)
{
    unsigned int sibs = (1U << (order % XA_CHUNK_SHIFT)) - 1;
    unsigned int mask = xas->sibs;

    if (xa_warn_once(xas->shift + 2 * XA_CHUNK_SHIFT < order, "split of a very large entry")) {
        xas_destroy(xas);
        xas_set_err(xas, -ENOMEM);
        return;
    }
    if (xas->shift + XA_CHUNK_SHIFT > order)
        return;
    if (xas->array->flags & XARRAY_ACCOUNT)
        gfp |= __GFP_ACCOUNT;

    do {
        auto *node = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cache(), gfp));
        if (!node) {
            xas_destroy(xas);
            xas_set_err(xas, -ENOMEM);
            return;
        }
        node->array = xas->array;
        void *sibling = nullptr;
        for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
            if ((i & mask) == 0) {
                node->slots[i] = entry;
                sibling = xa_mk_sibling(i);
            } else {
                node->slots[i] = sibling;
            }
        }
        node->parent = xas->spare;
        xas->spare = node;
    } while (sibs-- > 0);
}

void xas_split(xarray_cursor *xas, void *entry, unsigned int order)
{
    unsigned int sibs = (1U << (order % XA_CHUNK_SHIFT)) - 1;
    void *curr = xas_load(xas);
    int values = 0;

    radix_tree_node *node = xas->node;
    if (xas_top(node) || xas_invalid(xas))
        return;

    unsigned int marks = node_get_marks(node, xas->offset);
    unsigned int offset = xas->offset + sibs;
    do {
        if (xas->shift < node->shift) {
            radix_tree_node *child = xas->spare;
            xas->spare = child->parent;
            child->shift = static_cast<u8>(node->shift - XA_CHUNK_SHIFT);
            child->offset = static_cast<u8>(offset);
            child->count = XA_CHUNK_SIZE;
            child->nr_values = xa_is_value(entry) ? XA_CHUNK_SIZE : 0;
            child->parent = node;
            node_set_marks(node, offset, child, xas->sibs, marks);
            rcu_assign_pointer(node->slots[offset], xa_mk_node(child));
            if (xa_is_value(curr))
                values--;
            xas_update(xas, child);
        } else {
            unsigned int canon = offset - xas->sibs;
            node_set_marks(node, canon, nullptr, 0, marks);
            rcu_assign_pointer(node->slots[canon], entry);
            while (offset > canon)
                rcu_assign_pointer(node->slots[offset--], xa_mk_sibling(canon));
            values += (xa_is_value(entry) - xa_is_value(curr)) * (xas->sibs + 1);
        }
    } while (offset-- > xas->offset);

    node->nr_values = static_cast<u8>(node->nr_values + values);
    xas_update(xas, node);
}

bool xas_nomem(xarray_cursor *xas, gfp_t gfp)
{
    if (xas->node != XARRAY_CURSOR_ERROR(-ENOMEM)) {
        xas_destroy(xas);
        return false;
    }
    if (xas->array->flags & XARRAY_ACCOUNT)
        gfp |= __GFP_ACCOUNT;
    xas->spare = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cache(), gfp));
    if (!xas->spare)
        return false;
    xas->spare->parent = nullptr;
    xas->node = XARRAY_CURSOR_RESTART;
    return true;
}

void xas_destroy(xarray_cursor *xas)
{
    radix_tree_node *node = xas->spare;
    while (node) {
        radix_tree_node *next = node->parent;
        radix_tree_node_free_now(node);
        node = next;
    }
    xas->spare = nullptr;
}

void xa_delete_node(radix_tree_node *node, xa_update_node_t update)
{
    xarray_cursor xas{};
    xas.array = node->array;
    xas.index = static_cast<unsigned long>(node->offset) << (node->shift + XA_CHUNK_SHIFT);
    xas.shift = static_cast<u8>(node->shift + XA_CHUNK_SHIFT);
    xas.offset = node->offset;
    xas.node = node->parent;
    xas.update = update;
    xas_store(&xas, nullptr);
}

// ---- Array operations --------------------------------------------------

void *xa_load(xarray *xa, unsigned long index)
{
    xarray_cursor xas = XA_CURSOR(xa, index);
    void *entry;

    rcu_read_guard g;
    do {
        entry = xa_zero_to_null(xas_load(&xas));
    } while (xas_retry(&xas, entry));
    return entry;
}

void *__xa_erase(xarray *xa, unsigned long index)
{
    xarray_cursor xas = XA_CURSOR(xa, index);
    return xas_result(&xas, xa_zero_to_null(xas_store(&xas, nullptr)));
}

void *xa_erase(xarray *xa, unsigned long index)
{
    xa_lock_guard g(xa);
    return __xa_erase(xa, index);
}

void *__xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    xarray_cursor xas = XA_CURSOR(xa, index);
    void *curr;

    if (xa_warn_once(xa_is_advanced(entry), "xarray: storing an internal entry"))
        return XARRAY_CURSOR_ERROR(-EINVAL);
    if (xa_track_free(xa) && !entry)
        entry = XARRAY_ZERO_ENTRY;

    do {
        curr = xas_store(&xas, entry);
        if (xa_track_free(xa))
            xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));

    return xas_result(&xas, xa_zero_to_null(curr));
}

void *xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    xa_lock_guard g(xa);
    return __xa_store(xa, index, entry, gfp);
}

void *__xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
    xarray_cursor xas = XA_CURSOR(xa, index);
    void *curr;

    if (xa_warn_once(xa_is_advanced(entry), "xarray: storing an internal entry"))
        return XARRAY_CURSOR_ERROR(-EINVAL);

    do {
        curr = xas_load(&xas);
        if (curr == old) {
            xas_store(&xas, entry);
            if (xa_track_free(xa) && entry && !curr)
                xas_clear_mark(&xas, XA_FREE_MARK);
        }
    } while (__xas_nomem(&xas, gfp));

    return xas_result(&xas, xa_zero_to_null(curr));
}

int __xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    xarray_cursor xas = XA_CURSOR(xa, index);

    if (xa_warn_once(xa_is_advanced(entry), "xarray: storing an internal entry"))
        return -EINVAL;
    if (!entry)
        entry = XARRAY_ZERO_ENTRY;

    do {
        void *curr = xas_load(&xas);
        if (!curr) {
            xas_store(&xas, entry);
            if (xa_track_free(xa))
                xas_clear_mark(&xas, XA_FREE_MARK);
        } else {
            xas_set_err(&xas, -EBUSY);
        }
    } while (__xas_nomem(&xas, gfp));

    return xas_error(&xas);
}

void *xa_store_range(xarray *xa, unsigned long first, unsigned long last, void *entry, gfp_t gfp)
{
    xarray_cursor xas = XA_CURSOR(xa, 0);

    if (xa_warn_once(xa_is_internal(entry), "xarray: storing an internal entry"))
        return XARRAY_CURSOR_ERROR(-EINVAL);
    if (last < first)
        return XARRAY_CURSOR_ERROR(-EINVAL);

    do {
        xa_lock(xa);
        unsigned long pos = first;
        if (entry) {
            unsigned int order = BITS_PER_LONG;
            if (last + 1)
                order = static_cast<unsigned int>(__builtin_ctzl(last + 1));
            xas_set_order(&xas, last, order);
            xas_create(&xas, true);
        }
        while (!xas_error(&xas)) {
            xas_set_range(&xas, pos, last);
            xas_store(&xas, entry);
            if (xas_error(&xas))
                break;
            pos += xas_size(&xas);
            // A range ending at the last index wraps to 0 when it is done.
            if (pos > last || pos == 0)
                break;
        }
        xa_unlock(xa);
    } while (xas_nomem(&xas, gfp));

    return xas_result(&xas, nullptr);
}

int __xa_alloc(xarray *xa, u32 *id, void *entry, xa_limit limit, gfp_t gfp)
{
    xarray_cursor xas = XA_CURSOR(xa, 0);

    if (xa_warn_once(xa_is_advanced(entry), "xarray: storing an internal entry"))
        return -EINVAL;
    if (xa_warn_once(!xa_track_free(xa), "xarray: allocating from an array that does not track free indices"))
        return -EINVAL;
    if (!entry)
        entry = XARRAY_ZERO_ENTRY;

    do {
        xas.index = limit.min;
        xas_find_marked(&xas, limit.max, XA_FREE_MARK);
        if (xas.node == XARRAY_CURSOR_RESTART)
            xas_set_err(&xas, -EBUSY);
        else
            *id = static_cast<u32>(xas.index);
        xas_store(&xas, entry);
        xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));

    return xas_error(&xas);
}

int __xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_limit limit, u32 *next, gfp_t gfp)
{
    u32 min = limit.min;
    int ret;

    limit.min = max(min, *next);
    ret = __xa_alloc(xa, id, entry, limit, gfp);
    if ((xa->flags & XARRAY_ALLOC_WRAPPED) && ret == 0) {
        xa->flags &= ~XARRAY_ALLOC_WRAPPED;
        ret = 1;
    }
    if (ret < 0 && limit.min > min) {
        limit.min = min;
        ret = __xa_alloc(xa, id, entry, limit, gfp);
        if (ret == 0)
            ret = 1;
    }
    if (ret >= 0) {
        *next = *id + 1;
        if (*next == 0)
            xa->flags |= XARRAY_ALLOC_WRAPPED;
    }
    return ret;
}

void __xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    xarray_cursor xas = XA_CURSOR(xa, index);
    if (xas_load(&xas))
        xas_set_mark(&xas, mark);
}

void __xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    xarray_cursor xas = XA_CURSOR(xa, index);
    if (xas_load(&xas))
        xas_clear_mark(&xas, mark);
}

void xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    xa_lock_guard g(xa);
    __xa_set_mark(xa, index, mark);
}

void xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    xa_lock_guard g(xa);
    __xa_clear_mark(xa, index, mark);
}

bool xa_get_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    xarray_cursor xas = XA_CURSOR(xa, index);

    rcu_read_guard g;
    void *entry = xas_start(&xas);
    while (xas_get_mark(&xas, mark)) {
        if (!xa_is_node(entry))
            return true;
        entry = xas_descend(&xas, xa_to_node(entry));
    }
    return false;
}

static void *xa_find_step(xarray_cursor *xas, unsigned long max, xa_mark_t filter)
{
    if (filter <= XA_MARK_MAX)
        return xas_find_marked(xas, max, filter);
    return xas_find(xas, max);
}

void *xa_find(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
    xarray_cursor xas = XA_CURSOR(xa, *indexp);
    void *entry;

    {
        rcu_read_guard g;
        do {
            entry = xa_find_step(&xas, max, filter);
        } while (xas_retry(&xas, entry));
    }
    if (entry)
        *indexp = xas.index;
    return entry;
}

void *xa_find_after(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
    xarray_cursor xas = XA_CURSOR(xa, *indexp + 1);
    void *entry;

    if (xas.index == 0)
        return nullptr;

    {
        rcu_read_guard g;
        for (;;) {
            entry = xa_find_step(&xas, max, filter);
            if (xas_invalid(&xas))
                break;
            if (xas_sibling(&xas))
                continue;
            if (!xas_retry(&xas, entry))
                break;
        }
    }
    if (entry)
        *indexp = xas.index;
    return entry;
}

unsigned int xa_extract(xarray *xa, void **dst, unsigned long start, unsigned long max,
                        unsigned int n, xa_mark_t filter)
{
    xarray_cursor xas = XA_CURSOR(xa, start);
    unsigned int i = 0;

    if (!n)
        return 0;
    rcu_read_guard g;
    for (void *entry = xa_find_step(&xas, max, filter); entry; entry = xa_find_step(&xas, max, filter)) {
        if (xas_retry(&xas, entry))
            continue;
        dst[i++] = entry;
        if (i == n)
            break;
    }
    return i;
}

void xa_destroy(xarray *xa)
{
    xarray_cursor xas = XA_CURSOR(xa, 0);

    xas.node = nullptr;
    xa_lock_guard g(xa);
    void *entry = xa->head;
    rcu_assign_pointer(xa->head, nullptr);
    xas_init_marks(&xas);
    if (xa_zero_busy(xa))
        xa_mark_clear(xa, XA_FREE_MARK);
    if (xa_is_node(entry))
        xas_free_nodes(&xas, xa_to_node(entry));
}

int xa_get_order(xarray *xa, unsigned long index)
{
    xarray_cursor xas = XA_CURSOR(xa, index);

    rcu_read_guard g;
    void *entry = xas_load(&xas);
    return entry ? xas_get_order(&xas) : 0;
}
