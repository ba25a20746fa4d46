// Associative array against std::map with colliding keys, and RCU readers
// racing a writer.

#include "assoc_test_util.h"
#include "kernel_env.h"

#include <kovra/errno.h>
#include <kovra/rcupdate.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

using namespace assoc_test;

namespace {

// Keys are one of a few fixed 256-bit patterns with up to two small values
// mixed in at positions around nibble and word boundaries: most pairs share
// long runs of leading bits, so nodes fill, split, cluster behind shortcuts
// and get cut part way along them.
class key_source {
public:
    explicit key_source(uint64_t seed) : rng_(seed)
    {
        std::mt19937_64 fixed(7);
        for (test_key &f : families_)
            for (uint64_t &w : f.w)
                w = fixed();
    }

    test_key next()
    {
        test_key k = families_[rng_() % families_.size()];
        const int mixes = rng_() % 3;
        for (int i = 0; i < mixes; i++) {
            const int pos = positions_[rng_() % positions_.size()];
            const uint64_t v = rng_() % 8;
            k.w[pos / 64] ^= v << (pos % 64);
            if (pos % 64 > 61 && pos / 64 + 1 < KEY_WORDS)
                k.w[pos / 64 + 1] ^= v >> (64 - pos % 64);
        }
        return k;
    }
    std::mt19937_64 &rng() { return rng_; }

private:
    std::mt19937_64 rng_;
    std::array<test_key, 4> families_;
    const std::array<int, 13> positions_{0, 3, 4, 7, 62, 63, 64, 65, 100, 127, 128, 190, 253};
};

bool retain_some(void *object, void *data)
{
    auto *o = static_cast<test_obj *>(object);
    auto *drop = static_cast<std::set<test_obj *> *>(data);
    if (drop->count(o))
        return false;
    o->refs++;
    return true;
}

TEST(AssocArrayRandom, MatchesMapOverMillionOperations)
{
    constexpr long OPS = 1'000'000;
    harness h;
    std::map<test_key, test_obj *> model;
    key_source keys(2024);
    auto &rng = keys.rng();

    auto verify = [&] {
        std::vector<test_obj *> leaves = h.check();
        std::vector<test_obj *> iterated = h.iterate();
        ASSERT_EQ(leaves.size(), model.size());
        ASSERT_EQ(iterated.size(), model.size());
        std::set<test_obj *> seen(iterated.begin(), iterated.end());
        ASSERT_EQ(seen.size(), model.size());
        for (const auto &[k, o] : model)
            ASSERT_TRUE(seen.count(o));
    };

    for (long op = 0; op < OPS; op++) {
        const test_key k = keys.next();
        const unsigned r = rng() % 100;
        if (r < 45) {
            test_obj *o = make_obj(k);
            ASSERT_EQ(h.insert(k, o), 0);
            model[k] = o;
        } else if (r < 85) {
            const int ret = h.erase(k);
            ASSERT_EQ(ret, model.erase(k) ? 1 : 0);
        } else {
            auto it = model.find(k);
            ASSERT_EQ(h.find(k), it == model.end() ? nullptr : it->second);
        }
        ASSERT_EQ(h.array.nr_leaves_on_tree, model.size());

        if (op % 20'000 == 19'999)
            verify();
        if (op % 100'000 == 50'000) {
            // Collect away about a third of the objects.
            std::set<test_obj *> drop;
            for (auto it = model.begin(); it != model.end();) {
                if (rng() % 3 == 0) {
                    drop.insert(it->second);
                    it = model.erase(it);
                } else {
                    ++it;
                }
            }
            ASSERT_EQ(assoc_array_gc(&h.array, &test_ops, retain_some, &drop), 0);
            verify();
        }
        if (op == OPS / 2) {
            aa_edit *edit = assoc_array_clear(&h.array, &test_ops);
            ASSERT_FALSE(IS_ERR(edit));
            if (edit)
                assoc_array_apply_edit(edit);
            model.clear();
            verify();
        }
    }
    verify();
    checker chk(h.array);
    chk.run();
    // The keys must actually have driven the interesting shapes.
    EXPECT_GT(chk.stats().shortcuts, 0);
    EXPECT_GT(chk.stats().max_depth, 3);
}

// Allocation failures sprinkled through a random workload: every failed
// edit leaves the array as it was.
TEST(AssocArrayRandom, RandomAllocationFailures)
{
    harness h;
    std::map<test_key, test_obj *> model;
    key_source keys(99);
    auto &rng = keys.rng();
    int failures = 0;
    for (int op = 0; op < 30'000; op++) {
        const test_key k = keys.next();
        const bool fail = rng() % 10 == 0;
        const std::string before = fail ? dump(h.array) : std::string();
        if (fail)
            kovra_fail_allocation_after(rng() % 4);
        int err;
        if (rng() % 2) {
            test_obj *o = make_obj(k);
            err = h.insert(k, o);
            if (err)
                put_obj(o);
            else
                model[k] = o;
        } else {
            err = h.erase(k);
            if (err == 1) {
                model.erase(k);
                err = 0;
            }
        }
        kovra_allocations_succeed();
        if (err) {
            ASSERT_TRUE(fail);
            ASSERT_EQ(err, -ENOMEM);
            ASSERT_EQ(dump(h.array), before);
            failures++;
        }
        if (op % 2000 == 0)
            ASSERT_EQ(h.check().size(), model.size());
    }
    EXPECT_GT(failures, 100);
    ASSERT_EQ(h.check().size(), model.size());
}

// Readers look up and iterate under RCU while one writer inserts, deletes
// and collects around a set of keys that never leave: every reader must
// always find those, and never meet a freed object.
TEST(AssocArrayRandom, RcuReadersDuringEdits)
{
    constexpr int STABLE = 300;
    constexpr int READERS = 3;
#if __has_feature(thread_sanitizer)
    constexpr int WRITES = 40'000;
#else
    constexpr int WRITES = 200'000;
#endif
    harness h;
    key_source keys(5);
    std::vector<test_key> stable;
    std::set<test_key> stable_set;
    while ((int)stable.size() < STABLE) {
        test_key k = keys.next();
        if (stable_set.insert(k).second) {
            h.add(k, (int)stable.size());
            stable.push_back(k);
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0}, walks{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < READERS; t++) {
        readers.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::vector<char> seen(STABLE);
            while (!stop.load()) {
                {
                    rcu_read_guard g;
                    for (int i = 0; i < 32; i++) {
                        const int s = rng() % STABLE;
                        auto *o = static_cast<const test_obj *>(
                            assoc_array_find(&h.array, &test_ops, &stable[s]));
                        if (!o || o->magic != OBJ_MAGIC || o->key != stable[s])
                            errors++;
                    }
                    lookups += 32;
                }
                if (rng() % 2 == 0) {
                    rcu_read_guard g;
                    std::fill(seen.begin(), seen.end(), 0);
                    struct walk_state {
                        std::vector<char> *seen;
                        std::atomic<int> *errors;
                    } ws{&seen, &errors};
                    assoc_array_iterate(&h.array, [](const void *obj, void *d) {
                        auto *w = static_cast<walk_state *>(d);
                        auto *o = static_cast<const test_obj *>(obj);
                        if (o->magic != OBJ_MAGIC)
                            (*w->errors)++;
                        else if (o->tag >= 0)
                            (*w->seen)[o->tag] = 1;
                        return 0;
                    }, &ws);
                    // An iteration racing an edit may see a leaf twice but
                    // never skips one that stays in the array.
                    if (std::count(seen.begin(), seen.end(), 1) != STABLE)
                        errors++;
                    walks++;
                }
                std::this_thread::yield();
            }
        });
    }

    auto &rng = keys.rng();
    std::set<test_key> churn;
    for (int op = 0; op < WRITES; op++) {
        const test_key k = keys.next();
        if (stable_set.count(k))
            continue;
        if (rng() % 2) {
            h.add(k);
            churn.insert(k);
        } else if (h.erase(k) == 1) {
            churn.erase(k);
        }
        if (op % 20'000 == 10'000) {
            std::set<test_obj *> drop;
            for (const test_key &c : churn)
                if (rng() % 2)
                    drop.insert(h.find(c));
            for (test_obj *o : drop)
                churn.erase(o->key);
            ASSERT_EQ(assoc_array_gc(&h.array, &test_ops, retain_some, &drop), 0);
        }
    }
    stop = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    EXPECT_GT(walks.load(), 0);
    EXPECT_EQ(h.check().size(), stable.size() + churn.size());
}

} // namespace
