// Red-black trees against std::map, with the colour and link invariants
// checked as the tree changes.

#include <kovra/rbtree_augmented.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

namespace {

struct item {
    rbtree_node rb;
    int key;
};

using tree = rb_tree_of<item, &item::rb>;

bool less_item(const item &a, const item &b)
{
    return a.key < b.key;
}

int cmp_key(int k, const item &i)
{
    return k < i.key ? -1 : k > i.key;
}

// Black height of the subtree at n; fails the test on any broken invariant.
int check_subtree(const rbtree_node *n, const rbtree_node *parent, size_t *count)
{
    if (!n)
        return 1;
    ++*count;
    EXPECT_EQ(rb_parent(n), parent);
    EXPECT_EQ(n->__rb_parent_color & 2, 0u);
    if (rb_is_red(n)) {
        EXPECT_TRUE(!n->rb_left || rb_is_black(n->rb_left)) << "red-red";
        EXPECT_TRUE(!n->rb_right || rb_is_black(n->rb_right)) << "red-red";
    }
    const int l = check_subtree(n->rb_left, n, count);
    const int r = check_subtree(n->rb_right, n, count);
    EXPECT_EQ(l, r) << "black height";
    return l + (rb_is_black(n) ? 1 : 0);
}

void check_tree(const rbtree_root *root, const std::map<int, item *> &model)
{
    if (root->rb_node)
        ASSERT_TRUE(rb_is_black(root->rb_node));
    size_t count = 0;
    check_subtree(root->rb_node, nullptr, &count);
    ASSERT_EQ(count, model.size());
    auto it = model.begin();
    for (item *i = tree::first(root); i; i = tree::next(i), ++it)
        ASSERT_EQ(i, it->second);
    auto rit = model.rbegin();
    for (item *i = tree::last(root); i; i = tree::prev(i), ++rit)
        ASSERT_EQ(i, rit->second);
}

int height(const rbtree_node *n)
{
    return n ? 1 + std::max(height(n->rb_left), height(n->rb_right)) : 0;
}

TEST(Rbtree, AscendingInsertStaysBalanced)
{
    std::vector<item> items(4096);
    rbtree_root root = RB_ROOT;
    std::map<int, item *> model;
    for (int i = 0; i < 4096; i++) {
        items[i].key = i;
        tree::add(&items[i], &root, less_item);
        model[i] = &items[i];
        ASSERT_TRUE(rb_is_black(root.rb_node));
        ASSERT_LE(height(root.rb_node), 2 * std::log2(i + 2));
    }
    check_tree(&root, model);
}

TEST(Rbtree, RandomOperationsMatchMap)
{
    std::mt19937 rng(12345);
    constexpr int KEYS = 5000;
    std::vector<item> items(KEYS);
    rbtree_root root = RB_ROOT;
    std::map<int, item *> model;
    for (int i = 0; i < KEYS; i++) {
        items[i].key = i;
        RB_CLEAR_NODE(&items[i].rb);
    }
    for (long op = 0; op < 1'000'000; op++) {
        const int k = static_cast<int>(rng() % KEYS);
        item *i = &items[k];
        switch (rng() % 4) {
        case 0:
        case 1:
            if (RB_EMPTY_NODE(&i->rb)) {
                tree::add(i, &root, less_item);
                model[k] = i;
            }
            break;
        case 2:
            if (!RB_EMPTY_NODE(&i->rb)) {
                rb_erase(&i->rb, &root);
                RB_CLEAR_NODE(&i->rb);
                model.erase(k);
            }
            break;
        case 3: {
            item *found = tree::find(k, &root, cmp_key);
            auto it = model.find(k);
            ASSERT_EQ(found, it == model.end() ? nullptr : it->second);
            break;
        }
        }
        if (op % 20000 == 0)
            check_tree(&root, model);
    }
    check_tree(&root, model);
}

TEST(Rbtree, PostorderVisitsChildrenBeforeParents)
{
    std::vector<item> items(300);
    rbtree_root root = RB_ROOT;
    std::mt19937 rng(7);
    for (int i = 0; i < 300; i++) {
        items[i].key = static_cast<int>(rng());
        tree::add(&items[i], &root, less_item);
    }
    std::map<const rbtree_node *, int> seen;
    const rbtree_node *last = nullptr;
    for (const rbtree_node *n = rb_first_postorder(&root); n; n = rb_next_postorder(n)) {
        ASSERT_EQ(seen.count(n), 0u);
        if (n->rb_left)
            ASSERT_EQ(seen.count(n->rb_left), 1u);
        if (n->rb_right)
            ASSERT_EQ(seen.count(n->rb_right), 1u);
        seen[n] = 1;
        last = n;
    }
    EXPECT_EQ(seen.size(), 300u);
    EXPECT_EQ(last, root.rb_node);

    rbtree_root empty = RB_ROOT;
    EXPECT_EQ(rb_first_postorder(&empty), nullptr);
    EXPECT_EQ(rb_first(&empty), nullptr);
    EXPECT_EQ(rb_last(&empty), nullptr);
}

TEST(Rbtree, NodeOutsideTreeHasNoNeighbours)
{
    item lone{};
    RB_CLEAR_NODE(&lone.rb);
    EXPECT_EQ(rb_next(&lone.rb), nullptr);
    EXPECT_EQ(rb_prev(&lone.rb), nullptr);
}

TEST(Rbtree, ReplaceKeepsShapeAndColour)
{
    for (bool rcu : {false, true}) {
        std::vector<item> items(64);
        rbtree_root root = RB_ROOT;
        std::map<int, item *> model;
        for (int i = 0; i < 64; i++) {
            items[i].key = i * 2;
            tree::add(&items[i], &root, less_item);
            model[i * 2] = &items[i];
        }
        for (int victim : {0, 31, 63}) {
            item repl{};
            repl.key = items[victim].key;
            const unsigned long color = rb_color(&items[victim].rb);
            if (rcu)
                rb_replace_node_rcu(&items[victim].rb, &repl.rb, &root);
            else
                rb_replace_node(&items[victim].rb, &repl.rb, &root);
            EXPECT_EQ(rb_color(&repl.rb), color);
            model[repl.key] = &repl;
            check_tree(&root, model);
            // Put the original back for the next round.
            rb_replace_node(&repl.rb, &items[victim].rb, &root);
            model[repl.key] = &items[victim];
        }
        check_tree(&root, model);
    }
}

TEST(Rbtree, CachedLeftmostFollowsEraseAndInsert)
{
    std::vector<item> items(10);
    rbtree_root_leftmost root = RB_ROOT_CACHED;
    for (int i = 0; i < 10; i++) {
        items[i].key = 10 - i;
        tree::add_cached(&items[i], &root, less_item);
        EXPECT_EQ(rb_first_cached(&root), &items[i].rb);
    }
    rb_erase_cached(&items[9].rb, &root);
    EXPECT_EQ(rb_first_cached(&root), &items[8].rb);
}

} // namespace
