// Timers ordered by expiry in a red-black tree with the earliest cached.
#pragma once

#include <kovra/rbtree.h>

struct timerqueue_entry {
    rbtree_node node;
    s64 expires;
};

struct timerqueue_root {
    rbtree_root_leftmost rb_root;
};

#define TIMERQUEUE_ROOT_INIT {RB_ROOT_CACHED}

bool timerqueue_add(timerqueue_root *head, timerqueue_entry *node);
bool timerqueue_del(timerqueue_root *head, timerqueue_entry *node);
timerqueue_entry *timerqueue_iterate_next(timerqueue_entry *node);

static inline void timerqueue_init_head(timerqueue_root *head)
{
    head->rb_root = RB_ROOT_CACHED;
}

static inline void timerqueue_init(timerqueue_entry *node)
{
    RB_CLEAR_NODE(&node->node);
}

static inline bool timerqueue_node_queued(const timerqueue_entry *node)
{
    return !RB_EMPTY_NODE(&node->node);
}

// The earliest timer, or null.
static inline timerqueue_entry *timerqueue_getnext(const timerqueue_root *head)
{
    rbtree_node *leftmost = rb_first_cached(&head->rb_root);
    return leftmost ? container_of(leftmost, &timerqueue_entry::node) : nullptr;
}
