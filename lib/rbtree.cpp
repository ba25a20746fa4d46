// Red-black tree balancing and traversal. The two mirror-image halves of
// every fix-up share one body, parameterised by which side the parent is on,
// so the left and right cases cannot drift apart.

#include <kovra/rbtree_augmented.h>

namespace {

// The child on side `right` (false = left).
__always_inline rbtree_node *&kid(rbtree_node *n, bool right)
{
    return right ? n->rb_right : n->rb_left;
}

__always_inline rbtree_node *rb_red_parent(const rbtree_node *red)
{
    return reinterpret_cast<rbtree_node *>(red->__rb_parent_color);
}

__always_inline void rb_set_black(rbtree_node *n)
{
    n->__rb_parent_color |= RB_BLACK;
}

// n takes old's place (parent and colour); old becomes n's child with colour.
__always_inline void __rb_rotate_set_parents(rbtree_node *old, rbtree_node *n, rbtree_root *root,
                                             unsigned long color)
{
    rbtree_node *parent = rb_parent(old);
    n->__rb_parent_color = old->__rb_parent_color;
    rb_set_parent_color(old, n, color);
    __rb_change_child(old, n, parent, root);
}

__always_inline void __rb_insert(rbtree_node *node, rbtree_root *root,
                                 void (*augment_rotate)(rbtree_node *old, rbtree_node *n))
{
    rbtree_node *parent = rb_red_parent(node), *gparent, *tmp;

    for (;;) {
        if (unlikely(!parent)) {
            // A red root, reached first time or by colour flips: blacken it.
            rb_set_parent_color(node, nullptr, RB_BLACK);
            break;
        }
        if (rb_is_black(parent))
            break;
        gparent = rb_red_parent(parent);
        // `side` is the side of gparent on which parent hangs.
        const bool side = gparent->rb_right == parent;
        tmp = kid(gparent, !side);
        if (tmp && rb_is_red(tmp)) {
            // Red uncle: flip colours and continue two levels up.
            rb_set_parent_color(tmp, gparent, RB_BLACK);
            rb_set_parent_color(parent, gparent, RB_BLACK);
            node = gparent;
            parent = rb_parent(node);
            rb_set_parent_color(node, parent, RB_RED);
            continue;
        }
        tmp = kid(parent, !side);
        if (node == tmp) {
            // Inner grandchild: rotate it above its parent first.
            tmp = kid(node, side);
            WRITE_ONCE(kid(parent, !side), tmp);
            WRITE_ONCE(kid(node, side), parent);
            if (tmp)
                rb_set_parent_color(tmp, parent, RB_BLACK);
            rb_set_parent_color(parent, node, RB_RED);
            augment_rotate(parent, node);
            parent = node;
            tmp = kid(node, !side);
        }
        // Rotate parent above gparent.
        WRITE_ONCE(kid(gparent, side), tmp);
        WRITE_ONCE(kid(parent, !side), gparent);
        if (tmp)
            rb_set_parent_color(tmp, gparent, RB_BLACK);
        __rb_rotate_set_parents(gparent, parent, root, RB_RED);
        augment_rotate(gparent, parent);
        break;
    }
}

__always_inline void ____rb_erase_color(rbtree_node *parent, rbtree_root *root,
                                        void (*augment_rotate)(rbtree_node *old, rbtree_node *n))
{
    rbtree_node *node = nullptr, *sibling, *tmp1, *tmp2;

    for (;;) {
        // `side` is the side of the sibling; node is on the other one. At
        // the first step node is null and sits on the left unless the right
        // child is the null one.
        const bool side = parent->rb_right != node;
        sibling = kid(parent, side);
        if (rb_is_red(sibling)) {
            // Red sibling: rotate it up so node gets a black sibling.
            tmp1 = kid(sibling, !side);
            WRITE_ONCE(kid(parent, side), tmp1);
            WRITE_ONCE(kid(sibling, !side), parent);
            rb_set_parent_color(tmp1, parent, RB_BLACK);
            __rb_rotate_set_parents(parent, sibling, root, RB_RED);
            augment_rotate(parent, sibling);
            sibling = tmp1;
        }
        tmp1 = kid(sibling, side);
        if (!tmp1 || rb_is_black(tmp1)) {
            tmp2 = kid(sibling, !side);
            if (!tmp2 || rb_is_black(tmp2)) {
                // Black sibling with black children: recolour, maybe climb.
                rb_set_parent_color(sibling, parent, RB_RED);
                if (rb_is_red(parent)) {
                    rb_set_black(parent);
                } else {
                    node = parent;
                    parent = rb_parent(node);
                    if (parent)
                        continue;
                }
                break;
            }
            // Red inner child: rotate it above the sibling.
            tmp1 = kid(tmp2, side);
            WRITE_ONCE(kid(sibling, !side), tmp1);
            WRITE_ONCE(kid(tmp2, side), sibling);
            WRITE_ONCE(kid(parent, side), tmp2);
            if (tmp1)
                rb_set_parent_color(tmp1, sibling, RB_BLACK);
            augment_rotate(sibling, tmp2);
            tmp1 = sibling;
            sibling = tmp2;
        }
        // Red outer child: rotate the sibling above the parent and recolour.
        tmp2 = kid(sibling, !side);
        WRITE_ONCE(kid(parent, side), tmp2);
        WRITE_ONCE(kid(sibling, !side), parent);
        rb_set_parent_color(tmp1, sibling, RB_BLACK);
        if (tmp2)
            rb_set_parent(tmp2, parent);
        __rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
        augment_rotate(parent, sibling);
        break;
    }
}

void dummy_propagate(rbtree_node *, rbtree_node *) {}
void dummy_copy(rbtree_node *, rbtree_node *) {}
void dummy_rotate(rbtree_node *, rbtree_node *) {}

constexpr rb_augment_callbacks dummy_callbacks = {dummy_propagate, dummy_copy, dummy_rotate};

rbtree_node *leftmost_below(rbtree_node *n)
{
    while (n->rb_left)
        n = n->rb_left;
    return n;
}

rbtree_node *rightmost_below(rbtree_node *n)
{
    while (n->rb_right)
        n = n->rb_right;
    return n;
}

// Deepest node reached preferring left children, else right ones.
rbtree_node *rb_left_deepest_node(const rbtree_node *n)
{
    for (;;) {
        if (n->rb_left)
            n = n->rb_left;
        else if (n->rb_right)
            n = n->rb_right;
        else
            return const_cast<rbtree_node *>(n);
    }
}

} // namespace

void rb_insert_color(rbtree_node *node, rbtree_root *root)
{
    __rb_insert(node, root, dummy_rotate);
}

void __rb_insert_augmented(rbtree_node *node, rbtree_root *root,
                           void (*augment_rotate)(rbtree_node *old, rbtree_node *n))
{
    __rb_insert(node, root, augment_rotate);
}

void __rb_erase_color(rbtree_node *parent, rbtree_root *root,
                      void (*augment_rotate)(rbtree_node *old, rbtree_node *n))
{
    ____rb_erase_color(parent, root, augment_rotate);
}

void rb_erase(rbtree_node *node, rbtree_root *root)
{
    rbtree_node *rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);
    if (rebalance)
        ____rb_erase_color(rebalance, root, dummy_rotate);
}

rbtree_node *rb_first(const rbtree_root *root)
{
    return root->rb_node ? leftmost_below(root->rb_node) : nullptr;
}

rbtree_node *rb_last(const rbtree_root *root)
{
    return root->rb_node ? rightmost_below(root->rb_node) : nullptr;
}

rbtree_node *rb_next(const rbtree_node *node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_right)
        return leftmost_below(node->rb_right);
    // Climb while we come from the right; the first parent reached from the
    // left is next.
    rbtree_node *parent;
    while ((parent = rb_parent(node)) && node == parent->rb_right)
        node = parent;
    return parent;
}

rbtree_node *rb_prev(const rbtree_node *node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_left)
        return rightmost_below(node->rb_left);
    rbtree_node *parent;
    while ((parent = rb_parent(node)) && node == parent->rb_left)
        node = parent;
    return parent;
}

rbtree_node *rb_first_postorder(const rbtree_root *root)
{
    return root->rb_node ? rb_left_deepest_node(root->rb_node) : nullptr;
}

rbtree_node *rb_next_postorder(const rbtree_node *node)
{
    if (!node)
        return nullptr;
    rbtree_node *parent = rb_parent(node);
    if (parent && node == parent->rb_left && parent->rb_right)
        return rb_left_deepest_node(parent->rb_right);
    return parent;
}

void rb_replace_node(rbtree_node *victim, rbtree_node *n, rbtree_root *root)
{
    rbtree_node *parent = rb_parent(victim);
    *n = *victim;
    if (victim->rb_left)
        rb_set_parent(victim->rb_left, n);
    if (victim->rb_right)
        rb_set_parent(victim->rb_right, n);
    __rb_change_child(victim, n, parent, root);
}

void rb_replace_node_rcu(rbtree_node *victim, rbtree_node *n, rbtree_root *root)
{
    rbtree_node *parent = rb_parent(victim);
    *n = *victim;
    if (victim->rb_left)
        rb_set_parent(victim->rb_left, n);
    if (victim->rb_right)
        rb_set_parent(victim->rb_right, n);
    // Readers reach n only through this store, made after n is complete.
    __rb_change_child_rcu(victim, n, parent, root);
}

// Shared by the containers of this library; see trees_warn.h.
#include "trees_warn.h"

#ifndef KOVRA_HOST
#include <kovra/printk.h>
#endif

int trees_warnings;

void trees_report(const char *what)
{
#ifndef KOVRA_HOST
    pr_warn("WARNING: %s\n", what);
#else
    (void)what;
#endif
}

void trees_fatal(const char *what)
{
#ifndef KOVRA_HOST
    pr_emerg("kernel BUG: %s\n", what);
#else
    (void)what;
#endif
    __builtin_trap();
}
