// The "slub_debug" option and the per-cache flags it yields.

#include "slab_env.h"

#include <kovra/panic.h>
#include <kovra/vsprintf.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace std::string_literals;

// The stack depot's tables, which tracking asks for, come from kvmalloc.
void *kvzalloc(size_t size, gfp_t flags)
{
    return kzalloc(size, flags);
}

void kvfree(const void *p)
{
    kfree(p);
}

namespace {

class SlubDebugOption : public SlabTest {
protected:
    void TearDown() override
    {
        boot_debug_flags = 0;
        boot_debug_string = nullptr;
        slab_debug_switch = false;
        SlabTest::TearDown();
    }
};

TEST_F(SlubDebugOption, GlobalAndPerCacheFlags)
{
    struct Lookup { const char *cache; unsigned int flags; };
    struct Case {
        const char *option; // the text after "slub_debug"
        std::initializer_list<Lookup> lookups;
    };
    constexpr unsigned int FZ = SLAB_SANITY_CHECKS | SLAB_RED_ZONE;
    for (const Case &c : std::initializer_list<Case>{
             {"", {{"dentry", DEBUG_DEFAULT_SET}}},
             {"=", {{"dentry", DEBUG_DEFAULT_SET}}},
             {"=FZ;P,kmalloc-*",
              {{"kmalloc-64", SLAB_POISON}, {"dentry", FZ}, {"kmalloc", FZ}}},
             {"=,dentry", {{"dentry", DEBUG_DEFAULT_SET}, {"dentry2", 0}, {"dentr", 0}}},
             {"=zf-t;;u,a,b*", {{"a", SLAB_STORE_USER}, {"bcd", SLAB_STORE_USER}, {"c", SLAB_TRACE}}},
             {"=x", {{"dentry", 0}}}}) {
        std::string text = c.option;
        setup_slub_debug(text.data());
        for (const Lookup &l : c.lookups)
            EXPECT_EQ(kmem_cache_flags(64, 0, l.cache), l.flags) << c.option << " " << l.cache;
        // Caches that opt out see none of it.
        EXPECT_EQ(kmem_cache_flags(64, SLAB_NO_USER_FLAGS, "dentry"), SLAB_NO_USER_FLAGS);
        const std::string log = kovra_take_log();
        EXPECT_EQ(log.find("slub_debug option 'x' unknown. skipped") != std::string::npos,
                  std::string(c.option) == "=x")
            << log;
        // Each case as if booted alone: a list-only option keeps earlier
        // global flags.
        boot_debug_flags = 0;
        boot_debug_string = nullptr;
    }
}

TEST_F(SlubDebugOption, NoLeakTraceCachesAreNotTracked)
{
    std::string text = "=UP";
    setup_slub_debug(text.data());
    EXPECT_EQ(kmem_cache_flags(64, SLAB_NOLEAKTRACE, "kmemleak_object"), SLAB_NOLEAKTRACE | SLAB_POISON);
    EXPECT_EQ(kmem_cache_flags(64, 0, "other"), SLAB_STORE_USER | SLAB_POISON);
}

} // namespace

namespace {

// A cache built with debug flags, and the log its reports leave.
class SlubDebugEngine : public SlabTest {
protected:
    kmem_cache *cache = nullptr;

    void SetUp() override
    {
        SlabTest::SetUp();
        no_hash_pointers = true;
        // Tracking caches set the stack depot up on first use; its notice
        // is not part of any report.
        stack_depot_init();
        kovra_take_log();
    }
    void TearDown() override
    {
        if (cache)
            kmem_cache_destroy(cache);
        slab_debug_switch = false;
        no_hash_pointers = false;
        slab_test_taints = 0;
        kovra_take_log();
        SlabTest::TearDown();
    }
    kmem_cache *make(unsigned int size, unsigned int flags)
    {
        cache = kmem_cache_create("debug_test", size, 0, flags, nullptr);
        return cache;
    }
    static std::string hex(const void *p)
    {
        char buf[32];
        std::snprintf(buf, sizeof(buf), "0x%016lx", reinterpret_cast<unsigned long>(p));
        return buf;
    }
    static bool has(const std::string &log, const std::string &text)
    {
        return log.find(text) != std::string::npos;
    }
};

constexpr unsigned int FZ = SLAB_SANITY_CHECKS | SLAB_RED_ZONE;

// One byte past either end of an allocated object is found at its free,
// reported with its exact place, put back, and the object is not freed.
TEST_F(SlubDebugEngine, RedZoneOverwritesAreReportedRepairedAndBlockTheFree)
{
    struct Case {
        const char *what;
        long offset; // of the bad byte from the object start
    };
    make(24, FZ);
    for (const Case &c : {Case{"Right Redzone", 24}, Case{"Left Redzone", -1}}) {
        auto *p = static_cast<u8 *>(kmem_cache_alloc(cache, GFP_KERNEL));
        ASSERT_NE(p, nullptr);
        u8 *bad = p + c.offset;
        EXPECT_EQ(*bad, REDZONE_ACTIVE) << c.what;
        *bad = 0x12;
        const long before = in_use_objects(cache);

        kmem_cache_free(cache, p);
        const std::string log = kovra_take_log();
        struct slab *slab = virt_to_slab(p);
        const long offset = bad - static_cast<u8 *>(slab_address(slab));
        EXPECT_TRUE(has(log, "BUG debug_test (") && has(log, "): " + std::string(c.what) + " overwritten\n")) << log;
        EXPECT_TRUE(has(log, hex(bad) + "-" + hex(bad) + " @offset=" + std::to_string(offset) +
                                 ". First byte 0x12 instead of 0xcc\n"))
            << log;
        EXPECT_TRUE(has(log, "FIX debug_test: Restoring " + std::string(c.what) + " " + hex(bad) + "-" +
                                 hex(bad) + "=0xcc\n"))
            << log;
        EXPECT_TRUE(has(log, "FIX debug_test: Object at " + hex(p) + " not freed\n")) << log;
        EXPECT_EQ(*bad, REDZONE_ACTIVE) << c.what;
        EXPECT_EQ(in_use_objects(cache), before) << c.what;

        // Repaired, it frees cleanly.
        kmem_cache_free(cache, p);
        EXPECT_EQ(kovra_take_log(), "") << c.what;
        EXPECT_EQ(in_use_objects(cache), before - 1) << c.what;
    }
    EXPECT_TRUE(slab_test_taints & (1u << TAINT_BAD_PAGE));
}

TEST_F(SlubDebugEngine, DoubleFreeIsRefusedAndTheFreeListSurvives)
{
    make(64, FZ);
    void *objs[4];
    for (void *&o : objs)
        o = kmem_cache_alloc(cache, GFP_KERNEL);
    kmem_cache_free(cache, objs[1]);
    kmem_cache_free(cache, objs[2]);
    const long before = in_use_objects(cache);
    kovra_take_log();

    kmem_cache_free(cache, objs[1]);
    const std::string log = kovra_take_log();
    EXPECT_TRUE(has(log, "): Object already free\n")) << log;
    EXPECT_TRUE(has(log, "Object at " + hex(objs[1]) + " not freed")) << log;
    EXPECT_EQ(in_use_objects(cache), before);
    // Nothing was lost from the slab's free list.
    EXPECT_GT(validate_slab_cache(cache), 0);
    EXPECT_EQ(kovra_take_log(), "");

    for (void *o : {objs[0], objs[3]})
        kmem_cache_free(cache, o);
}

// With the default set a write after free is found when the object is next
// handed out: the slab is marked full and another slab serves the request.
TEST_F(SlubDebugEngine, WriteAfterFreeIsCaughtAtTheNextAllocation)
{
    make(64, DEBUG_DEFAULT_SET);
    auto *p = static_cast<u8 *>(kmem_cache_alloc(cache, GFP_KERNEL));
    struct slab *first = virt_to_slab(p);
    kmem_cache_free(cache, p);
    EXPECT_EQ(p[0], POISON_FREED_BYTE);
    EXPECT_EQ(p[63], POISON_LAST_BYTE);
    p[10] = 0;
    kovra_take_log();

    // The freed object is at the tail of the free list: take them all.
    std::vector<void *> got;
    const unsigned int objects = first->objects;
    for (unsigned int i = 0; i < objects; i++) {
        void *q = kmem_cache_alloc(cache, GFP_KERNEL);
        ASSERT_NE(q, nullptr);
        got.push_back(q);
        if (virt_to_slab(q) != first)
            break;
    }
    const std::string log = kovra_take_log();
    EXPECT_TRUE(has(log, "): Poison overwritten\n")) << log;
    EXPECT_TRUE(has(log, "First byte 0x0 instead of 0x6b\n")) << log;
    EXPECT_TRUE(has(log, "FIX debug_test: Marking all objects used\n")) << log;
    EXPECT_NE(virt_to_slab(got.back()), first);
    EXPECT_EQ(first->inuse, first->objects);
    EXPECT_EQ(first->free_list, nullptr);
    // The bad byte was put back.
    EXPECT_EQ(p[10], POISON_FREED_BYTE);
    for (void *q : got)
        kmem_cache_free(cache, q);
    // The slab lost its free objects; destroying the cache must not find it
    // empty, so leave the cache alive.
    cache = nullptr;
}

// Debug caches never keep a CPU slab; owners are recorded and the layout's
// bytes are in place on a fresh object.
TEST_F(SlubDebugEngine, DebugCachesRecordOwnersAndBypassTheCpuSlab)
{
    make(40, DEBUG_DEFAULT_SET);
    EXPECT_EQ(cache->cpu_partial, 0u);
    auto *p = static_cast<u8 *>(kmem_cache_alloc(cache, GFP_KERNEL));
    EXPECT_EQ(cpu_state(cache, 0)->slab, nullptr);
    EXPECT_EQ(cpu_state(cache, 0)->free_list, nullptr);
    const owner_track *alloc = get_track(cache, p, TRACK_ALLOC);
    EXPECT_NE(alloc->addr, 0u);
    EXPECT_EQ(get_track(cache, p, TRACK_FREE)->addr, 0u);
    for (unsigned int i = 0; i < cache->left_redzone_size; i++)
        EXPECT_EQ(p[-1 - static_cast<int>(i)], REDZONE_ACTIVE);
    for (unsigned int i = cache->object_size; i < cache->meta_offset; i++)
        EXPECT_EQ(p[i], REDZONE_ACTIVE);

    kmem_cache_free(cache, p);
    EXPECT_NE(get_track(cache, p, TRACK_FREE)->addr, 0u);
    EXPECT_EQ(p[-1], REDZONE_INACTIVE);
    EXPECT_EQ(validate_slab_cache(cache), 1);
    EXPECT_EQ(kovra_take_log(), "");
}

// Damage found by a whole-cache check: the unused tail of a slab, and a
// free object's pointer.
TEST_F(SlubDebugEngine, ValidationFindsPaddingAndFreePointerDamage)
{
    make(1000, DEBUG_DEFAULT_SET);
    auto *p = static_cast<u8 *>(kmem_cache_alloc(cache, GFP_KERNEL));
    struct slab *slab = virt_to_slab(p);
    auto *start = static_cast<u8 *>(slab_address(slab));
    const size_t remainder = slab_bytes(slab) % cache->slab_size;
    ASSERT_GT(remainder, 0u);
    u8 *pad = start + slab_bytes(slab) - remainder;
    EXPECT_EQ(pad[0], POISON_UNUSED_BYTE);
    pad[1] = 7;

    validate_slab_cache(cache);
    std::string log = kovra_take_log();
    EXPECT_TRUE(has(log, "): Padding overwritten. " + hex(pad + 1) + "-" +
                             hex(pad + 1) + " @offset=" + std::to_string(pad + 1 - start) + "\n"))
        << log;
    EXPECT_TRUE(has(log, "FIX debug_test: Restoring slab padding")) << log;
    EXPECT_EQ(pad[1], POISON_UNUSED_BYTE);

    // A free object whose link points outside the slab cuts the list there.
    void *free_obj = slab->free_list;
    ASSERT_NE(free_obj, nullptr);
    set_freepointer(cache, free_obj, start + 3);
    validate_slab_cache(cache);
    log = kovra_take_log();
    EXPECT_TRUE(has(log, "Freechain corrupt")) << log;
    EXPECT_EQ(get_freepointer(cache, free_obj), nullptr);
    kmem_cache_free(cache, p);
    kovra_take_log();
    cache = nullptr; // lost objects keep the slab
}

// What a diagnostic prints of an object: offsets into it, and where the red
// zone shifts the data.
TEST_F(SlubDebugEngine, DumpObjNamesCacheAndOffsets)
{
    struct Case {
        unsigned int flags;
        bool data_offset;
    };
    for (const Case &c : {Case{0, false}, Case{FZ, true}}) {
        kmem_cache *s = kmem_cache_create("dump_test", 64, 0, c.flags, nullptr);
        auto *p = static_cast<char *>(kmem_cache_alloc(s, GFP_KERNEL));
        kovra_take_log();
        EXPECT_TRUE(kmem_dump_obj(p + 10));
        const std::string log = kovra_take_log();
        EXPECT_NE(log.find(" slab dump_test"), std::string::npos) << log;
        EXPECT_NE(log.find(" start "), std::string::npos) << log;
        EXPECT_NE(log.find(" pointer offset 10"), std::string::npos) << log;
        EXPECT_EQ(log.find(" data offset "s + std::to_string(s->left_redzone_size)) != std::string::npos,
                  c.data_offset)
            << log;
        void *large = kmalloc(3 * PAGE_SIZE, GFP_KERNEL); // from the page allocator
        EXPECT_FALSE(kmem_dump_obj(large));
        kfree(large);
        kmem_cache_free(s, p);
        kmem_cache_destroy(s);
        slab_debug_switch = false;
    }
}

} // namespace
