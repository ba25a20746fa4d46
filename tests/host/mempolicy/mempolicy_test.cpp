// NUMA policies on the host: argument checks, creation against the allowed
// nodes and rebinding, the node and mask each allocation asks for, the text
// form, and the range tree of shared objects against a plain model.

#include "mempolicy_env.h"
#include "../../../mm/mempolicy_internal.h"

#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/sched.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

constexpr unsigned long bit(int n) { return 1UL << n; }
nodemask_t mask(unsigned long bits) { return nodemask_t{bits}; }

class Mempolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_memory_nodes(0xffff, 0xffff);
        if (!policy_cache)
            numa_policy_init();
        numa_default_policy();
        policy_zone = ZONE_NORMAL;
        alloc_calls.clear();
        bulk_fill_limit = ~0UL;
    }
    void TearDown() override { numa_default_policy(); }
};

TEST_F(Mempolicy, ModeArgumentChecks)
{
    struct Case {
        int arg;
        int err;
        int mode;
        unsigned short flags;
    } cases[] = {
        {6, -EINVAL, 0, 0},
        {-1, -EINVAL, 0, 0},
        {POLICY_BIND | POLICY_F_STATIC_NODES | POLICY_F_RELATIVE_NODES, -EINVAL, 0, 0},
        {POLICY_INTERLEAVE | POLICY_F_BALANCING, -EINVAL, 0, 0},
        {POLICY_BIND | POLICY_F_BALANCING, 0, POLICY_BIND,
         POLICY_F_BALANCING | POLICY_F_MIGRATE_ON_FAULT | POLICY_F_MOVE_TO_CPU_NODE},
        {POLICY_PREFERRED_MANY | POLICY_F_STATIC_NODES, 0, POLICY_PREFERRED_MANY, POLICY_F_STATIC_NODES},
        {POLICY_DEFAULT, 0, POLICY_DEFAULT, 0},
    };
    for (const Case &c : cases) {
        int mode = c.arg;
        unsigned short flags = 0;
        EXPECT_EQ(sanitize_mpol_flags(&mode, &flags), c.err) << std::hex << c.arg;
        if (c.err == 0) {
            EXPECT_EQ(mode, c.mode) << std::hex << c.arg;
            EXPECT_EQ(flags, c.flags) << std::hex << c.arg;
        }
    }
}

TEST_F(Mempolicy, CreationRules)
{
    const unsigned short stat = POLICY_F_STATIC_NODES, rel = POLICY_F_RELATIVE_NODES;
    struct Case {
        unsigned short mode, flags;
        unsigned long nodes;
        long err;          // 0: a policy, 1: no policy (default)
        unsigned short got; // mode of the new policy
    } cases[] = {
        {POLICY_DEFAULT, 0, 0, 1, 0},
        {POLICY_DEFAULT, 0, bit(0), -EINVAL, 0},
        {POLICY_PREFERRED, 0, 0, 0, POLICY_LOCAL},
        {POLICY_PREFERRED, stat, 0, -EINVAL, 0},
        {POLICY_PREFERRED, rel, bit(1), 0, POLICY_PREFERRED},
        {POLICY_LOCAL, 0, 0, 0, POLICY_LOCAL},
        {POLICY_LOCAL, 0, bit(1), -EINVAL, 0},
        {POLICY_LOCAL, rel, 0, -EINVAL, 0},
        {POLICY_BIND, 0, 0, -EINVAL, 0},
        {POLICY_INTERLEAVE, 0, 0, -EINVAL, 0},
        {POLICY_PREFERRED_MANY, 0, 0, -EINVAL, 0},
        {POLICY_INTERLEAVE, stat, bit(1) | bit(3), 0, POLICY_INTERLEAVE},
    };
    for (const Case &c : cases) {
        const nodemask_t nodes = mask(c.nodes);
        mempolicy *pol = mpol_new(c.mode, c.flags, &nodes);
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " flags " << c.flags << " nodes " << c.nodes);
        if (c.err < 0) {
            ASSERT_TRUE(IS_ERR(pol));
            EXPECT_EQ(PTR_ERR(pol), c.err);
        } else if (c.err == 1) {
            EXPECT_EQ(pol, nullptr);
        } else {
            ASSERT_FALSE(IS_ERR_OR_NULL(pol));
            EXPECT_EQ(pol->mode, c.got);
            EXPECT_EQ(pol->home_node, NUMA_NO_NODE);
            EXPECT_EQ(atomic_read(&pol->refcnt), 1);
            mpol_put(pol);
        }
    }
}

// A policy made against allowed nodes, then rebound to others.
struct RebindCase {
    unsigned short mode, flags;
    unsigned long user, allowed, first, rebound_to, after;
};

TEST_F(Mempolicy, ContextualiseAndRebind)
{
    const unsigned short stat = POLICY_F_STATIC_NODES, rel = POLICY_F_RELATIVE_NODES;
    const RebindCase cases[] = {
        // Relative masks fold onto whatever nodes are allowed.
        {POLICY_BIND, rel, bit(0) | bit(1), bit(4) | bit(5) | bit(6), bit(4) | bit(5), bit(2) | bit(7),
         bit(2) | bit(7)},
        {POLICY_INTERLEAVE, rel, bit(0) | bit(4), bit(4) | bit(5) | bit(6), bit(4) | bit(5), bit(8) | bit(9), bit(8)},
        // Static masks are only cut down to the allowed nodes; nothing left
        // means all of them.
        {POLICY_BIND, stat, bit(1) | bit(2), bit(1) | bit(2) | bit(3), bit(1) | bit(2), bit(2) | bit(5), bit(2)},
        {POLICY_BIND, stat, bit(1), bit(1), bit(1), bit(6) | bit(7), bit(6) | bit(7)},
        // Plain masks move by position among the allowed nodes.
        {POLICY_INTERLEAVE, 0, bit(1) | bit(3), bit(1) | bit(2) | bit(3), bit(1) | bit(3),
         bit(4) | bit(5) | bit(6), bit(4) | bit(6)},
        // Prefer keeps the lowest node and is never remapped.
        {POLICY_PREFERRED, 0, bit(5) | bit(6), bit(0) | bit(5) | bit(6), bit(5), bit(1) | bit(2), bit(5)},
    };
    for (const RebindCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " flags " << c.flags << " user " << c.user);
        const nodemask_t user = mask(c.user);
        mempolicy *pol = mpol_new(c.mode, c.flags, &user);
        ASSERT_FALSE(IS_ERR_OR_NULL(pol));
        ASSERT_EQ(mpol_set_nodemask(pol, &user, mask(c.allowed)), 0);
        EXPECT_EQ(pol->nodes.bits, c.first);
        mpol_rebind_policy(pol, mask(c.rebound_to));
        EXPECT_EQ(pol->nodes.bits, c.after);
        mpol_put(pol);
    }
}

TEST_F(Mempolicy, ContextualiseOutsideAllowedNodesFails)
{
    const nodemask_t user = mask(bit(9));
    mempolicy *pol = mpol_new(POLICY_BIND, 0, &user);
    ASSERT_FALSE(IS_ERR_OR_NULL(pol));
    EXPECT_EQ(mpol_set_nodemask(pol, &user, mask(bit(0) | bit(1))), -EINVAL);
    mpol_put(pol);
    // The task keeps its old policy when the new one cannot apply.
    set_memory_nodes(bit(0) | bit(1), bit(0) | bit(1));
    const nodemask_t first = mask(bit(1));
    ASSERT_EQ(do_set_mempolicy(POLICY_BIND, 0, &first), 0);
    EXPECT_EQ(do_set_mempolicy(POLICY_BIND, 0, &user), -EINVAL);
    ASSERT_NE(current->mempolicy, nullptr);
    EXPECT_EQ(current->mempolicy->nodes.bits, bit(1));
}

TEST_F(Mempolicy, EqualityAndCopies)
{
    const nodemask_t n = mask(bit(1) | bit(2));
    mempolicy *a = mpol_new(POLICY_BIND, 0, &n);
    ASSERT_EQ(mpol_set_nodemask(a, &n, node_states[N_MEMORY]), 0);
    mempolicy *b = mpol_dup(a);
    ASSERT_FALSE(IS_ERR_OR_NULL(b));
    EXPECT_EQ(atomic_read(&b->refcnt), 1);
    EXPECT_TRUE(__mpol_equal(a, b));
    b->home_node = 1;
    EXPECT_FALSE(__mpol_equal(a, b));
    b->home_node = NUMA_NO_NODE;
    b->nodes = mask(bit(1));
    EXPECT_FALSE(__mpol_equal(a, b));
    EXPECT_FALSE(__mpol_equal(a, nullptr));
    mpol_put(a);
    mpol_put(b);
}

TEST_F(Mempolicy, InterleaveWalksTheMaskFromItsLowestNode)
{
    const nodemask_t nodes = mask(bit(1) | bit(3));
    ASSERT_EQ(do_set_mempolicy(POLICY_INTERLEAVE, 0, &nodes), 0);
    for (int i = 0; i < 4; i++)
        alloc_pages_mpol(GFP_KERNEL, 0);
    ASSERT_EQ(alloc_calls.size(), 4u);
    const int want[] = {1, 3, 1, 3};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(alloc_calls[i].nid, want[i]) << i;
        EXPECT_EQ(alloc_calls[i].mask, ~0UL) << i;
    }
}

TEST_F(Mempolicy, InterleaveOfAnAreaFollowsTheOffset)
{
    const nodemask_t nodes = mask(bit(0) | bit(2) | bit(5));
    mempolicy *pol = mpol_new(POLICY_INTERLEAVE, 0, &nodes);
    ASSERT_EQ(mpol_set_nodemask(pol, &nodes, node_states[N_MEMORY]), 0);
    vm_area_struct area{};
    area.vm_start = 0x400000;
    area.vm_end = 0x800000;
    area.vm_page_index = 7;
    area.vm_numa_policy = pol;
    // Offset 7 + page i: node index (7 + i) mod 3.
    const int want[] = {2, 5, 0, 2};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(interleave_nid(pol, &area, area.vm_start + i * PAGE_SIZE, PAGE_SHIFT), want[i]) << i;
        alloc_calls.clear();
        vma_alloc_folio(GFP_HIGHUSER_MOVABLE, 0, &area, area.vm_start + i * PAGE_SIZE, false);
        ASSERT_EQ(alloc_calls.size(), 1u);
        EXPECT_EQ(alloc_calls[0].nid, want[i]) << i;
    }
    mpol_put(pol);
}

TEST_F(Mempolicy, BulkInterleaveSplitsTheCount)
{
    const nodemask_t nodes = mask(bit(0) | bit(1) | bit(2));
    ASSERT_EQ(do_set_mempolicy(POLICY_INTERLEAVE, 0, &nodes), 0);
    struct page *pages[10] = {};
    EXPECT_EQ(alloc_pages_bulk_array_mempolicy(GFP_KERNEL, 10, pages), 10u);
    ASSERT_EQ(alloc_calls.size(), 3u);
    const unsigned long asked[] = {4, 3, 3};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(alloc_calls[i].bulk, asked[i]) << i;
        EXPECT_EQ(alloc_calls[i].nid, i) << i;
    }
    for (struct page *p : pages)
        EXPECT_NE(p, nullptr);
}

TEST_F(Mempolicy, PreferredManyTriesItsNodesQuietlyFirst)
{
    const nodemask_t nodes = mask(bit(2) | bit(3));
    ASSERT_EQ(do_set_mempolicy(POLICY_PREFERRED_MANY, 0, &nodes), 0);
    alloc_pages_mpol(GFP_KERNEL | __GFP_NOFAIL, 0);
    ASSERT_EQ(alloc_calls.size(), 2u);
    EXPECT_EQ(alloc_calls[0].mask, bit(2) | bit(3));
    EXPECT_FALSE(alloc_calls[0].gfp & (__GFP_DIRECT_RECLAIM | __GFP_NOFAIL));
    EXPECT_TRUE(alloc_calls[0].gfp & __GFP_NOWARN);
    EXPECT_EQ(alloc_calls[1].mask, ~0UL);
    EXPECT_EQ(alloc_calls[1].gfp, GFP_KERNEL | __GFP_NOFAIL);

    // Bulk: the remainder comes from anywhere.
    alloc_calls.clear();
    bulk_fill_limit = 2;
    struct page *pages[5] = {};
    alloc_pages_bulk_array_mempolicy(GFP_KERNEL, 5, pages);
    ASSERT_EQ(alloc_calls.size(), 2u);
    EXPECT_EQ(alloc_calls[0].mask, bit(2) | bit(3));
    EXPECT_EQ(alloc_calls[0].bulk, 5u);
    EXPECT_EQ(alloc_calls[1].mask, ~0UL);
    EXPECT_EQ(alloc_calls[1].bulk, 3u);
}

TEST_F(Mempolicy, NodeAndMaskOfARequest)
{
    // Node 1 has only movable memory.
    set_memory_nodes(bit(0) | bit(1), bit(0));
    struct Case {
        unsigned short mode;
        unsigned long nodes;
        gfp_t gfp;
        int home;
        int nid;
        unsigned long mask;
    } cases[] = {
        {POLICY_PREFERRED, bit(1), GFP_KERNEL, NUMA_NO_NODE, 1, ~0UL},
        {POLICY_BIND, bit(0) | bit(1), GFP_KERNEL, NUMA_NO_NODE, 0, bit(0) | bit(1)},
        // A bind over movable-only nodes leaves the kernel's own requests alone.
        {POLICY_BIND, bit(1), GFP_KERNEL, NUMA_NO_NODE, 0, ~0UL},
        {POLICY_BIND, bit(1), GFP_HIGHUSER_MOVABLE, NUMA_NO_NODE, 0, bit(1)},
        {POLICY_BIND, bit(0) | bit(1), GFP_KERNEL, 1, 1, bit(0) | bit(1)},
        {POLICY_LOCAL, 0, GFP_KERNEL, NUMA_NO_NODE, 0, ~0UL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " nodes " << c.nodes << " gfp " << c.gfp);
        const nodemask_t nodes = mask(c.nodes);
        ASSERT_EQ(do_set_mempolicy(c.mode, 0, &nodes), 0);
        current->mempolicy->home_node = c.home;
        alloc_calls.clear();
        alloc_pages_mpol(c.gfp, 0);
        ASSERT_EQ(alloc_calls.size(), 1u);
        EXPECT_EQ(alloc_calls[0].nid, c.nid);
        EXPECT_EQ(alloc_calls[0].mask, c.mask);
    }
    // Requests pinned to a node ignore the task's policy.
    alloc_calls.clear();
    alloc_pages_mpol(GFP_KERNEL | __GFP_THISNODE, 0);
    EXPECT_EQ(alloc_calls.at(0).mask, ~0UL);
}

TEST_F(Mempolicy, BootInterleaveSet)
{
    const unsigned long mib = 256; // pages per MiB
    struct Case {
        unsigned long present[4];
        unsigned long memory;
        unsigned long want;
    } cases[] = {
        {{1024 * mib, 8 * mib, 2048 * mib, 0}, bit(0) | bit(1) | bit(2), bit(0) | bit(2)},
        {{4 * mib, 8 * mib, 8 * mib, 0}, bit(0) | bit(1) | bit(2), bit(1)},
        {{16 * mib, 0, 0, 0}, bit(0), bit(0)},
    };
    for (const Case &c : cases) {
        unsigned long present[MAX_NUMNODES] = {};
        std::memcpy(present, c.present, sizeof(c.present));
        EXPECT_EQ(boot_interleave_nodes(present, mask(c.memory)).bits, c.want) << c.present[0];
    }
}

TEST_F(Mempolicy, MigrationPairsEmptyTargetsFirst)
{
    auto order = [](unsigned long from, unsigned long to) {
        std::string out;
        nodemask_t tmp = mask(from);
        for (;;) {
            int dest = -1;
            const int src = next_migration_pair(tmp, mask(from), mask(to), &dest);
            if (src == NUMA_NO_NODE)
                return out;
            node_clear(src, &tmp);
            out += std::to_string(src) + ">" + std::to_string(dest) + " ";
        }
    };
    EXPECT_EQ(order(bit(0) | bit(1), bit(1) | bit(2)), "1>2 0>1 ");
    EXPECT_EQ(order(bit(0) | bit(1), bit(2) | bit(3)), "0>2 1>3 ");
    EXPECT_EQ(order(bit(0), bit(0)), "");
    // Different sizes: a source that is also a target stays.
    EXPECT_EQ(order(bit(0) | bit(1) | bit(2), bit(2) | bit(3)), "1>3 0>2 ");
}

TEST_F(Mempolicy, NearestOnlineNode)
{
    set_memory_nodes(bit(0) | bit(4) | bit(6), bit(0));
    EXPECT_EQ(numa_map_to_online_node(NUMA_NO_NODE), NUMA_NO_NODE);
    EXPECT_EQ(numa_map_to_online_node(4), 4);
    EXPECT_EQ(numa_map_to_online_node(5), 4); // ties go to the lower node
    EXPECT_EQ(numa_map_to_online_node(2), 0);
    EXPECT_EQ(numa_map_to_online_node(9), 6);
}

// ---- Text form ----

std::string to_text(mempolicy *pol, int len = 64)
{
    char buf[64];
    std::memset(buf, 'x', sizeof(buf));
    mpol_to_str(buf, len, pol);
    return buf;
}

TEST_F(Mempolicy, TextRoundTrips)
{
    set_memory_nodes(bit(0) | bit(1) | bit(2), bit(0) | bit(1) | bit(2));
    struct Case {
        const char *text;
        const char *shown;
    } cases[] = {
        {"bind=static:0-1", "bind=static:0-1"},
        {"bind=relative:1", "bind=relative:1"},
        {"prefer:1", "prefer:1"},
        {"prefer", "local"},
        {"local", "local"},
        {"interleave", "interleave:0-2"},
        {"interleave:0,2", "interleave:0,2"},
        {"prefer (many):1-2", "prefer (many):1-2"},
    };
    for (const Case &c : cases) {
        char text[64];
        std::strcpy(text, c.text);
        mempolicy *pol = nullptr;
        ASSERT_EQ(mpol_parse_str(text, &pol), 0) << c.text;
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(to_text(pol), c.shown) << c.text;
        mpol_put(pol);
    }
}

TEST_F(Mempolicy, TextErrorsLeaveTheTextAlone)
{
    set_memory_nodes(bit(0) | bit(1) | bit(2), bit(0) | bit(1) | bit(2));
    const char *bad[] = {"prefer:1,2", "prefer:", "prefer:1-1", "default:0", "bind=both:0", "bind",
                         "local:0", "interleave:5", "interleave:0-20", "nonsense", "prefer (many)",
                         "Bind:0", "bind=static"};
    for (const char *b : bad) {
        char text[64];
        std::strcpy(text, b);
        mempolicy *pol = reinterpret_cast<mempolicy *>(1);
        EXPECT_EQ(mpol_parse_str(text, &pol), 1) << b;
        EXPECT_EQ(pol, reinterpret_cast<mempolicy *>(1)) << b;
        EXPECT_STREQ(text, b);
    }
    // "default" is no policy at all, whatever its flag.
    char text[] = "default=static";
    mempolicy *pol = reinterpret_cast<mempolicy *>(1);
    EXPECT_EQ(mpol_parse_str(text, &pol), 0);
    EXPECT_EQ(pol, nullptr);
}

TEST_F(Mempolicy, TextOfSpecialAndFlaggedPolicies)
{
    EXPECT_EQ(to_text(nullptr), "default");
    EXPECT_EQ(to_text(&system_default_policy), "default");
    EXPECT_EQ(to_text(&node_default_policies[0]), "default");

    const nodemask_t zero = mask(bit(0));
    mempolicy *pol = mpol_new(POLICY_BIND, POLICY_F_STATIC_NODES | POLICY_F_BALANCING, &zero);
    ASSERT_EQ(mpol_set_nodemask(pol, &zero, node_states[N_MEMORY]), 0);
    EXPECT_EQ(to_text(pol), "bind=static|balancing:0");
    pol->flags = POLICY_F_BALANCING;
    EXPECT_EQ(to_text(pol), "bind=balancing:0");
    // Truncated to the buffer, always terminated.
    EXPECT_EQ(to_text(pol, 6), "bind=");
    pol->mode = 9;
    EXPECT_EQ(to_text(pol), "unknown");
    pol->mode = POLICY_BIND;
    mpol_put(pol);
}

// ---- Shared ranges ----

struct Tree {
    shared_policy_tree sp;
    Tree() { mpol_shared_policy_init(&sp, nullptr); }
    ~Tree() { mpol_free_shared_policy(&sp); }

    // Mode at each page, 0 for none.
    int mode_at(unsigned long idx)
    {
        mempolicy *pol = mpol_shared_policy_lookup(&sp, idx);
        if (!pol)
            return 0;
        EXPECT_TRUE(pol->flags & POLICY_F_SHARED);
        const int mode = pol->mode;
        mpol_cond_put(pol);
        return mode;
    }
};

mempolicy *made(unsigned short mode, unsigned long nodes)
{
    const nodemask_t n = mask(nodes);
    mempolicy *pol = mpol_new(mode, 0, &n);
    EXPECT_EQ(mpol_set_nodemask(pol, &n, node_states[N_MEMORY]), 0);
    return pol;
}

TEST_F(Mempolicy, SharedRangeSplitsTheOneAround)
{
    Tree t;
    mempolicy *il = made(POLICY_INTERLEAVE, bit(0) | bit(1));
    mempolicy *bind = made(POLICY_BIND, bit(1));
    ASSERT_EQ(mpol_set_shared_range(&t.sp, 0, 100, il), 0);
    ASSERT_EQ(mpol_set_shared_range(&t.sp, 10, 10, bind), 0);
    int ranges = 0;
    for (rbtree_node *n = rb_first(&t.sp.root); n; n = rb_next(n))
        ranges++;
    EXPECT_EQ(ranges, 3);
    EXPECT_EQ(t.mode_at(9), POLICY_INTERLEAVE);
    EXPECT_EQ(t.mode_at(10), POLICY_BIND);
    EXPECT_EQ(t.mode_at(19), POLICY_BIND);
    EXPECT_EQ(t.mode_at(20), POLICY_INTERLEAVE);
    EXPECT_EQ(t.mode_at(99), POLICY_INTERLEAVE);
    EXPECT_EQ(t.mode_at(100), 0);
    // The tree holds copies: the callers' policies are still theirs alone.
    EXPECT_EQ(atomic_read(&il->refcnt), 1);
    mpol_put(il);
    mpol_put(bind);
}

TEST_F(Mempolicy, SharedRangesAgainstAModel)
{
    constexpr unsigned long pages = 64;
    Tree t;
    int model[pages] = {};
    mempolicy *pols[4] = {nullptr, made(POLICY_BIND, bit(0)), made(POLICY_INTERLEAVE, bit(0) | bit(1)),
                          made(POLICY_PREFERRED, bit(1))};
    std::mt19937 rng(7);
    for (int step = 0; step < 400; step++) {
        const unsigned long start = rng() % pages;
        const unsigned long len = 1 + rng() % (pages - start);
        const int which = static_cast<int>(rng() % 4);
        ASSERT_EQ(mpol_set_shared_range(&t.sp, start, len, pols[which]), 0);
        for (unsigned long i = start; i < start + len; i++)
            model[i] = pols[which] ? pols[which]->mode : 0;
        // Ranges are ordered and never overlap.
        unsigned long last_end = 0;
        for (rbtree_node *n = rb_first(&t.sp.root); n; n = rb_next(n)) {
            auto *sn = rb_entry(n, shared_policy_node, nd);
            ASSERT_LT(sn->start, sn->end);
            ASSERT_LE(last_end, sn->start);
            last_end = sn->end;
        }
        for (unsigned long i = 0; i < pages; i++)
            ASSERT_EQ(t.mode_at(i), model[i]) << "step " << step << " page " << i;
    }
    for (mempolicy *p : pols)
        mpol_put(p);
}

TEST_F(Mempolicy, MountPolicyCoversTheWholeObject)
{
    char text[] = "bind:1";
    mempolicy *mount = nullptr;
    ASSERT_EQ(mpol_parse_str(text, &mount), 0);
    mpol_get(mount); // the tree takes this reference
    Tree *t = new Tree;
    mpol_free_shared_policy(&t->sp);
    mpol_shared_policy_init(&t->sp, mount);
    EXPECT_EQ(t->mode_at(0), POLICY_BIND);
    EXPECT_EQ(t->mode_at((1UL << 36) - 1), POLICY_BIND);
    EXPECT_EQ(t->mode_at(1UL << 36), 0);
    EXPECT_EQ(atomic_read(&mount->refcnt), 1);
    delete t;
    mpol_put(mount);
}

} // namespace
