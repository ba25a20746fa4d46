// Timer queues: equal expiries go right, so they leave in the order they came.

#include <kovra/timerqueue.h>

#include "trees_warn.h"

namespace {

timerqueue_entry *to_entry(rbtree_node *n)
{
    return n ? container_of(n, &timerqueue_entry::node) : nullptr;
}

} // namespace

bool timerqueue_add(timerqueue_root *head, timerqueue_entry *node)
{
    TREES_WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node), "timerqueue_add: node already queued");

    rbtree_node **link = &head->rb_root.rb_root.rb_node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        if (node->expires >= to_entry(parent)->expires) {
            link = &parent->rb_right;
            leftmost = false;
        } else {
            link = &parent->rb_left;
        }
    }
    rb_link_node(&node->node, parent, link);
    rb_insert_color_cached(&node->node, &head->rb_root, leftmost);
    return leftmost;
}

bool timerqueue_del(timerqueue_root *head, timerqueue_entry *node)
{
    TREES_WARN_ON_ONCE(RB_EMPTY_NODE(&node->node), "timerqueue_del: node not queued");

    rb_erase_cached(&node->node, &head->rb_root);
    RB_CLEAR_NODE(&node->node);
    return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

timerqueue_entry *timerqueue_iterate_next(timerqueue_entry *node)
{
    return node ? to_entry(rb_next(&node->node)) : nullptr;
}
