// Test keys, objects and a structure checker for the associative array.
#pragma once

#include <kovra/assoc_array.h>
#include <kovra/err.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace assoc_test {

constexpr int KEY_WORDS = 4;
constexpr int KEY_BITS = KEY_WORDS * 64;

struct test_key {
    std::array<uint64_t, KEY_WORDS> w{};
    auto operator<=>(const test_key &) const = default;

    // A copy with bit `bit` inverted.
    test_key flip(int bit) const
    {
        test_key k = *this;
        k.w[bit / 64] ^= 1ULL << (bit % 64);
        return k;
    }
    // A copy with the 4-bit group at `level` set to v.
    test_key with_nibble(int level, unsigned v) const
    {
        test_key k = *this;
        k.w[level / 64] &= ~(0xfULL << (level % 64));
        k.w[level / 64] |= uint64_t(v & 15) << (level % 64);
        return k;
    }
};

constexpr uint64_t OBJ_MAGIC = 0x6b6f7672614f424aULL;

// Reference counted so that the retain callback of a collection can take
// a reference for the copy, as a real user would.
struct test_obj {
    uint64_t magic = OBJ_MAGIC;
    test_key key;
    int tag = -1;
    std::atomic<int> refs{1};
};

inline std::atomic<long> live_objects{0};

inline test_obj *make_obj(const test_key &k, int tag = -1)
{
    // Objects must be at least 2-byte aligned: the low bit marks metadata.
    auto *o = new test_obj;
    o->key = k;
    o->tag = tag;
    live_objects++;
    return o;
}

inline void put_obj(test_obj *o)
{
    EXPECT_EQ(o->magic, OBJ_MAGIC);
    if (--o->refs == 0) {
        o->magic = 0;
        delete o;
        live_objects--;
    }
}

inline unsigned long chunk_of(const test_key &k, int level)
{
    const int i = level / 64;
    return i < KEY_WORDS ? k.w[i] : 0;
}

inline const assoc_array_callbacks test_ops = {
    .get_key_chunk = [](const void *index_key, int level) {
        return chunk_of(*static_cast<const test_key *>(index_key), level);
    },
    .get_object_key_chunk = [](const void *object, int level) {
        return chunk_of(static_cast<const test_obj *>(object)->key, level);
    },
    .compare_object = [](const void *object, const void *index_key) {
        return static_cast<const test_obj *>(object)->key == *static_cast<const test_key *>(index_key);
    },
    .diff_objects = [](const void *object, const void *index_key) {
        const test_key &a = static_cast<const test_obj *>(object)->key;
        const test_key &b = *static_cast<const test_key *>(index_key);
        for (int i = 0; i < KEY_WORDS; i++)
            if (uint64_t x = a.w[i] ^ b.w[i])
                return i * 64 + __builtin_ctzll(x);
        return KEY_BITS;
    },
    .free_object = [](void *object) { put_obj(static_cast<test_obj *>(object)); },
};

inline test_obj *as_obj(const assoc_array_ptr *leaf)
{
    return static_cast<test_obj *>(assoc_array_ptr_to_leaf(leaf));
}

// Shape of a tree, for tests that look at what the edits built.
struct tree_stats {
    int nodes = 0;
    int shortcuts = 0;
    int empty_nodes = 0;
    int max_depth = 0;
};

// Checks every structural rule of the tree and returns its leaves in
// iteration order: back pointers and parent slots, branch counts, shortcut
// keys zero at and above their level, no shortcut after a shortcut, each
// leaf on its key's path (never under a slot that holds metadata), and the
// array's leaf count.
class checker {
public:
    explicit checker(const assoc_array &a) : array_(a) {}

    std::vector<test_obj *> run()
    {
        leaves_.clear();
        stats_ = {};
        if (!array_.root) {
            EXPECT_EQ(array_.nr_leaves_on_tree, 0u);
            return leaves_;
        }
        const unsigned long n = visit(array_.root, nullptr, -1, 0, true, {}, 0, 1);
        EXPECT_EQ(n, array_.nr_leaves_on_tree);
        EXPECT_EQ(n, leaves_.size());
        return leaves_;
    }
    const tree_stats &stats() const { return stats_; }

private:
    // `level`: the level of the node that holds `ptr` (or 0 at the root);
    // `prefix`: the key bits every leaf below must share below `fixed`.
    unsigned long visit(const assoc_array_ptr *ptr, const assoc_array_ptr *parent, int slot,
                        int level, bool at_root, test_key prefix, int prefix_bits, int depth)
    {
        stats_.max_depth = std::max(stats_.max_depth, depth);
        if (assoc_array_ptr_is_shortcut(ptr)) {
            const aa_shortcut *s = assoc_array_ptr_to_shortcut(ptr);
            stats_.shortcuts++;
            EXPECT_EQ(s->back_pointer, parent);
            if (slot >= 0)
                EXPECT_EQ((int)s->parent_slot, slot);
            if (parent)
                EXPECT_FALSE(assoc_array_ptr_is_shortcut(parent));
            const int skip = s->skip_to_level;
            EXPECT_EQ(skip % 4, 0);
            EXPECT_GE(skip, at_root ? 4 : level + 4);
            const int words = (skip + 63) / 64;
            for (int b = skip; b < words * 64; b++)
                EXPECT_FALSE((s->index_key[b / 64] >> (b % 64)) & 1) << "bit " << b;
            for (int i = 0; i < words; i++)
                prefix.w[i] = s->index_key[i];
            EXPECT_TRUE(s->next_node && assoc_array_ptr_is_meta(s->next_node) &&
                        assoc_array_ptr_is_node(s->next_node));
            return visit_node(assoc_array_ptr_to_node(s->next_node), ptr, 0, skip, prefix, skip,
                              depth + 1);
        }
        return visit_node(assoc_array_ptr_to_node(ptr), parent, slot, at_root ? 0 : level + 4,
                          prefix, prefix_bits, depth);
    }

    unsigned long visit_node(const aa_node *n, const assoc_array_ptr *parent, int slot,
                             int level, test_key prefix, int prefix_bits, int depth)
    {
        stats_.nodes++;
        EXPECT_EQ(n->back_pointer, parent);
        if (slot >= 0)
            EXPECT_EQ(n->parent_slot, slot);
        unsigned long count = 0;
        bool any = false;
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
            const assoc_array_ptr *p = n->slots[i];
            if (!p)
                continue;
            any = true;
            if (assoc_array_ptr_is_meta(p))
                continue;
            test_obj *o = as_obj(p);
            EXPECT_EQ(o->magic, OBJ_MAGIC);
            leaves_.push_back(o);
            count++;
            // The leaf's own slot at this level must not lead elsewhere.
            const unsigned seg = (chunk_of(o->key, level) >> (level % 64)) & 15;
            EXPECT_FALSE(assoc_array_ptr_is_meta(n->slots[seg]));
            EXPECT_EQ(assoc_array_find(&array_, &test_ops, &o->key), o);
            for (int w = 0; w * 64 < prefix_bits; w++) {
                    uint64_t mask = prefix_bits - w * 64 >= 64 ? ~0ULL : (1ULL << (prefix_bits - w * 64)) - 1;
                    EXPECT_EQ(o->key.w[w] & mask, prefix.w[w] & mask);
                }
        }
        if (!any)
            stats_.empty_nodes++;
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
            const assoc_array_ptr *p = n->slots[i];
            if (assoc_array_ptr_is_meta(p))
                count += visit(p, assoc_array_node_to_ptr(n), i, level, false, prefix, prefix_bits,
                               depth + 1);
        }
        EXPECT_EQ(count, n->nr_leaves_on_branch);
        return count;
    }

    const assoc_array &array_;
    std::vector<test_obj *> leaves_;
    tree_stats stats_;
};

// Every block and link of the tree, to show that a failed edit changed
// nothing.
inline void dump(const assoc_array_ptr *p, std::string &out)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%p;", (const void *)p);
    out += buf;
    if (!p || assoc_array_ptr_is_leaf(p))
        return;
    if (assoc_array_ptr_is_shortcut(p)) {
        const aa_shortcut *s = assoc_array_ptr_to_shortcut(p);
        snprintf(buf, sizeof buf, "S%u/%u/%p[", s->skip_to_level, s->parent_slot, (void *)s->back_pointer);
        out += buf;
        dump(s->next_node, out);
        out += "]";
        return;
    }
    const aa_node *n = assoc_array_ptr_to_node(p);
    snprintf(buf, sizeof buf, "N%lu/%u/%p[", n->nr_leaves_on_branch, n->parent_slot, (void *)n->back_pointer);
    out += buf;
    for (const assoc_array_ptr *c : n->slots)
        dump(c, out);
    out += "]";
}

inline std::string dump(const assoc_array &a)
{
    std::string out = std::to_string(a.nr_leaves_on_tree) + ":";
    dump(a.root, out);
    return out;
}

// The array with the writer-side conveniences the tests need.
struct harness {
    assoc_array array;

    harness() { assoc_array_init(&array); }
    ~harness()
    {
        assoc_array_destroy(&array, &test_ops);
        rcu_barrier();
    }

    // Inserts or replaces; returns 0 or the error.
    int insert(const test_key &k, test_obj *o)
    {
        aa_edit *edit = assoc_array_insert(&array, &test_ops, &k, o);
        if (IS_ERR(edit))
            return PTR_ERR(edit);
        assoc_array_apply_edit(edit);
        return 0;
    }
    test_obj *add(const test_key &k, int tag = -1)
    {
        test_obj *o = make_obj(k, tag);
        EXPECT_EQ(insert(k, o), 0);
        return o;
    }
    // 1 when deleted, 0 when absent, or the error.
    int erase(const test_key &k)
    {
        aa_edit *edit = assoc_array_delete(&array, &test_ops, &k);
        if (!edit)
            return 0;
        if (IS_ERR(edit))
            return PTR_ERR(edit);
        assoc_array_apply_edit(edit);
        return 1;
    }
    test_obj *find(const test_key &k) const
    {
        return static_cast<test_obj *>(assoc_array_find(&array, &test_ops, &k));
    }
    std::vector<test_obj *> check() const { return checker(array).run(); }
    std::vector<test_obj *> iterate() const
    {
        std::vector<test_obj *> out;
        assoc_array_iterate(&array, [](const void *o, void *d) {
            static_cast<std::vector<test_obj *> *>(d)->push_back(
                const_cast<test_obj *>(static_cast<const test_obj *>(o)));
            return 0;
        }, &out);
        return out;
    }
};

} // namespace assoc_test
