// The cache registry: which creations share an existing cache, and the
// slabinfo report.

#include "slab_env.h"

#include <kovra/seq_buf.h>

#include <regex>
#include <string>

namespace {

class SlabRegistry : public SlabTest {};

void ctor_noop(void *) {}

TEST_F(SlabRegistry, CompatibleCreationsShareTheOldestCache)
{
    kmem_cache *a = kmem_cache_create("merge_a", 1001, 0, 0, nullptr);
    kmem_cache *b = kmem_cache_create("merge_b", 1003, 0, SLAB_SANITY_CHECKS, nullptr);
    // Too much slack: 8 bytes of a slot would go unused.
    kmem_cache *c = kmem_cache_create("merge_c", 1000, 0, 0, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, a);
    EXPECT_EQ(a->use_count, 2);
    EXPECT_EQ(a->object_size, 1003u);
    EXPECT_EQ(a->meta_offset, 1008u);
    EXPECT_NE(c, a);
    kmem_cache_destroy(c);
    // Destroying an alias only drops a user.
    kmem_cache_destroy(b);
    EXPECT_EQ(a->use_count, 1);
    void *p = kmem_cache_alloc(a, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    kmem_cache_free(a, p);
    kmem_cache_destroy(a);
}

TEST_F(SlabRegistry, CachesThatNeverMerge)
{
    kmem_cache *base = kmem_cache_create("nomerge_base", 1200, 0, 0, nullptr);
    ASSERT_NE(base, nullptr);
    struct Case { const char *what; unsigned int flags, useroffset, usersize; void (*ctor)(void *); };
    for (const Case &c : std::initializer_list<Case>{
             {"constructor", 0, 0, 0, ctor_noop},
             {"user window", 0, 0, 64, nullptr},
             {"red zone", SLAB_RED_ZONE, 0, 0, nullptr},
             {"poison", SLAB_POISON, 0, 0, nullptr},
             {"owner", SLAB_STORE_USER, 0, 0, nullptr},
             {"trace", SLAB_TRACE, 0, 0, nullptr},
             {"rcu", SLAB_DESTROY_BY_RCU, 0, 0, nullptr},
             {"noleaktrace", SLAB_NOLEAKTRACE, 0, 0, nullptr},
             {"accounted", SLAB_ACCOUNT, 0, 0, nullptr}}) {
        kmem_cache *s = kmem_cache_create_usercopy(c.what, 1200, 0, c.flags, c.useroffset,
                                                   c.usersize, c.ctor);
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_NE(s, base) << c.what;
        // Nor does a plain request merge into it: only into the plain base.
        kmem_cache *plain = kmem_cache_create("plain", 1200, 0, 0, nullptr);
        EXPECT_EQ(plain, base) << c.what;
        kmem_cache_destroy(plain);
        kmem_cache_destroy(s);
    }
    kmem_cache_destroy(base);
}

TEST_F(SlabRegistry, SlabinfoListsEachCache)
{
    kmem_cache *s = kmem_cache_create("slabinfo_test", 1304, 0, 0, nullptr);
    void *objs[3];
    for (void *&o : objs)
        o = kmem_cache_alloc(s, GFP_KERNEL);

    static char buf[1 << 16];
    seq_buf m;
    seq_buf_init(&m, buf, sizeof(buf));
    slabinfo_show(&m);
    const std::string text(buf, seq_buf_used(&m));
    EXPECT_EQ(text.rfind("slabinfo - version: 2.1\n# name            <active_objs> <num_objs> "
                         "<objsize> <objperslab> <pagesperslab> : tunables <limit> "
                         "<batchcount> <sharedfactor> : slabdata <active_slabs> <num_slabs> "
                         "<sharedavail>\n",
                         0),
              0u);
    std::smatch match;
    const std::string line_re = "\nslabinfo_test +([0-9]+) +([0-9]+) +1304 +([0-9]+) +([0-9]+) : "
                                "tunables    0    0    0 : slabdata +1 +1 +0\n";
    ASSERT_TRUE(std::regex_search(text, match, std::regex(line_re))) << text;
    // The CPU's slab counts as in use; it holds objperslab objects.
    EXPECT_EQ(match[1], match[2]);
    EXPECT_EQ(match[2], match[3]);
    EXPECT_EQ(std::stoul(match[4]), 1u << order_of(s->order_objects));

    for (void *o : objs)
        kmem_cache_free(s, o);
    kmem_cache_destroy(s);
}

} // namespace
