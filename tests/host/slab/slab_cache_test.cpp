// Object caches: slot layout and slab sizing, constructors and alignment,
// per-CPU partial slabs, release of empty slabs, bulk operations and
// allocation failure.

#include "slab_env.h"

#include <map>
#include <string>
#include <vector>

#include <kovra/kernel.h>
#include <kovra/rcupdate.h>
#include <kovra/string.h>

#include <set>
#include <string>
#include <vector>

namespace {

class SlabCache : public SlabTest {};

int ctor_calls;
void count_ctor(void *p)
{
    ctor_calls++;
    memset(p, 0xc7, 24);
}

TEST_F(SlabCache, Layout)
{
    struct LayoutCase {
        const char *what;
        unsigned int size, align, flags;
        void (*ctor)(void *);
        unsigned int free_ptr_offset, meta_offset, slab_size, order, objects;
    };
    for (const LayoutCase &c : std::initializer_list<LayoutCase>{
             {"64 plain", 64, 0, 0, nullptr, 32, 64, 64, 0, 64},
             {"8 red zone", 8, 0, SLAB_RED_ZONE, nullptr, 0, 16, 32, 0, 128},
             {"4 red zone", 4, 0, SLAB_RED_ZONE, nullptr, 8, 8, 32, 0, 128},
             {"1 byte", 1, 0, 0, nullptr, 0, 8, 8, 0, 512},
             {"64 ctor", 64, 0, 0, count_ctor, 64, 64, 72, 0, 56},
             {"64 rcu", 64, 0, SLAB_DESTROY_BY_RCU, nullptr, 64, 64, 72, 0, 56},
             {"4096, 8 cpus", 4096, 0, 0, nullptr, 2048, 4096, 4096, 3, 8},
             {"9000", 9000, 0, 0, nullptr, 4496, 9000, 9000, 3, 3},
             {"20 hwcache", 20, 0, SLAB_HWCACHE_ALIGN, nullptr, 8, 24, 32, 0, 128},
             {"100 align 256", 100, 256, 0, nullptr, 48, 104, 256, 1, 32},
         }) {
        kmem_cache *s = kmem_cache_create(c.what, c.size, c.align, c.flags, c.ctor);
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(s->free_ptr_offset, c.free_ptr_offset) << c.what;
        EXPECT_EQ(s->meta_offset, c.meta_offset) << c.what;
        EXPECT_EQ(s->slab_size, c.slab_size) << c.what;
        EXPECT_EQ(order_of(s->order_objects), c.order) << c.what;
        EXPECT_EQ(objects_of(s->order_objects), c.objects) << c.what;
        EXPECT_EQ(kmem_cache_size(s), c.size) << c.what;
        kmem_cache_destroy(s);
    }
}

TEST_F(SlabCache, PartialListSizing)
{
    kmem_cache *s = kmem_cache_create("sizing", 64, 0, 0, nullptr);
    EXPECT_EQ(s->min_partial, 5u);
    EXPECT_EQ(s->cpu_partial, 120u);
    EXPECT_EQ(s->cpu_partial_slab_limit, 4u);
    EXPECT_EQ(s->remote_node_defrag_ratio, 1000u);
    kmem_cache_destroy(s);
}

TEST_F(SlabCache, SmallestOrderWhenMaxOrderIsZero)
{
    const unsigned int saved = slub_max_order;
    slub_max_order = 0;
    kmem_cache *s = kmem_cache_create("max-order-0", 5000, 0, 0, nullptr);
    slub_max_order = saved;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(order_of(s->order_objects), 1u);
    EXPECT_EQ(objects_of(s->order_objects), 1u);
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    kmem_cache_free(s, p);
    kmem_cache_destroy(s);
}

TEST_F(SlabCache, RefusedFlags)
{
    EXPECT_EQ(kmem_cache_create("kmalloc-flag", 64, 0, SLAB_KMALLOC, nullptr), nullptr);
    EXPECT_EQ(kmem_cache_create("internal-flag", 64, 0, 0x40000000u, nullptr), nullptr);
    EXPECT_NE(kovra_take_log().find("failed with error -22"), std::string::npos);
}

// The constructor runs once per slot when a slab is built, never on
// allocation; constructed objects are not zeroed.
TEST_F(SlabCache, ConstructorRunsPerSlot)
{
    ctor_calls = 0;
    kmem_cache *s = kmem_cache_create("ctor", 64, 0, 0, count_ctor);
    std::vector<void *> objs;
    for (int i = 0; i < 200; i++) {
        auto *p = static_cast<unsigned char *>(kmem_cache_alloc(s, GFP_KERNEL));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 0xc7);
        EXPECT_EQ(p[23], 0xc7);
        objs.push_back(p);
    }
    EXPECT_EQ(ctor_calls, node_objects(s));
    for (void *p : objs)
        kmem_cache_free(s, p);
    const int built = ctor_calls;
    for (int i = 0; i < 200; i++)
        objs[static_cast<size_t>(i)] = kmem_cache_alloc(s, GFP_KERNEL);
    EXPECT_EQ(ctor_calls, built);
    for (void *p : objs)
        kmem_cache_free(s, p);
    kmem_cache_destroy(s);
}

TEST_F(SlabCache, AlignmentAndZeroing)
{
    for (unsigned int align : {8u, 16u, 64u, 128u, 512u}) {
        kmem_cache *s = kmem_cache_create("aligned", 40, align, 0, nullptr);
        std::set<uintptr_t> seen;
        std::vector<void *> objs;
        for (int i = 0; i < 300; i++) {
            auto *p = static_cast<unsigned char *>(kmem_cache_alloc(s, GFP_KERNEL));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
            EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(p)).second);
            for (int b = 0; b < 40; b++)
                ASSERT_EQ(p[b], 0);
            memset(p, 0xff, 40);
            objs.push_back(p);
        }
        for (void *p : objs)
            kmem_cache_free(s, p);
        kmem_cache_destroy(s);
    }
}

// Fills k slabs from CPU 0, then frees one object of each full slab from
// CPU 1: each slab joins CPU 1's frozen chain without touching node lists,
// until the chain reaches its limit and moves to the node as a batch.
TEST_F(SlabCache, FirstFreeIntoFullSlabFreezesItOnThisCpu)
{
    kmem_cache *s = kmem_cache_create("cpu-partial", 256, 0, 0, nullptr);
    const unsigned int per_slab = objects_of(s->order_objects);
    const unsigned int limit = s->cpu_partial_slab_limit;
    ASSERT_EQ(s->cpu_partial, 52u);
    ASSERT_EQ(limit, DIV_ROUND_UP(2 * s->cpu_partial, per_slab));
    ASSERT_GE(limit, 2u);

    const unsigned int full_slabs = limit + 2;
    std::vector<void *> objs;
    for (unsigned int i = 0; i < (full_slabs + 1) * per_slab; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    // One victim per slab that is no longer CPU 0's.
    struct slab *cpu0_slab = cpu_state(s, 0)->slab;
    std::vector<void *> victims;
    std::set<struct slab *> slabs;
    for (void *p : objs) {
        struct slab *slab = virt_to_slab(p);
        if (slab != cpu0_slab && slabs.insert(slab).second)
            victims.push_back(p);
    }
    ASSERT_EQ(victims.size(), full_slabs);
    EXPECT_EQ(node_partial(s), 0u);

    kovra_set_current_cpu(1);
    for (unsigned int i = 0; i < limit; i++) {
        kmem_cache_free(s, victims[i]);
        struct slab *head = cpu_state(s, 1)->partial;
        ASSERT_EQ(head, virt_to_slab(victims[i]));
        EXPECT_TRUE(head->frozen);
        EXPECT_EQ(head->partial_slabs, static_cast<int>(i + 1));
        EXPECT_EQ(node_partial(s), 0u);
    }
    // The chain is full: the next freeze first hands it to the node.
    kmem_cache_free(s, victims[limit]);
    EXPECT_EQ(node_partial(s), limit);
    EXPECT_EQ(cpu_state(s, 1)->partial, virt_to_slab(victims[limit]));
    EXPECT_EQ(cpu_state(s, 1)->partial->partial_slabs, 1);

    // Allocation on CPU 1 drains its own chain before anything else.
    void *again = kmem_cache_alloc(s, GFP_KERNEL);
    EXPECT_EQ(again, victims[limit]);

    kovra_set_current_cpu(0);
    std::set<void *> freed(victims.begin(), victims.begin() + limit + 1);
    for (void *p : objs)
        if (!freed.count(p) && p != again)
            kmem_cache_free(s, p);
    kmem_cache_free(s, again);
    EXPECT_EQ(in_use_objects(s), 0);
    kmem_cache_destroy(s);
    EXPECT_EQ(kovra_take_log().find("still has objects"), std::string::npos);
}

// Empty slabs go back to the page allocator once the node keeps
// min_partial partial slabs; the ones below that stay for reuse.
TEST_F(SlabCache, EmptySlabsAreReleased)
{
    kmem_cache *s = kmem_cache_create("release", 512, 0, 0, nullptr);
    const long bytes_before = slab_node_bytes(0, false);
    std::vector<void *> objs;
    const unsigned int per_slab = objects_of(s->order_objects);
    const size_t slab_bytes = PAGE_SIZE << order_of(s->order_objects);
    for (unsigned int i = 0; i < 30 * per_slab; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    EXPECT_EQ(node_slabs(s), 30);
    EXPECT_EQ(slab_node_bytes(0, false) - bytes_before, static_cast<long>(30 * slab_bytes));

    std::mt19937 rng(3);
    std::shuffle(objs.begin(), objs.end(), rng);
    for (size_t i = 0; i < objs.size(); i++) {
        kovra_set_current_cpu(static_cast<unsigned int>(i % 3));
        kmem_cache_free(s, objs[i]);
    }
    flush_all(s);
    EXPECT_EQ(node_slabs(s), static_cast<long>(s->min_partial));
    EXPECT_EQ(node_partial(s), s->min_partial);
    EXPECT_EQ(in_use_objects(s), 0);
    EXPECT_EQ(slab_node_bytes(0, false) - bytes_before,
              static_cast<long>(s->min_partial * slab_bytes));

    kmem_cache_destroy(s);
    EXPECT_EQ(slab_node_bytes(0, false), bytes_before);
}

TEST_F(SlabCache, BulkAllocAndFree)
{
    kmem_cache *s = kmem_cache_create("bulk", 96, 0, 0, nullptr);
    EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, 0, nullptr), 0);

    std::vector<void *> objs(500);
    ASSERT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, objs.size(), objs.data()), 500);
    std::set<void *> distinct(objs.begin(), objs.end());
    EXPECT_EQ(distinct.size(), objs.size());
    for (void *p : objs) {
        for (int b = 0; b < 96; b++)
            ASSERT_EQ(static_cast<unsigned char *>(p)[b], 0);
        memset(p, 0x3a, 96);
    }
    EXPECT_EQ(in_use_objects(s), 500);

    // Interleave objects of many slabs so the detached lists must look ahead.
    std::mt19937 rng(11);
    std::shuffle(objs.begin(), objs.end(), rng);
    kmem_cache_free_bulk(s, objs.size(), objs.data());
    EXPECT_EQ(in_use_objects(s), 0);
    kmem_cache_destroy(s);
}

TEST_F(SlabCache, BulkFreeWithoutCacheTakesKmallocAndLargeBlocks)
{
    std::vector<void *> objs;
    for (size_t size : {size_t{16}, size_t{300}, size_t{9000}, size_t{70}, size_t{40000},
                        size_t{4000}, size_t{128}})
        objs.push_back(kmalloc(size, GFP_KERNEL));
    const long large_before = slab_node_bytes(0, false);
    kmem_cache_free_bulk(nullptr, objs.size(), objs.data());
    EXPECT_EQ(slab_node_bytes(0, false), large_before - static_cast<long>(16384 + 65536));
}

TEST_F(SlabCache, FreeChecksOwnership)
{
    // Accounting keeps the second cache from merging into the first.
    kmem_cache *a = kmem_cache_create("owner-a", 64, 0, 0, nullptr);
    kmem_cache *b = kmem_cache_create("owner-b", 64, 0, SLAB_ACCOUNT, nullptr);
    void *p = kmem_cache_alloc(a, GFP_KERNEL);
    kmem_cache_free(b, p);
    std::string log = kovra_take_log();
    EXPECT_NE(log.find("cache_from_obj: Wrong slab cache. owner-b but object is from owner-a"),
              std::string::npos)
        << log;
    EXPECT_EQ(in_use_objects(a), 0);

    void *large = kmalloc(20000, GFP_KERNEL);
    kmem_cache_free(a, large);
    EXPECT_NE(kovra_take_log().find("virt_to_cache: Object is not a Slab page!"), std::string::npos);
    EXPECT_EQ(ksize(large), 32768u);
    kfree(large);
    kmem_cache_destroy(a);
    kmem_cache_destroy(b);
}

TEST_F(SlabCache, DestroyWithObjectsLeftKeepsTheCache)
{
    kmem_cache *s = kmem_cache_create("leaky", 64, 0, 0, nullptr);
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    kmem_cache_destroy(s);
    EXPECT_NE(kovra_take_log().find("kmem_cache_destroy leaky: Slab cache still has objects"),
              std::string::npos);
    kmem_cache_free(s, p);
}

TEST_F(SlabCache, DoubleFreeStopsTheSystem)
{
    kmem_cache *s = kmem_cache_create("double", 64, 0, 0, nullptr);
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    kmem_cache_free(s, p);
    EXPECT_DEATH(kmem_cache_free(s, p), "");
    kmem_cache_destroy(s);
}

// Slabs of an RCU cache are given back only after a grace period: readers
// that started before the free may still look at the objects.
TEST_F(SlabCache, RcuCacheSlabsWaitForAGracePeriod)
{
    kmem_cache *s = kmem_cache_create("rcu", 200, 0, SLAB_DESTROY_BY_RCU, nullptr);
    const long bytes_before = slab_node_bytes(0, false);
    std::vector<void *> objs;
    for (int i = 0; i < 400; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    const long bytes_full = slab_node_bytes(0, false);
    const long slabs_full = node_slabs(s);
    ASSERT_GT(slabs_full, static_cast<long>(s->min_partial));

    rcu_read_lock();
    for (void *p : objs)
        kmem_cache_free(s, p);
    flush_all(s);
    // Discarded from the node, but the pages stay until readers are done.
    EXPECT_EQ(node_slabs(s), static_cast<long>(s->min_partial));
    EXPECT_EQ(slab_node_bytes(0, false), bytes_full);
    rcu_read_unlock();

    rcu_barrier();
    const long slab_bytes = static_cast<long>(PAGE_SIZE << order_of(s->order_objects));
    EXPECT_EQ(slab_node_bytes(0, false), bytes_full - (slabs_full - static_cast<long>(s->min_partial)) * slab_bytes);
    kmem_cache_destroy(s);
    EXPECT_EQ(slab_node_bytes(0, false), bytes_before);
}

// With the page allocator out of memory a cache without slabs cannot
// allocate; the failure is reported and bulk allocation keeps nothing.
TEST_F(SlabCache, PageAllocatorFailure)
{
    kmem_cache *s = kmem_cache_create("starved", 1000, 0, 0, nullptr);
    std::vector<struct page *> hoard;
    for (unsigned int order = MAX_PAGE_ORDER + 1; order-- > 0;) {
        while (struct page *page = alloc_pages(GFP_KERNEL | __GFP_NOWARN, order))
            hoard.push_back(page), hoard.push_back(reinterpret_cast<struct page *>(order));
    }
    kovra_take_log();

    EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), nullptr);
    std::string log = kovra_take_log();
    EXPECT_NE(log.find("SLUB: Unable to allocate memory on node -1"), std::string::npos) << log;
    EXPECT_NE(log.find("cache: starved, object size: 1000, buffer size: 1000, default order: 3, "
                       "min order: 0"),
              std::string::npos)
        << log;
    EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL | __GFP_NOWARN), nullptr);
    EXPECT_EQ(kovra_take_log(), "");

    void *objs[8] = {};
    EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_NOWARN, 8, objs), 0);
    EXPECT_EQ(kmalloc(20000, GFP_KERNEL | __GFP_NOWARN), nullptr);

    for (size_t i = 0; i < hoard.size(); i += 2)
        __free_pages(hoard[i], static_cast<unsigned int>(reinterpret_cast<uintptr_t>(hoard[i + 1])));

    // Memory is back: the cache works again.
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    kmem_cache_free(s, p);
    kmem_cache_destroy(s);
}

// Shrinking gives back every empty slab, even below the minimum kept on the
// partial list, and orders what is left fullest first.
TEST_F(SlabCache, ShrinkFreesEmptySlabsAndPutsTheFullestFirst)
{
    kmem_cache *s = kmem_cache_create("shrink_test", 512, 0, 0, nullptr);
    const unsigned int per_slab = oo_objects_of(s);
    ASSERT_GE(per_slab, 4u);
    std::vector<void *> objs(per_slab * 4);
    for (void *&o : objs)
        o = kmem_cache_alloc(s, GFP_KERNEL);
    // Group the objects by slab, then leave slab k with k + 1 free objects
    // (the last slab wholly free).
    std::map<struct slab *, std::vector<void *>> by_slab;
    for (void *o : objs)
        by_slab[virt_to_slab(o)].push_back(o);
    ASSERT_GE(by_slab.size(), 4u);
    std::vector<struct slab *> slabs;
    unsigned int k = 0;
    for (auto &[slab, list] : by_slab) {
        if (list.size() != per_slab)
            continue;
        const size_t frees = slabs.size() == 3 ? list.size() : slabs.size() + 1;
        for (size_t i = 0; i < frees; i++)
            kmem_cache_free(s, list[i]);
        list.erase(list.begin(), list.begin() + static_cast<long>(frees));
        slabs.push_back(slab);
        if (++k == 4)
            break;
    }
    ASSERT_EQ(slabs.size(), 4u);

    const long before = node_slabs(s);
    EXPECT_EQ(kmem_cache_shrink(s), 1);
    EXPECT_EQ(node_slabs(s), before - 1);
    // Partial slabs by rising free count.
    int last_free = 0;
    for (struct slab &slab : list_entries(&s->per_node[0]->partial_list, &slab::slab_list)) {
        const int free = static_cast<int>(slab.objects - slab.inuse);
        EXPECT_GE(free, last_free);
        last_free = free;
    }
    for (auto &[slab, list] : by_slab)
        for (void *o : list)
            kmem_cache_free(s, o);
    EXPECT_EQ(kmem_cache_shrink(s), 0);
    kmem_cache_destroy(s);
}

// Destroying a cache that still has objects names each of them.
TEST_F(SlabCache, ShutdownReportsTheObjectsLeft)
{
    kmem_cache *s = kmem_cache_create("leaky_test", 256, 0, 0, nullptr);
    void *keep = kmem_cache_alloc(s, GFP_KERNEL);
    kovra_take_log();
    kmem_cache_destroy(s);
    const std::string log = kovra_take_log();
    EXPECT_NE(log.find("BUG leaky_test ("), std::string::npos) << log;
    EXPECT_NE(log.find("): Objects remaining in leaky_test on __kmem_cache_shutdown()"), std::string::npos) << log;
    const long offset = static_cast<char *>(keep) - static_cast<char *>(slab_address(virt_to_slab(keep)));
    EXPECT_NE(log.find("Object 0x"), std::string::npos) << log;
    EXPECT_NE(log.find(" @offset=" + std::to_string(offset) + "\n"), std::string::npos) << log;
    kmem_cache_free(s, keep);
    kmem_cache_destroy(s);
}

} // namespace
