// The "slub_debug" option and the per-cache flags it yields.

#include "slab_env.h"

#include <string>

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
