// Augmented red-black trees: each node carries a value computed from its
// subtree, kept up to date through three user callbacks. Also the colour and
// parent helpers that erase needs inline in its users.
#pragma once

#include <kovra/rbtree.h>

struct rb_augment_callbacks {
    // Recompute values from node up to, not including, stop.
    void (*propagate)(rbtree_node *node, rbtree_node *stop);
    // Give n the value of old.
    void (*copy)(rbtree_node *old, rbtree_node *n);
    // After a rotation in which n took old's place.
    void (*rotate)(rbtree_node *old, rbtree_node *n);
};

void __rb_insert_augmented(rbtree_node *node, rbtree_root *root,
                           void (*augment_rotate)(rbtree_node *old, rbtree_node *n));
void __rb_erase_color(rbtree_node *parent, rbtree_root *root,
                      void (*augment_rotate)(rbtree_node *old, rbtree_node *n));

static inline void rb_insert_augmented(rbtree_node *node, rbtree_root *root,
                                       const rb_augment_callbacks *augment)
{
    __rb_insert_augmented(node, root, augment->rotate);
}

static inline void rb_insert_augmented_cached(rbtree_node *node, rbtree_root_leftmost *root, bool leftmost,
                                              const rb_augment_callbacks *augment)
{
    if (leftmost)
        root->rb_leftmost = node;
    rb_insert_augmented(node, &root->rb_root, augment);
}

static __always_inline rbtree_node *__rb_parent(unsigned long pc)
{
    return reinterpret_cast<rbtree_node *>(pc & ~3ul);
}
static __always_inline unsigned long __rb_color(unsigned long pc) { return pc & 1; }
static __always_inline bool __rb_is_black(unsigned long pc) { return __rb_color(pc); }
static __always_inline bool __rb_is_red(unsigned long pc) { return !__rb_color(pc); }
static __always_inline unsigned long rb_color(const rbtree_node *n) { return __rb_color(n->__rb_parent_color); }
static __always_inline bool rb_is_red(const rbtree_node *n) { return __rb_is_red(n->__rb_parent_color); }
static __always_inline bool rb_is_black(const rbtree_node *n) { return __rb_is_black(n->__rb_parent_color); }

static __always_inline void rb_set_parent(rbtree_node *n, rbtree_node *p)
{
    n->__rb_parent_color = rb_color(n) | reinterpret_cast<unsigned long>(p);
}

static __always_inline void rb_set_parent_color(rbtree_node *n, rbtree_node *p, unsigned long color)
{
    n->__rb_parent_color = reinterpret_cast<unsigned long>(p) | color;
}

static __always_inline void __rb_change_child(rbtree_node *old, rbtree_node *n, rbtree_node *parent,
                                              rbtree_root *root)
{
    if (!parent)
        WRITE_ONCE(root->rb_node, n);
    else if (parent->rb_left == old)
        WRITE_ONCE(parent->rb_left, n);
    else
        WRITE_ONCE(parent->rb_right, n);
}

static __always_inline void __rb_change_child_rcu(rbtree_node *old, rbtree_node *n, rbtree_node *parent,
                                                  rbtree_root *root)
{
    if (!parent)
        rcu_assign_pointer(root->rb_node, n);
    else if (parent->rb_left == old)
        rcu_assign_pointer(parent->rb_left, n);
    else
        rcu_assign_pointer(parent->rb_right, n);
}

// Unlinks node, keeping augmented values right; returns the node from which
// the colour fix-up must start, or null when none is needed.
static __always_inline rbtree_node *__rb_erase_augmented(rbtree_node *node, rbtree_root *root,
                                                         const rb_augment_callbacks *augment)
{
    rbtree_node *child = node->rb_right;
    rbtree_node *tmp = node->rb_left;
    rbtree_node *parent, *rebalance;
    unsigned long pc;

    if (!tmp) {
        // At most one child, on the right: it takes node's place and colour.
        pc = node->__rb_parent_color;
        parent = __rb_parent(pc);
        __rb_change_child(node, child, parent, root);
        if (child) {
            child->__rb_parent_color = pc;
            rebalance = nullptr;
        } else {
            rebalance = __rb_is_black(pc) ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        tmp->__rb_parent_color = pc = node->__rb_parent_color;
        parent = __rb_parent(pc);
        __rb_change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        rbtree_node *successor = child, *child2;
        tmp = child->rb_left;
        if (!tmp) {
            // The successor is node's right child.
            parent = successor;
            child2 = successor->rb_right;
            augment->copy(node, successor);
        } else {
            // The successor is the leftmost node of the right subtree.
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->rb_left;
            } while (tmp);
            child2 = successor->rb_right;
            WRITE_ONCE(parent->rb_left, child2);
            WRITE_ONCE(successor->rb_right, child);
            rb_set_parent(child, successor);
            augment->copy(node, successor);
            augment->propagate(parent, successor);
        }
        tmp = node->rb_left;
        WRITE_ONCE(successor->rb_left, tmp);
        rb_set_parent(tmp, successor);

        pc = node->__rb_parent_color;
        tmp = __rb_parent(pc);
        __rb_change_child(node, successor, tmp, root);

        if (child2) {
            rb_set_parent_color(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            rebalance = rb_is_black(successor) ? parent : nullptr;
        }
        successor->__rb_parent_color = pc;
        tmp = successor;
    }
    augment->propagate(tmp, nullptr);
    return rebalance;
}

static __always_inline void rb_erase_augmented(rbtree_node *node, rbtree_root *root,
                                               const rb_augment_callbacks *augment)
{
    rbtree_node *rebalance = __rb_erase_augmented(node, root, augment);
    if (rebalance)
        __rb_erase_color(rebalance, root, augment->rotate);
}

static __always_inline void rb_erase_augmented_cached(rbtree_node *node, rbtree_root_leftmost *root,
                                                      const rb_augment_callbacks *augment)
{
    if (root->rb_leftmost == node)
        root->rb_leftmost = rb_next(node);
    rb_erase_augmented(node, &root->rb_root, augment);
}

// Callbacks for the common "largest value in the subtree" augmentation:
// T embeds the node at Node, caches the maximum at Aug and computes its own
// value with Value. Declared once per tree type, so a tree cannot be given
// callbacks that maintain a different field.
template <typename T, rbtree_node T::*Node, typename V, V T::*Aug, V (*Value)(const T *)>
struct rb_augment_max {
    static T *entry(rbtree_node *n) { return container_of(n, Node); }

    // Recompute one node; true when the cached value did not change.
    static bool compute(T *e, bool exit)
    {
        V m = Value(e);
        const rbtree_node *n = &(e->*Node);
        if (n->rb_left) {
            const V l = entry(n->rb_left)->*Aug;
            if (l > m)
                m = l;
        }
        if (n->rb_right) {
            const V r = entry(n->rb_right)->*Aug;
            if (r > m)
                m = r;
        }
        if (exit && e->*Aug == m)
            return true;
        e->*Aug = m;
        return false;
    }

    static void propagate(rbtree_node *rb, rbtree_node *stop)
    {
        while (rb != stop) {
            if (compute(entry(rb), true))
                break;
            rb = rb_parent(rb);
        }
    }

    static void copy(rbtree_node *old, rbtree_node *n) { entry(n)->*Aug = entry(old)->*Aug; }

    static void rotate(rbtree_node *old, rbtree_node *n)
    {
        entry(n)->*Aug = entry(old)->*Aug;
        compute(entry(old), false);
    }

    static constexpr rb_augment_callbacks callbacks = {propagate, copy, rotate};
};
