// Closed intervals [start, last] in an augmented red-black tree ordered by
// start; each node caches the largest `last` of its subtree so overlap
// queries skip subtrees that end too early.
#pragma once

#include <kovra/rbtree.h>

struct interval_node {
    rbtree_node rb;
    unsigned long start;
    unsigned long last;
    unsigned long __subtree_last;
};

void interval_tree_insert(interval_node *node, rbtree_root_leftmost *root);
void interval_tree_remove(interval_node *node, rbtree_root_leftmost *root);
interval_node *interval_tree_iter_first(rbtree_root_leftmost *root, unsigned long start, unsigned long last);
interval_node *interval_tree_iter_next(interval_node *node, unsigned long start, unsigned long last);

// for (interval_node &n : interval_overlaps(&root, s, l)) visits every
// interval overlapping [s, l] in start order.
class interval_overlaps {
public:
    interval_overlaps(rbtree_root_leftmost *root, unsigned long start, unsigned long last)
        : root_(root), start_(start), last_(last)
    {
    }

    class iterator {
    public:
        iterator(interval_node *n, unsigned long s, unsigned long l) : n_(n), s_(s), l_(l) {}
        interval_node &operator*() const { return *n_; }
        iterator &operator++()
        {
            n_ = interval_tree_iter_next(n_, s_, l_);
            return *this;
        }
        bool operator!=(const iterator &o) const { return n_ != o.n_; }

    private:
        interval_node *n_;
        unsigned long s_, l_;
    };

    iterator begin() const { return iterator(interval_tree_iter_first(root_, start_, last_), start_, last_); }
    iterator end() const { return iterator(nullptr, start_, last_); }

private:
    rbtree_root_leftmost *root_;
    unsigned long start_, last_;
};
