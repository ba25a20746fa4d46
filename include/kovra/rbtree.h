// Intrusive red-black trees. Users embed an rbtree_node, do their own search
// and linking, then call the colour fix-up. Nothing here allocates or locks.
#pragma once

#include <kovra/compiler.h>
#include <kovra/rcupdate.h>

struct rbtree_node {
    // Parent address with the colour in bit 0 (1 = black); bit 1 stays 0.
    unsigned long __rb_parent_color;
    rbtree_node *rb_right;
    rbtree_node *rb_left;
} __aligned(sizeof(long));

struct rbtree_root {
    rbtree_node *rb_node;
};

struct rbtree_root_leftmost {
    rbtree_root rb_root;
    rbtree_node *rb_leftmost;
};

#define RB_RED 0
#define RB_BLACK 1
#define RB_ROOT {nullptr}
#define RB_ROOT_CACHED {{nullptr}, nullptr}

static __always_inline rbtree_node *rb_parent(const rbtree_node *n)
{
    return reinterpret_cast<rbtree_node *>(n->__rb_parent_color & ~3ul);
}

#define rb_entry(ptr, type, member) container_of(ptr, &type::member)

static __always_inline bool RB_EMPTY_ROOT(const rbtree_root *root)
{
    return READ_ONCE(root->rb_node) == nullptr;
}

// A node whose parent word points at itself is in no tree.
static __always_inline bool RB_EMPTY_NODE(const rbtree_node *n)
{
    return n->__rb_parent_color == reinterpret_cast<unsigned long>(n);
}

static __always_inline void RB_CLEAR_NODE(rbtree_node *n)
{
    n->__rb_parent_color = reinterpret_cast<unsigned long>(n);
}

void rb_insert_color(rbtree_node *node, rbtree_root *root);
void rb_erase(rbtree_node *node, rbtree_root *root);

rbtree_node *rb_next(const rbtree_node *node);
rbtree_node *rb_prev(const rbtree_node *node);
rbtree_node *rb_first(const rbtree_root *root);
rbtree_node *rb_last(const rbtree_root *root);

rbtree_node *rb_first_postorder(const rbtree_root *root);
rbtree_node *rb_next_postorder(const rbtree_node *node);

void rb_replace_node(rbtree_node *victim, rbtree_node *n, rbtree_root *root);
void rb_replace_node_rcu(rbtree_node *victim, rbtree_node *n, rbtree_root *root);

// Attach a new red node below parent at *link; the caller then rebalances.
static inline void rb_link_node(rbtree_node *node, rbtree_node *parent, rbtree_node **link)
{
    node->__rb_parent_color = reinterpret_cast<unsigned long>(parent);
    node->rb_left = node->rb_right = nullptr;
    *link = node;
}

static inline void rb_link_node_rcu(rbtree_node *node, rbtree_node *parent, rbtree_node **link)
{
    node->__rb_parent_color = reinterpret_cast<unsigned long>(parent);
    node->rb_left = node->rb_right = nullptr;
    rcu_assign_pointer(*link, node);
}

// Trees with the leftmost node cached, so the smallest is O(1).
static inline rbtree_node *rb_first_cached(const rbtree_root_leftmost *root)
{
    return root->rb_leftmost;
}

static inline void rb_insert_color_cached(rbtree_node *node, rbtree_root_leftmost *root, bool leftmost)
{
    if (leftmost)
        root->rb_leftmost = node;
    rb_insert_color(node, &root->rb_root);
}

static inline rbtree_node *rb_erase_cached(rbtree_node *node, rbtree_root_leftmost *root)
{
    rbtree_node *leftmost = nullptr;
    if (root->rb_leftmost == node)
        leftmost = root->rb_leftmost = rb_next(node);
    rb_erase(node, &root->rb_root);
    return leftmost;
}

static inline void rb_replace_node_cached(rbtree_node *victim, rbtree_node *n, rbtree_root_leftmost *root)
{
    if (root->rb_leftmost == victim)
        root->rb_leftmost = n;
    rb_replace_node(victim, n, &root->rb_root);
}

// Typed access to the records of a tree: the node member is fixed once, so a
// walk can never compute a record from the wrong member or the wrong type.
template <typename T, rbtree_node T::*Node>
struct rb_tree_of {
    static T *entry(rbtree_node *n) { return n ? container_of(n, Node) : nullptr; }
    static rbtree_node *node(T *e) { return &(e->*Node); }
    static T *first(const rbtree_root *r) { return entry(rb_first(r)); }
    static T *last(const rbtree_root *r) { return entry(rb_last(r)); }
    static T *next(T *e) { return entry(rb_next(node(e))); }
    static T *prev(T *e) { return entry(rb_prev(node(e))); }

    // Insert e ordered by less(a, b); equal elements go after existing ones.
    template <typename Less>
    static void add(T *e, rbtree_root *root, Less less)
    {
        rbtree_node **link = &root->rb_node, *parent = nullptr;
        while (*link) {
            parent = *link;
            link = less(*e, *entry(parent)) ? &parent->rb_left : &parent->rb_right;
        }
        rb_link_node(node(e), parent, link);
        rb_insert_color(node(e), root);
    }

    template <typename Less>
    static void add_cached(T *e, rbtree_root_leftmost *root, Less less)
    {
        rbtree_node **link = &root->rb_root.rb_node, *parent = nullptr;
        bool leftmost = true;
        while (*link) {
            parent = *link;
            if (less(*e, *entry(parent))) {
                link = &parent->rb_left;
            } else {
                link = &parent->rb_right;
                leftmost = false;
            }
        }
        rb_link_node(node(e), parent, link);
        rb_insert_color_cached(node(e), root, leftmost);
    }

    // cmp(key, record) < 0 goes left, > 0 right, 0 is a match.
    template <typename K, typename Cmp>
    static T *find(const K &key, const rbtree_root *root, Cmp cmp)
    {
        rbtree_node *n = root->rb_node;
        while (n) {
            const int c = cmp(key, *entry(n));
            if (c == 0)
                return entry(n);
            n = c < 0 ? n->rb_left : n->rb_right;
        }
        return nullptr;
    }
};
