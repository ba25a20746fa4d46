// Interval tree over unsigned long closed intervals.

#include <kovra/interval_tree.h>
#include <kovra/rbtree_augmented.h>

namespace {

unsigned long own_last(const interval_node *n)
{
    return n->last;
}

using augment = rb_augment_max<interval_node, &interval_node::rb, unsigned long,
                               &interval_node::__subtree_last, own_last>;

interval_node *entry(rbtree_node *n)
{
    return n ? container_of(n, &interval_node::rb) : nullptr;
}

// Leftmost node of the subtree at node overlapping [start, last]. The caller
// has checked that the subtree's largest last reaches start.
interval_node *subtree_search(interval_node *node, unsigned long start, unsigned long last)
{
    for (;;) {
        if (node->rb.rb_left) {
            interval_node *left = entry(node->rb.rb_left);
            if (start <= left->__subtree_last) {
                // Some interval on the left ends at or after start; the
                // leftmost of them either overlaps or starts past last, and
                // then so does everything to its right.
                node = left;
                continue;
            }
        }
        if (node->start <= last) {
            if (start <= node->last)
                return node;
            if (node->rb.rb_right) {
                node = entry(node->rb.rb_right);
                if (start <= node->__subtree_last)
                    continue;
            }
        }
        return nullptr;
    }
}

} // namespace

void interval_tree_insert(interval_node *node, rbtree_root_leftmost *root)
{
    rbtree_node **link = &root->rb_root.rb_node, *rb_parent = nullptr;
    const unsigned long start = node->start, last = node->last;
    bool leftmost = true;

    while (*link) {
        rb_parent = *link;
        interval_node *parent = entry(rb_parent);
        if (parent->__subtree_last < last)
            parent->__subtree_last = last;
        if (start < parent->start) {
            link = &parent->rb.rb_left;
        } else {
            link = &parent->rb.rb_right;
            leftmost = false;
        }
    }
    node->__subtree_last = last;
    rb_link_node(&node->rb, rb_parent, link);
    rb_insert_augmented_cached(&node->rb, root, leftmost, &augment::callbacks);
}

void interval_tree_remove(interval_node *node, rbtree_root_leftmost *root)
{
    rb_erase_augmented_cached(&node->rb, root, &augment::callbacks);
}

interval_node *interval_tree_iter_first(rbtree_root_leftmost *root, unsigned long start, unsigned long last)
{
    if (!root->rb_root.rb_node)
        return nullptr;
    interval_node *node = entry(root->rb_root.rb_node);
    if (node->__subtree_last < start)
        return nullptr;
    if (entry(root->rb_leftmost)->start > last)
        return nullptr;
    return subtree_search(node, start, last);
}

interval_node *interval_tree_iter_next(interval_node *node, unsigned long start, unsigned long last)
{
    rbtree_node *rb = node->rb.rb_right, *prev;
    for (;;) {
        // Everything in the right subtree starts at or after node; search it
        // when something there can reach start.
        if (rb) {
            interval_node *right = entry(rb);
            if (start <= right->__subtree_last)
                return subtree_search(right, start, last);
        }
        // Climb to the first ancestor reached from its left child.
        do {
            rb = rb_parent(&node->rb);
            if (!rb)
                return nullptr;
            prev = &node->rb;
            node = entry(rb);
            rb = node->rb.rb_right;
        } while (prev == rb);

        if (last < node->start)
            return nullptr;
        if (start <= node->last)
            return node;
    }
}
