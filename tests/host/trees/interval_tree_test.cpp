// Interval tree: overlap queries against a brute-force list, and the cached
// subtree maxima checked as the tree changes.

#include <kovra/interval_tree.h>
#include <kovra/rbtree_augmented.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

interval_node *node_of(rbtree_node *n)
{
    return n ? container_of(n, &interval_node::rb) : nullptr;
}

// Returns the largest last of the subtree and checks every cached value.
unsigned long check_augmented(rbtree_node *rb, int *black_height)
{
    if (!rb) {
        *black_height = 1;
        return 0;
    }
    interval_node *n = node_of(rb);
    int lh, rh;
    unsigned long m = n->last;
    if (rb->rb_left)
        m = std::max(m, check_augmented(rb->rb_left, &lh));
    else
        lh = 1;
    if (rb->rb_right)
        m = std::max(m, check_augmented(rb->rb_right, &rh));
    else
        rh = 1;
    EXPECT_EQ(lh, rh);
    if (rb->rb_left)
        EXPECT_LE(node_of(rb->rb_left)->start, n->start);
    if (rb->rb_right)
        EXPECT_GE(node_of(rb->rb_right)->start, n->start);
    if (rb_is_red(rb)) {
        EXPECT_TRUE(!rb->rb_left || rb_is_black(rb->rb_left));
        EXPECT_TRUE(!rb->rb_right || rb_is_black(rb->rb_right));
    }
    EXPECT_EQ(n->__subtree_last, m);
    *black_height = lh + (rb_is_black(rb) ? 1 : 0);
    return m;
}

std::vector<interval_node *> query(rbtree_root_leftmost *root, unsigned long s, unsigned long l)
{
    std::vector<interval_node *> out;
    for (interval_node &n : interval_overlaps(root, s, l))
        out.push_back(&n);
    return out;
}

TEST(IntervalTree, ClosedEnds)
{
    rbtree_root_leftmost root = RB_ROOT_CACHED;
    interval_node a{};
    a.start = 5;
    a.last = 10;
    interval_tree_insert(&a, &root);
    struct { unsigned long s, l; bool hit; } cases[] = {
        {10, 20, true}, {0, 5, true}, {11, 20, false}, {0, 4, false}, {6, 7, true}, {0, ~0ul, true}};
    for (auto &c : cases)
        EXPECT_EQ(interval_tree_iter_first(&root, c.s, c.l) == &a, c.hit) << c.s << "-" << c.l;
    interval_tree_remove(&a, &root);
    EXPECT_EQ(interval_tree_iter_first(&root, 0, ~0ul), nullptr);
}

TEST(IntervalTree, RandomOperationsMatchBruteForce)
{
    std::mt19937_64 rng(99);
    constexpr int N = 600;
    std::vector<interval_node> nodes(N);
    std::vector<bool> in(N, false);
    rbtree_root_leftmost root = RB_ROOT_CACHED;
    size_t queries = 0;

    for (long op = 0; op < 1'000'000; op++) {
        const int i = static_cast<int>(rng() % N);
        const unsigned r = rng() % 16;
        if (r < 7) {
            if (!in[i]) {
                nodes[i].start = rng() % 100000;
                nodes[i].last = nodes[i].start + rng() % (r == 0 ? 20000 : 300);
                interval_tree_insert(&nodes[i], &root);
                in[i] = true;
            }
        } else if (r < 14) {
            if (in[i]) {
                interval_tree_remove(&nodes[i], &root);
                in[i] = false;
            }
        } else {
            const unsigned long s = rng() % 101000, l = s + rng() % 2000;
            std::vector<interval_node *> got = query(&root, s, l);
            std::multiset<std::pair<unsigned long, interval_node *>> want;
            for (int j = 0; j < N; j++)
                if (in[j] && nodes[j].start <= l && nodes[j].last >= s)
                    want.insert({nodes[j].start, &nodes[j]});
            ASSERT_EQ(got.size(), want.size());
            for (size_t k = 1; k < got.size(); k++)
                ASSERT_LE(got[k - 1]->start, got[k]->start);
            std::multiset<std::pair<unsigned long, interval_node *>> have;
            for (interval_node *n : got)
                have.insert({n->start, n});
            ASSERT_EQ(have, want);
            queries++;
        }
        if (op % 10000 == 0) {
            int bh;
            check_augmented(root.rb_root.rb_node, &bh);
            unsigned long min_start = ~0ul;
            for (int j = 0; j < N; j++)
                if (in[j])
                    min_start = std::min(min_start, nodes[j].start);
            if (root.rb_leftmost)
                ASSERT_EQ(node_of(root.rb_leftmost)->start, min_start);
            else
                ASSERT_EQ(min_start, ~0ul);
        }
    }
    EXPECT_GT(queries, 50000u);
}

} // namespace
