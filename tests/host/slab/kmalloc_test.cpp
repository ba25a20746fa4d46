// kmalloc on the real slab allocator: size classes, kinds, large blocks,
// ksize, krealloc, and random use against a model with pattern checks.

#include "slab_env.h"

#include <kovra/log2.h>
#include <kovra/panic.h>
#include <kovra/string.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

void get_random_bytes(void *buf, size_t len)
{
    slab_test_random_bytes(buf, len);
}

// The kernel's panic is not part of the host library.
void panic(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    std::abort();
}

namespace {

class Kmalloc : public SlabTest {};

size_t class_size(size_t size)
{
    return size <= 128 ? 128 : roundup_pow_of_two(size);
}

kmem_cache *cache_of(const void *p)
{
    struct slab *slab = virt_to_slab(p);
    return slab ? slab->cache : nullptr;
}

TEST_F(Kmalloc, EverySizeLandsInItsClass)
{
    for (size_t size = 1; size <= KMALLOC_MAX_CACHE_SIZE; size++) {
        void *p = kmalloc(size, GFP_KERNEL);
        ASSERT_NE(p, nullptr) << size;
        const size_t want = class_size(size);
        ASSERT_EQ(ksize(p), want) << size;
        ASSERT_EQ(kmalloc_size_roundup(size), want) << size;
        // Natural alignment holds in physical (and so linear-map) addresses.
        ASSERT_EQ(virt_to_phys(p) % want, 0u) << size;
        ASSERT_EQ(cache_of(p), kmalloc_caches[KMALLOC_KIND_NORMAL][ilog2(want)]) << size;
        kfree(p);
    }
}

TEST_F(Kmalloc, ClassNamesAndKinds)
{
    struct KindCase {
        size_t size;
        gfp_t gfp;
        const char *name;
    };
    for (const KindCase &c : std::initializer_list<KindCase>{
             {1, GFP_KERNEL, "kmalloc-128"},
             {192, GFP_KERNEL, "kmalloc-256"},
             {1000, GFP_KERNEL, "kmalloc-1k"},
             {8192, GFP_KERNEL, "kmalloc-8k"},
             {100, GFP_KERNEL | __GFP_RECLAIMABLE, "kmalloc-rcl-128"},
             {100, GFP_KERNEL | __GFP_RECLAIMABLE | GFP_DMA, "dma-kmalloc-128"},
             {3000, GFP_DMA, "dma-kmalloc-4k"},
             // Without kernel-memory accounting the cgroup kind is the normal one.
             {100, GFP_KERNEL_ACCOUNT, "kmalloc-128"},
         }) {
        kmem_cache *s = kmalloc_slab(c.size, c.gfp);
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_STREQ(s->name, c.name);
        void *p = kmalloc(c.size, c.gfp);
        EXPECT_EQ(cache_of(p), s) << c.name;
        kfree(p);
    }
    EXPECT_EQ(kmalloc_slab(0, GFP_KERNEL), KMALLOC_EMPTY_PTR);
    EXPECT_EQ(kmalloc_caches[KMALLOC_KIND_NORMAL][KMALLOC_SHIFT_LOW - 1], nullptr);
}

TEST_F(Kmalloc, ZeroSizeAndNull)
{
    void *p = kmalloc(0, GFP_KERNEL);
    EXPECT_EQ(p, KMALLOC_EMPTY_PTR);
    EXPECT_EQ(ksize(p), 0u);
    EXPECT_EQ(ksize(nullptr), 0u);
    kfree(p);
    kfree(nullptr);
    EXPECT_EQ(kmalloc_size_roundup(0), 0u);
    EXPECT_EQ(kmalloc_size_roundup(SIZE_MAX), SIZE_MAX);
}

TEST_F(Kmalloc, LargeBlocksComeFromThePageAllocator)
{
    const long before = slab_node_bytes(0, false);
    for (size_t size : {size_t{8193}, size_t{16384}, size_t{20000}, size_t{1} << 20}) {
        const size_t want = PAGE_SIZE << slab_size_order(size);
        auto *p = static_cast<char *>(kmalloc(size, GFP_KERNEL));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(virt_to_phys(p) % PAGE_SIZE, 0u);
        EXPECT_EQ(ksize(p), want) << size;
        EXPECT_EQ(kmalloc_size_roundup(size), want) << size;
        EXPECT_EQ(virt_to_slab(p), nullptr);
        EXPECT_EQ(slab_node_bytes(0, false), before + static_cast<long>(want));
        memset(p, 0xab, size);
        kfree(p);
        EXPECT_EQ(slab_node_bytes(0, false), before);
    }
}

TEST_F(Kmalloc, InvalidGfpBitsAreRepaired)
{
    void *p = kmalloc(20000, GFP_KERNEL | __GFP_HIGHMEM);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(kovra_take_log().find("Unexpected gfp: 0x2"), std::string::npos);
    kfree(p);
}

TEST_F(Kmalloc, KreallocShrinksInPlaceAndGrowsByCopy)
{
    auto *p = static_cast<unsigned char *>(kmalloc(100, GFP_KERNEL));
    memset(p, 0x5c, ksize(p));
    // Shrinking within the usable size keeps the object and clears the tail.
    EXPECT_EQ(krealloc(p, 40, GFP_KERNEL), p);
    for (size_t i = 0; i < 128; i++)
        ASSERT_EQ(p[i], i < 40 ? 0x5c : 0) << i;

    memset(p, 0x77, 128);
    auto *q = static_cast<unsigned char *>(krealloc(p, 300, GFP_KERNEL));
    ASSERT_NE(q, nullptr);
    ASSERT_NE(q, p);
    EXPECT_EQ(ksize(q), 512u);
    for (size_t i = 0; i < 512; i++)
        ASSERT_EQ(q[i], i < 128 ? 0x77 : 0) << i;

    // A failed resize leaves the old block alone.
    EXPECT_EQ(krealloc(q, size_t{1} << 30, GFP_KERNEL | __GFP_NOWARN), nullptr);
    EXPECT_EQ(q[0], 0x77);
    EXPECT_EQ(krealloc(q, 0, GFP_KERNEL), KMALLOC_EMPTY_PTR);

    auto *r = static_cast<char *>(krealloc(nullptr, 10, GFP_KERNEL));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ksize(r), 128u);
    kfree(r);
}

TEST_F(Kmalloc, KfreeSensitiveWipesTheObject)
{
    auto *p = static_cast<unsigned char *>(kmalloc(64, GFP_KERNEL));
    memset(p, 0xee, 128);
    kmem_cache *s = cache_of(p);
    kfree_sensitive(p);
    // Only the free pointer, written after the wipe, may be non-zero.
    for (size_t i = 0; i < 128; i++) {
        if (i >= s->free_ptr_offset && i < s->free_ptr_offset + 8)
            continue;
        ASSERT_EQ(p[i], 0) << i;
    }
}

// Random sizes, random CPUs: every object is zeroed on allocation, never
// overlaps another live one, and keeps its contents until freed.
TEST_F(Kmalloc, RandomUseAgainstModel)
{
    struct live {
        size_t size;
        unsigned char fill;
    };
    std::vector<long> in_use_before;
    for (unsigned int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++)
        in_use_before.push_back(in_use_objects(kmalloc_caches[KMALLOC_KIND_NORMAL][i]));
    std::map<uintptr_t, live> model;
    std::vector<uintptr_t> order; // live objects, for picking one at random
    std::mt19937 rng(7);
    auto check = [](uintptr_t addr, const live &l) {
        auto *p = reinterpret_cast<unsigned char *>(addr);
        for (size_t i = 0; i < l.size; i++)
            if (p[i] != l.fill)
                return false;
        return true;
    };

    for (int step = 0; step < 40000; step++) {
        kovra_set_current_cpu(rng() % 4);
        if (model.empty() || rng() % 100 < 55) {
            const size_t size = rng() % 3 == 0 ? 1 + rng() % 12000 : 1 + rng() % 600;
            auto *p = static_cast<unsigned char *>(kmalloc(size, GFP_KERNEL));
            ASSERT_NE(p, nullptr);
            for (size_t i = 0; i < size; i++)
                ASSERT_EQ(p[i], 0) << "not zeroed, size " << size;
            const auto addr = reinterpret_cast<uintptr_t>(p);
            auto next = model.lower_bound(addr);
            if (next != model.end())
                ASSERT_LE(addr + size, next->first) << "overlaps the next object";
            if (next != model.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.size, addr) << "overlaps the previous object";
            }
            const live l{size, static_cast<unsigned char>(1 + rng() % 255)};
            memset(p, l.fill, size);
            model[addr] = l;
            order.push_back(addr);
        } else {
            const size_t k = rng() % order.size();
            auto it = model.find(order[k]);
            ASSERT_TRUE(check(it->first, it->second)) << "object changed while live";
            kfree(reinterpret_cast<void *>(it->first));
            model.erase(it);
            order[k] = order.back();
            order.pop_back();
        }
    }
    for (auto &[addr, l] : model) {
        ASSERT_TRUE(check(addr, l));
        kfree(reinterpret_cast<void *>(addr));
    }

    // Everything is back in the slabs it came from.
    for (unsigned int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
        kmem_cache *s = kmalloc_caches[KMALLOC_KIND_NORMAL][i];
        EXPECT_EQ(in_use_objects(s), in_use_before[i - KMALLOC_SHIFT_LOW]) << s->name;
    }
}

} // namespace
