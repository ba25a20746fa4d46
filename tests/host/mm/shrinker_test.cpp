// The shrinker registry and its scan pass: how much each pass asks for at a
// pressure, batching, the "stop" answer, and recursion from a scan.

#include <kovra/errno.h>
#include <kovra/shrinker.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_env.h"

namespace {

// A cache of `objects` that frees what it is asked to, and answers "stop"
// once empty (or always, when `stop` is set).
struct FakeCache {
    shrinker s = {};
    unsigned long objects = 0;
    bool stop = false;
    std::vector<unsigned long> scans;
    unsigned long (*during_scan)() = nullptr;
    unsigned long nested = 0;

    static FakeCache *of(shrinker *s) { return static_cast<FakeCache *>(s->private_data); }

    static unsigned long count(shrinker *s, shrink_control *) { return of(s)->objects; }

    static unsigned long scan(shrinker *s, shrink_control *sc)
    {
        FakeCache *c = of(s);
        c->scans.push_back(sc->nr_to_scan);
        if (c->during_scan)
            c->nested += c->during_scan();
        if (c->stop || c->objects == 0)
            return SHRINK_STOP;
        const unsigned long n = sc->nr_to_scan < c->objects ? sc->nr_to_scan : c->objects;
        c->objects -= n;
        return n;
    }

    explicit FakeCache(unsigned long n, long batch = 0, int seeks = DEFAULT_SEEKS) : objects(n)
    {
        s.count_objects = count;
        s.scan_objects = scan;
        s.batch = batch;
        s.seeks = seeks;
        s.private_data = this;
    }
};

// Registered for the length of one test.
struct Registered {
    FakeCache &c;
    Registered(FakeCache &cache, const char *name) : c(cache)
    {
        EXPECT_EQ(register_shrinker(&c.s, "%s-%d", name, 1), 0);
    }
    ~Registered() { unregister_shrinker(&c.s); }
};

} // namespace

TEST(Shrinker, PassAsksForAShareThatGrowsWithPressure)
{
    struct Case {
        unsigned long objects;
        int priority;
        long batch;
        int seeks;
        std::vector<unsigned long> scans;
        unsigned long freed;
    };
    for (const Case &c : std::initializer_list<Case>{
             // Most pressure: twice the cache is asked for; it stops once empty.
             {300, 0, 0, DEFAULT_SEEKS, {128, 128, 128, 128}, 300},
             // A quarter, doubled for the default seek cost, in batches.
             {1000, 2, 100, DEFAULT_SEEKS, {100, 100, 100, 100, 100}, 500},
             {1000, 2, 100, 1, {100, 100, 100, 100, 100, 100, 100, 100, 100, 100}, 1000},
             // A remainder smaller than a batch is left for a later pass.
             {1000, 3, 100, DEFAULT_SEEKS, {100, 100}, 200},
             // Least pressure on a small cache asks for nothing.
             {1000, DEF_PRIORITY, 0, DEFAULT_SEEKS, {}, 0},
             // A cache smaller than a batch is scanned whole.
             {10, 0, 0, DEFAULT_SEEKS, {20}, 10},
             {0, 0, 0, DEFAULT_SEEKS, {}, 0},
         }) {
        FakeCache cache(c.objects, c.batch, c.seeks);
        Registered r(cache, "fake");
        EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, c.priority), c.freed) << c.objects << "@" << c.priority;
        EXPECT_EQ(cache.scans, c.scans) << c.objects << "@" << c.priority;
    }
}

TEST(Shrinker, StopEndsOneShrinkerOnly)
{
    FakeCache stuck(500), other(50);
    stuck.stop = true;
    Registered a(stuck, "stuck"), b(other, "other");
    EXPECT_STREQ(stuck.s.name, "stuck-1");
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, 0), 50u);
    EXPECT_EQ(stuck.scans.size(), 1u);
    EXPECT_EQ(other.objects, 0u);
}

TEST(Shrinker, EscalationStopsAtTheFirstPassThatFrees)
{
    FakeCache cache(1000);
    Registered r(cache, "fake");
    // Priorities 12 to 4 ask for less than a batch; 3 asks for 250, of
    // which one batch is scanned and the rest left for a later pass.
    EXPECT_EQ(shrink_slab_all(GFP_KERNEL, 0), 128u);
    EXPECT_EQ(cache.objects, 872u);
    EXPECT_EQ(cache.scans, (std::vector<unsigned long>{128}));
}

TEST(Shrinker, UnregisteredAndInvalidShrinkersAreNotCalled)
{
    FakeCache cache(100);
    {
        Registered r(cache, "fake");
    }
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, 0), 0u);
    EXPECT_TRUE(cache.scans.empty());
    shrinker bad = {};
    EXPECT_EQ(register_shrinker(&bad, "bad"), -EINVAL);
    unregister_shrinker(&bad); // never registered: harmless
    kovra_fail_allocation_after(0);
    EXPECT_EQ(register_shrinker(&cache.s, "fake"), -ENOMEM);
    kovra_allocations_succeed();
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, 0), 0u);
}

TEST(Shrinker, ScanThatReclaimsAgainSkipsTheShrinkers)
{
    FakeCache cache(100);
    cache.during_scan = [] { return shrink_slab(GFP_KERNEL, 0, 0); };
    Registered r(cache, "fake");
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, 0), 100u);
    EXPECT_EQ(cache.nested, 0u);
}
