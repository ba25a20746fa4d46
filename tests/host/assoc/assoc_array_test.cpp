// Associative array: the shapes edits build, deletion and collapse, clearing,
// garbage collection, and allocation failure in the middle of every edit.

#include "assoc_test_util.h"
#include "kernel_env.h"

#include <kovra/errno.h>

#include <algorithm>
#include <functional>
#include <set>

using namespace assoc_test;

namespace {

test_key key_with_nibble0(unsigned v)
{
    return test_key{}.with_nibble(0, v);
}

// Keys sharing bits 0..99 (a fixed pattern) and told apart from bit 100 on.
test_key shared100(unsigned i)
{
    test_key k;
    k.w[0] = 0x0123456789abcdefULL;
    k.w[1] = 0x0000000fedcba987ULL;
    k = k.with_nibble(100, i % 16);
    k.w[2] = i / 16;
    return k;
}

std::set<test_obj *> as_set(const std::vector<test_obj *> &v)
{
    return {v.begin(), v.end()};
}

const aa_node *root_node(const harness &h)
{
    EXPECT_TRUE(h.array.root && assoc_array_ptr_is_node(h.array.root));
    return assoc_array_ptr_to_node(h.array.root);
}

struct slot_census {
    int leaves = 0;
    std::vector<const aa_node *> nodes;
    int shortcuts = 0;
};

slot_census census(const aa_node *n)
{
    slot_census c;
    for (const assoc_array_ptr *p : n->slots) {
        if (!p)
            continue;
        if (assoc_array_ptr_is_leaf(p))
            c.leaves++;
        else if (assoc_array_ptr_is_node(p))
            c.nodes.push_back(assoc_array_ptr_to_node(p));
        else
            c.shortcuts++;
    }
    return c;
}

class AssocArray : public ::testing::Test {
protected:
    void TearDown() override
    {
        rcu_barrier();
        EXPECT_EQ(live_objects.load(), 0);
    }
};

TEST_F(AssocArray, EmptyArray)
{
    harness h;
    const test_key zero{};
    EXPECT_EQ(h.find(zero), nullptr);
    EXPECT_EQ(assoc_array_delete(&h.array, &test_ops, &zero), nullptr);
    EXPECT_EQ(assoc_array_clear(&h.array, &test_ops), nullptr);
    EXPECT_EQ(assoc_array_gc(&h.array, &test_ops, [](void *, void *) { return true; }, nullptr), 0);
    EXPECT_EQ(h.array.root, nullptr);
    EXPECT_TRUE(h.iterate().empty());
}

TEST_F(AssocArray, SeventeenthKeySplitsFullRoot)
{
    harness h;
    std::vector<test_obj *> objs;
    for (unsigned v = 0; v < 16; v++)
        objs.push_back(h.add(key_with_nibble0(v)));
    slot_census c = census(root_node(h));
    EXPECT_EQ(c.leaves, 16);
    EXPECT_TRUE(c.nodes.empty());

    // Shares nibble 0 with the key in value 9, differs in nibble 1.
    test_key k = key_with_nibble0(9).with_nibble(4, 3);
    objs.push_back(h.add(k));
    h.check();
    c = census(root_node(h));
    EXPECT_EQ(c.leaves, 15);
    ASSERT_EQ(c.nodes.size(), 1u);
    EXPECT_EQ(root_node(h)->slots[9], assoc_array_node_to_ptr(c.nodes[0]));
    EXPECT_EQ(c.nodes[0]->nr_leaves_on_branch, 2u);
    EXPECT_EQ(census(c.nodes[0]).leaves, 2);
    EXPECT_EQ(root_node(h)->nr_leaves_on_branch, 17u);
    for (test_obj *o : objs)
        EXPECT_EQ(h.find(o->key), o);
}

TEST_F(AssocArray, SharedPrefixBuildsShortcut)
{
    harness h;
    std::vector<test_obj *> objs;
    for (unsigned i = 0; i < 17; i++)
        objs.push_back(h.add(shared100(i)));
    h.check();

    ASSERT_TRUE(assoc_array_ptr_is_meta(h.array.root) && assoc_array_ptr_is_shortcut(h.array.root));
    const aa_shortcut *s = assoc_array_ptr_to_shortcut(h.array.root);
    EXPECT_EQ(s->skip_to_level, 100u);
    EXPECT_EQ(s->index_key[0], shared100(0).w[0]);
    EXPECT_EQ(s->index_key[1], shared100(0).w[1] & ((1ULL << 36) - 1));
    const aa_node *x = assoc_array_ptr_to_node(s->next_node);
    slot_census c = census(x);
    EXPECT_EQ(c.leaves, 15);
    ASSERT_EQ(c.nodes.size(), 1u);
    EXPECT_EQ(census(c.nodes[0]).leaves, 2);
    EXPECT_TRUE(census(c.nodes[0]).nodes.empty());
    for (test_obj *o : objs)
        EXPECT_EQ(h.find(o->key), o);
    // A key that agrees on every checked nibble but one bit under the
    // shortcut must not be found.
    EXPECT_EQ(h.find(shared100(3).flip(50)), nullptr);
    EXPECT_EQ(h.find(shared100(3).flip(99)), nullptr);
}

// Builders of trees with a shortcut, for keys that leave it part way.
struct shortcut_tree {
    const char *name;
    std::function<std::vector<test_obj *>(harness &)> build;
    int first_bit; // lowest bit a diverging key may differ at
};

std::vector<test_obj *> build_root_shortcut(harness &h)
{
    std::vector<test_obj *> objs;
    for (unsigned i = 0; i < 17; i++)
        objs.push_back(h.add(shared100(i)));
    return objs;
}

// A root node with other keys, the shared-prefix keys under a shortcut in
// the slot of their first nibble.
std::vector<test_obj *> build_inner_shortcut(harness &h)
{
    std::vector<test_obj *> objs;
    const unsigned first = shared100(0).w[0] & 15;
    for (unsigned v = 0; v < 16; v++)
        if (v != first)
            objs.push_back(h.add(key_with_nibble0(v)));
    for (unsigned i = 0; i < 17; i++)
        objs.push_back(h.add(shared100(i)));
    const aa_node *root = root_node(h);
    EXPECT_TRUE(assoc_array_ptr_is_meta(root->slots[first]) &&
                assoc_array_ptr_is_shortcut(root->slots[first]));
    return objs;
}

TEST_F(AssocArray, KeyLeavingShortcutPartWay)
{
    const shortcut_tree trees[] = {
        {"root shortcut", build_root_shortcut, 0},
        {"shortcut in a node", build_inner_shortcut, 4},
    };
    // Around nibble and word boundaries, at the first nibble the shortcut
    // covers and at its last.
    const int bits[] = {0, 1, 3, 4, 5, 7, 8, 31, 60, 63, 64, 65, 67, 68, 96, 99};
    for (const shortcut_tree &t : trees) {
        for (int bit : bits) {
            if (bit < t.first_bit)
                continue;
            SCOPED_TRACE(std::string(t.name) + " bit " + std::to_string(bit));
            harness h;
            std::vector<test_obj *> objs = t.build(h);
            objs.push_back(h.add(shared100(5).flip(bit)));
            h.check();
            for (test_obj *o : objs)
                EXPECT_EQ(h.find(o->key), o);
            // And a second key through the new node.
            objs.push_back(h.add(shared100(5).flip(bit).flip(bit ^ 1)));
            std::set<test_obj *> seen = as_set(h.check());
            EXPECT_EQ(seen, as_set(objs));
        }
    }
}

// Keys sharing bits 0..99, nibble 7 at bit 100 and told apart from bit 150.
test_key sevens(unsigned i)
{
    return shared100(0).with_nibble(100, 7).with_nibble(152, i % 16).with_nibble(156, i / 16);
}

TEST_F(AssocArray, ClusterBehindShortcutReplacesIt)
{
    harness h;
    std::vector<test_obj *> objs;
    for (unsigned i = 0; i < 16; i++)
        objs.push_back(h.add(sevens(i)));
    // Splits at bit 100 behind a shortcut, the sevens in a child node...
    const test_key three = shared100(0).with_nibble(100, 3);
    h.add(three);
    // ...which collapses back into one node of sevens behind the shortcut.
    ASSERT_EQ(h.erase(three), 1);
    h.check();
    ASSERT_TRUE(assoc_array_ptr_is_shortcut(h.array.root));
    const aa_shortcut *s = assoc_array_ptr_to_shortcut(h.array.root);
    EXPECT_EQ(s->skip_to_level, 100u);
    EXPECT_EQ(census(assoc_array_ptr_to_node(s->next_node)).leaves, 16);

    // A seventeenth seven clusters with all of them: one longer shortcut
    // takes the old one's place rather than following it.
    objs.push_back(h.add(sevens(16)));
    checker chk(h.array);
    EXPECT_EQ(as_set(chk.run()), as_set(objs));
    EXPECT_EQ(chk.stats().shortcuts, 1);
    ASSERT_TRUE(assoc_array_ptr_is_shortcut(h.array.root));
    EXPECT_EQ(assoc_array_ptr_to_shortcut(h.array.root)->skip_to_level, 152u);
    for (unsigned i = 17; i < 40; i++)
        objs.push_back(h.add(sevens(i)));
    EXPECT_EQ(as_set(h.check()), as_set(objs));
}

TEST_F(AssocArray, ReplaceKeepsCountAndFreesOld)
{
    harness h;
    for (unsigned i = 0; i < 20; i++)
        h.add(shared100(i));
    test_obj *fresh = make_obj(shared100(7), 1);
    test_obj *other = make_obj(shared100(7), 2);
    aa_edit *edit = assoc_array_insert(&h.array, &test_ops, &fresh->key, fresh);
    ASSERT_FALSE(IS_ERR(edit));
    // The caller may change its mind about the object before applying.
    assoc_array_insert_set_object(edit, other);
    assoc_array_apply_edit(edit);
    put_obj(fresh);
    rcu_barrier();
    EXPECT_EQ(h.array.nr_leaves_on_tree, 20u);
    EXPECT_EQ(h.find(shared100(7)), other);
    EXPECT_EQ(live_objects.load(), 20);
    h.check();
}

TEST_F(AssocArray, CancelledEditLeavesArrayAlone)
{
    harness h;
    for (unsigned v = 0; v < 16; v++)
        h.add(key_with_nibble0(v));
    const std::string before = dump(h.array);
    test_obj *o = make_obj(key_with_nibble0(3).with_nibble(4, 1));
    aa_edit *edit = assoc_array_insert(&h.array, &test_ops, &o->key, o);
    ASSERT_FALSE(IS_ERR(edit));
    assoc_array_cancel_edit(edit);
    EXPECT_EQ(dump(h.array), before);
    put_obj(o);
}

TEST_F(AssocArray, DeleteAbsentKeys)
{
    harness h;
    build_inner_shortcut(h);
    const std::string before = dump(h.array);
    // Ends at a node without a match, and leaves a shortcut part way.
    for (const test_key &k : {key_with_nibble0(2).with_nibble(4, 9), shared100(3).flip(70),
                              shared100(40)}) {
        EXPECT_EQ(assoc_array_delete(&h.array, &test_ops, &k), nullptr);
        EXPECT_EQ(dump(h.array), before);
    }
}

TEST_F(AssocArray, DeletingLastKeyEmptiesArray)
{
    for (int n : {1, 17, 40}) {
        SCOPED_TRACE(n);
        harness h;
        for (int i = 0; i < n; i++)
            h.add(shared100(i));
        for (int i = n - 1; i >= 0; i--) {
            EXPECT_EQ(h.erase(shared100(i)), 1);
            h.check();
        }
        EXPECT_EQ(h.array.root, nullptr);
        EXPECT_EQ(h.array.nr_leaves_on_tree, 0u);
        rcu_barrier();
        EXPECT_EQ(live_objects.load(), 0);
    }
}

TEST_F(AssocArray, DeleteCollapsesSmallSubtree)
{
    struct collapse_case {
        const char *name;
        std::function<std::vector<test_obj *>(harness &)> build;
        test_key victim;
    };
    auto build_split_root = [](harness &h) {
        std::vector<test_obj *> objs;
        for (unsigned v = 0; v < 16; v++)
            objs.push_back(h.add(key_with_nibble0(v)));
        objs.push_back(h.add(key_with_nibble0(9).with_nibble(4, 3)));
        return objs;
    };
    const collapse_case cases[] = {
        {"leaf of the root", build_split_root, key_with_nibble0(2)},
        {"leaf of the child", build_split_root, key_with_nibble0(9).with_nibble(4, 3)},
        {"under a shortcut", build_root_shortcut, shared100(16)},
        {"under a shortcut, upper leaf", build_root_shortcut, shared100(1)},
    };
    for (const collapse_case &c : cases) {
        SCOPED_TRACE(c.name);
        harness h;
        std::vector<test_obj *> objs = c.build(h);
        ASSERT_EQ(h.erase(c.victim), 1);
        std::vector<test_obj *> left = h.check();
        EXPECT_EQ(left.size(), 16u);
        // One node of 16 leaves (behind the shortcut when there is one).
        const assoc_array_ptr *p = h.array.root;
        if (assoc_array_ptr_is_shortcut(p))
            p = assoc_array_ptr_to_shortcut(p)->next_node;
        slot_census census_after = census(assoc_array_ptr_to_node(p));
        EXPECT_EQ(census_after.leaves, 16);
        EXPECT_TRUE(census_after.nodes.empty());
        EXPECT_EQ(h.find(c.victim), nullptr);
    }
}

TEST_F(AssocArray, ClearFreesEverything)
{
    harness h;
    build_inner_shortcut(h);
    aa_edit *edit = assoc_array_clear(&h.array, &test_ops);
    ASSERT_FALSE(IS_ERR_OR_NULL(edit));
    assoc_array_apply_edit(edit);
    rcu_barrier();
    EXPECT_EQ(h.array.root, nullptr);
    EXPECT_EQ(h.array.nr_leaves_on_tree, 0u);
    EXPECT_EQ(live_objects.load(), 0);
    // And the array is usable again.
    h.add(shared100(1));
    h.check();
}

TEST_F(AssocArray, IterateStopsAtFirstNonzero)
{
    harness h;
    for (unsigned i = 0; i < 40; i++)
        h.add(shared100(i));
    struct state {
        int calls = 0;
    } st;
    const int ret = assoc_array_iterate(&h.array, [](const void *, void *d) {
        auto *s = static_cast<state *>(d);
        return ++s->calls == 5 ? 42 : 0;
    }, &st);
    EXPECT_EQ(ret, 42);
    EXPECT_EQ(st.calls, 5);
}

bool retain_if(void *object, void *data)
{
    auto &pred = *static_cast<std::function<bool(const test_obj *)> *>(data);
    auto *o = static_cast<test_obj *>(object);
    if (!pred(o))
        return false;
    o->refs++;
    return true;
}

TEST_F(AssocArray, GcRetainingNothingLeavesEmptyRoot)
{
    for (auto build : {build_root_shortcut, build_inner_shortcut}) {
        harness h;
        build(h);
        std::function<bool(const test_obj *)> none = [](const test_obj *) { return false; };
        ASSERT_EQ(assoc_array_gc(&h.array, &test_ops, retain_if, &none), 0);
        rcu_barrier();
        EXPECT_EQ(h.array.nr_leaves_on_tree, 0u);
        ASSERT_TRUE(h.array.root && assoc_array_ptr_is_node(h.array.root));
        EXPECT_EQ(census(root_node(h)).leaves + census(root_node(h)).shortcuts, 0);
        EXPECT_TRUE(census(root_node(h)).nodes.empty());
        EXPECT_EQ(live_objects.load(), 0);
        // An empty root still takes new keys.
        h.add(key_with_nibble0(4));
        EXPECT_EQ(h.check().size(), 1u);
    }
}

TEST_F(AssocArray, GcKeepsRetainedAndCompacts)
{
    struct gc_case {
        const char *name;
        std::function<bool(const test_obj *)> keep;
    };
    const gc_case cases[] = {
        {"all", [](const test_obj *) { return true; }},
        {"even", [](const test_obj *o) { return (o->tag & 1) == 0; }},
        {"few", [](const test_obj *o) { return o->tag % 13 == 0; }},
        {"one", [](const test_obj *o) { return o->tag == 77; }},
        {"shared prefix only", [](const test_obj *o) { return o->tag >= 1000; }},
    };
    for (const gc_case &c : cases) {
        SCOPED_TRACE(c.name);
        harness h;
        std::set<test_obj *> expect;
        // Many small groups and one large shared-prefix group.
        for (int i = 0; i < 300; i++) {
            test_key k = key_with_nibble0(i % 16).with_nibble(4, (i / 16) % 16).with_nibble(64, i / 256);
            test_obj *o = h.add(k, i);
            if (c.keep(o))
                expect.insert(o);
        }
        for (int i = 0; i < 60; i++) {
            test_obj *o = h.add(shared100(i), 1000 + i);
            if (c.keep(o))
                expect.insert(o);
        }
        h.check();
        std::function<bool(const test_obj *)> keep = c.keep;
        ASSERT_EQ(assoc_array_gc(&h.array, &test_ops, retain_if, &keep), 0);
        rcu_barrier();
        EXPECT_EQ(as_set(h.check()), expect);
        EXPECT_EQ(live_objects.load(), (long)expect.size());
        for (test_obj *o : expect)
            EXPECT_EQ(o->refs.load(), 1);
        // Small branches are folded into their parents.
        checker chk(h.array);
        chk.run();
        if (expect.size() <= 16)
            EXPECT_EQ(chk.stats().nodes, 1);
    }
}

TEST_F(AssocArray, GcDropsNodesThatNoLongerBranch)
{
    // Keys sharing bits 0..99 under a root shortcut: a group sharing bits up
    // to 200 (behind a second shortcut below the node at bit 100) and a group
    // spread over bit 100.
    auto deep = [](unsigned i) { return shared100(0).with_nibble(100, 9).with_nibble(200, i % 16).with_nibble(204, i / 16); };
    auto spread = [](unsigned i) { return shared100(0).with_nibble(100, i % 9).with_nibble(104, i / 9); };
    struct gc_shape_case {
        const char *name;
        std::function<bool(const test_obj *)> keep;
        int shortcuts;         // after the collection
        unsigned skip_of_root; // 0: the root is a node
    };
    const gc_shape_case cases[] = {
        // The node at bit 100 holds only the inner shortcut: it goes, and the
        // root shortcut with it.
        {"deep group only", [](const test_obj *o) { return o->tag < 100; }, 1, 200},
        {"everything", [](const test_obj *) { return true; }, 2, 100},
        // Few enough to fit one node: no shortcut is worth keeping.
        {"handful", [](const test_obj *o) { return o->tag % 10 == 0; }, 0, 0},
    };
    for (const gc_shape_case &c : cases) {
        SCOPED_TRACE(c.name);
        harness h;
        std::set<test_obj *> expect;
        for (unsigned i = 0; i < 40; i++) {
            test_obj *o = h.add(deep(i), i);
            if (c.keep(o))
                expect.insert(o);
        }
        for (unsigned i = 0; i < 40; i++) {
            test_obj *o = h.add(spread(i), 100 + i);
            if (c.keep(o))
                expect.insert(o);
        }
        checker before(h.array);
        before.run();
        ASSERT_EQ(before.stats().shortcuts, 2);
        std::function<bool(const test_obj *)> keep = c.keep;
        ASSERT_EQ(assoc_array_gc(&h.array, &test_ops, retain_if, &keep), 0);
        rcu_barrier();
        checker after(h.array);
        EXPECT_EQ(as_set(after.run()), expect);
        EXPECT_EQ(after.stats().shortcuts, c.shortcuts);
        if (c.skip_of_root) {
            ASSERT_TRUE(assoc_array_ptr_is_shortcut(h.array.root));
            EXPECT_EQ(assoc_array_ptr_to_shortcut(h.array.root)->skip_to_level, c.skip_of_root);
        } else {
            EXPECT_TRUE(assoc_array_ptr_is_node(h.array.root));
        }
        // The collected tree takes further edits.
        for (unsigned i = 40; i < 60; i++)
            expect.insert(h.add(deep(i), i));
        EXPECT_EQ(as_set(h.check()), expect);
    }
}

// ---------------------------------------------------------------------------
// Allocation failure

struct insert_failure_case {
    const char *name;
    std::function<void(harness &)> build;
    test_key key;
};

TEST_F(AssocArray, FailedInsertLeavesArrayUnchanged)
{
    auto full_root = [](harness &h) {
        for (unsigned v = 0; v < 16; v++)
            h.add(key_with_nibble0(v));
    };
    auto clustered_root = [](harness &h) {
        for (unsigned i = 0; i < 16; i++)
            h.add(shared100(i));
    };
    const insert_failure_case cases[] = {
        {"empty tree", [](harness &) {}, key_with_nibble0(1)},
        {"free slot", [](harness &h) { h.add(key_with_nibble0(1)); }, key_with_nibble0(2)},
        {"replace", [](harness &h) { h.add(key_with_nibble0(1)); }, key_with_nibble0(1)},
        {"split", full_root, key_with_nibble0(5).with_nibble(4, 1)},
        {"cluster", clustered_root, shared100(16)},
        {"mid shortcut, both pieces", [](harness &h) { build_root_shortcut(h); }, shared100(2).flip(40)},
        {"mid shortcut, at the start", [](harness &h) { build_inner_shortcut(h); }, shared100(2).flip(4)},
        {"mid shortcut, at the end", [](harness &h) { build_inner_shortcut(h); }, shared100(2).flip(97)},
    };
    for (const insert_failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        harness h;
        c.build(h);
        std::set<test_obj *> before_set = as_set(h.check());
        int failures = 0;
        for (long n = 0;; n++) {
            const std::string before = dump(h.array);
            test_obj *o = make_obj(c.key);
            kovra_fail_allocation_after(n);
            aa_edit *edit = assoc_array_insert(&h.array, &test_ops, &c.key, o);
            kovra_allocations_succeed();
            if (!IS_ERR(edit)) {
                assoc_array_apply_edit(edit);
                break;
            }
            EXPECT_EQ(PTR_ERR(edit), -ENOMEM);
            EXPECT_EQ(dump(h.array), before);
            EXPECT_EQ(as_set(h.check()), before_set);
            put_obj(o);
            failures++;
        }
        EXPECT_GT(failures, 0);
        EXPECT_NE(h.find(c.key), nullptr);
        h.check();
    }
}

TEST_F(AssocArray, FailedDeleteClearAndGcLeaveArrayUnchanged)
{
    using edit_op = std::function<int(harness &)>;
    std::function<bool(const test_obj *)> keep_even = [](const test_obj *o) { return o->tag % 2 == 0; };
    const std::pair<const char *, edit_op> ops[] = {
        {"delete with collapse", [](harness &h) { return h.erase(shared100(16)) == 1 ? 0 : -ENOMEM; }},
        {"clear",
         [](harness &h) {
             aa_edit *e = assoc_array_clear(&h.array, &test_ops);
             if (IS_ERR(e))
                 return (int)PTR_ERR(e);
             assoc_array_apply_edit(e);
             return 0;
         }},
        {"gc", [&](harness &h) { return assoc_array_gc(&h.array, &test_ops, retain_if, &keep_even); }},
    };
    for (const auto &[name, op] : ops) {
        SCOPED_TRACE(name);
        harness h;
        build_inner_shortcut(h);
        int tag = 0;
        for (test_obj *o : h.check())
            o->tag = tag++;
        const std::set<test_obj *> before_set = as_set(h.check());
        int failures = 0;
        for (long n = 0;; n++) {
            const std::string before = dump(h.array);
            kovra_fail_allocation_after(n);
            const int err = op(h);
            kovra_allocations_succeed();
            if (err == 0)
                break;
            EXPECT_EQ(err, -ENOMEM);
            EXPECT_EQ(dump(h.array), before);
            EXPECT_EQ(as_set(h.check()), before_set);
            rcu_barrier();
            // A failed collection drops the references its copy took.
            for (test_obj *o : before_set)
                EXPECT_EQ(o->refs.load(), 1);
            failures++;
        }
        EXPECT_GT(failures, 0);
        h.check();
    }
}

} // namespace
