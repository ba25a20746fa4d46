// Structural self-check of an xarray or radix tree, for tests and debugging.

#include <kovra/xarray.h>

#include "xarray_internal.h"

namespace {

enum xa_fault {
    XA_BAD_ARRAY = 1,      // node does not point back at its array
    XA_BAD_PARENT,         // parent or offset link wrong
    XA_BAD_SHIFT,          // child shift is not parent shift - 6
    XA_BAD_COUNT,          // count disagrees with the slots
    XA_BAD_VALUES,         // nr_values disagrees with the slots
    XA_BAD_SIBLING,        // sibling entry not pointing at its group's head
    XA_BAD_MARK,           // a mark disagrees with the child or the slot
    XA_BAD_ROOT_MARK,      // a mark set in the top node but not in the flags
    XA_STRAY_ENTRY,        // retry entry or node entry where none may be
    XA_EMPTY_NODE,         // a node with no used slot still in the tree
};

int check_node(const xarray *xa, const radix_tree_node *node, const radix_tree_node *parent,
               unsigned int offset)
{
    bool track_free = xa_track_free(xa);

    if (node->array != xa)
        return -XA_BAD_ARRAY;
    if (node->parent != parent || (parent && node->offset != offset))
        return -XA_BAD_PARENT;
    if (parent && node->shift + XA_CHUNK_SHIFT != parent->shift)
        return -XA_BAD_SHIFT;
    if (node->shift % XA_CHUNK_SHIFT || node->shift >= BITS_PER_LONG)
        return -XA_BAD_SHIFT;

    unsigned int used = 0;
    unsigned int values = 0;
    const void *canonical = nullptr;
    unsigned int canon_offset = 0;

    for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
        const void *entry = node->slots[i];
        bool sibling = xa_is_sibling(entry);

        if (sibling) {
            // A group is its head followed by siblings naming it.
            if (!canonical || xa_to_sibling(entry) != canon_offset || xa_is_node(canonical))
                return -XA_BAD_SIBLING;
        } else {
            canonical = entry;
            canon_offset = i;
        }
        if (entry || (track_free && !node_get_mark(node, i, XA_FREE_MARK)))
            used++;
        if (xa_is_value(canonical) && entry)
            values++;
        if (xa_is_retry(entry))
            return -XA_STRAY_ENTRY;

        for (xa_mark_t mark = XA_MARK_0; mark <= XA_MARK_MAX; mark++) {
            bool set = node_get_mark(node, i, mark);
            bool free_mark = track_free && mark == XA_FREE_MARK;
            if (xa_is_node(entry)) {
                if (set != node_any_mark(xa_to_node(entry), mark))
                    return -XA_BAD_MARK;
            } else if (!free_mark && set && (!entry || sibling)) {
                return -XA_BAD_MARK;
            }
        }

        if (xa_is_node(entry)) {
            if (!node->shift)
                return -XA_STRAY_ENTRY;
            int err = check_node(xa, xa_to_node(entry), node, i);
            if (err)
                return err;
        }
    }

    if (used != node->count)
        return -XA_BAD_COUNT;
    if (values != node->nr_values)
        return -XA_BAD_VALUES;
    // An ID allocation that ran out of memory may leave an empty path for
    // the next one to reuse; elsewhere an empty node is a leak.
    if (!used && !track_free)
        return -XA_EMPTY_NODE;
    return 0;
}

} // namespace

int xa_check_invariants(const xarray *xa)
{
    const void *head = xa->head;
    if (!xa_is_node(head))
        return xa_is_internal(head) && !xa_is_zero(head) ? -XA_STRAY_ENTRY : 0;

    const radix_tree_node *top = xa_to_node(head);
    for (xa_mark_t mark = XA_MARK_0; mark <= XA_MARK_MAX; mark++)
        if (node_any_mark(top, mark) && !xa_marked(xa, mark))
            return -XA_BAD_ROOT_MARK;
    return check_node(xa, top, nullptr, 0);
}
