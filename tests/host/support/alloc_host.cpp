// Host stand-in for kmalloc and object caches: malloc-backed, with failure
// injection. Tests that run the real slab allocator link without it.

#include "kernel_env.h"

#include <kovra/slab.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> alloc_countdown{-1};

// Returns true when this allocation must fail.
bool inject_failure()
{
    long n = alloc_countdown.load();
    while (n >= 0) {
        if (alloc_countdown.compare_exchange_weak(n, n - 1))
            return n == 0;
    }
    return false;
}

struct alloc_header {
    size_t size;
    size_t pad;
};

} // namespace

void kovra_fail_allocation_after(long n)
{
    alloc_countdown.store(n);
}

void kovra_allocations_succeed()
{
    alloc_countdown.store(-1);
}

void *kmalloc(size_t size, gfp_t flags)
{
    if (inject_failure())
        return nullptr;
    if (!size)
        return ZERO_SIZE_PTR;
    auto *h = static_cast<alloc_header *>(std::malloc(sizeof(alloc_header) + size));
    if (!h)
        return nullptr;
    h->size = size;
    void *p = h + 1;
    if (flags & __GFP_ZERO)
        std::memset(p, 0, size);
    return p;
}

// Host memory has one node. Weak, for tests that bring their own.
[[gnu::weak]] void *kmalloc_node(size_t size, gfp_t flags, int)
{
    return kmalloc(size, flags);
}

void *kzalloc(size_t size, gfp_t flags)
{
    return kmalloc(size, flags | __GFP_ZERO);
}

void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return kmalloc(bytes, flags);
}

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    return kmalloc_array(n, size, flags | __GFP_ZERO);
}

size_t ksize(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return 0;
    return (static_cast<const alloc_header *>(p) - 1)->size;
}

void kfree(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    std::free(const_cast<alloc_header *>(static_cast<const alloc_header *>(p) - 1));
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    void *n = kmalloc(new_size, flags);
    if (!n || ZERO_OR_NULL_PTR(n))
        return n;
    const size_t old = ksize(p);
    std::memcpy(n, p, old < new_size ? old : new_size);
    kfree(p);
    return n;
}

void *kvmalloc(size_t size, gfp_t flags)
{
    return kmalloc(size, flags);
}

void *kvzalloc(size_t size, gfp_t flags)
{
    return kzalloc(size, flags);
}

void kvfree(const void *p)
{
    kfree(p);
}

struct kmem_cache {
    unsigned int size;
    void (*ctor)(void *);
    unsigned int align;
    std::atomic<long> live;
};

kmem_cache *kmem_cache_create(const char *, unsigned int size, unsigned int align, unsigned int,
                              void (*ctor)(void *))
{
    return new kmem_cache{size, ctor, align, {0}};
}

// The user-copy window is only looked at by the hardened copy checks, which
// the host does not run.
kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                       unsigned int flags, unsigned int, unsigned int,
                                       void (*ctor)(void *))
{
    return kmem_cache_create(name, size, align, flags, ctor);
}

long kovra_kmem_cache_objects(const kmem_cache *s)
{
    return s->live.load();
}

// Objects aligned beyond what kmalloc gives keep the start of their block
// in the word before them.
static void *kmem_cache_alloc_aligned(kmem_cache *s, gfp_t flags)
{
    char *block = static_cast<char *>(kmalloc(s->size + s->align + 16, flags));
    if (!block)
        return nullptr;
    const uintptr_t a = s->align;
    char *obj = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(block) + 16 + a - 1) & ~(a - 1));
    reinterpret_cast<void **>(obj)[-1] = block;
    return obj;
}

void kmem_cache_destroy(kmem_cache *s)
{
    delete s;
}

void *kmem_cache_alloc(kmem_cache *s, gfp_t flags)
{
    void *p = s->align > 16 ? kmem_cache_alloc_aligned(s, flags) : kmalloc(s->size, flags);
    if (p)
        s->live++;
    if (p && s->ctor)
        s->ctor(p);
    return p;
}

void *kmem_cache_zalloc(kmem_cache *s, gfp_t flags)
{
    return kmem_cache_alloc(s, flags | __GFP_ZERO);
}

void kmem_cache_free(kmem_cache *s, void *obj)
{
    if (!obj)
        return;
    s->live--;
    kfree(s->align > 16 ? reinterpret_cast<void **>(obj)[-1] : obj);
}

int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t nr, void **p)
{
    for (size_t i = 0; i < nr; i++) {
        p[i] = kmem_cache_alloc(s, flags);
        if (!p[i]) {
            kmem_cache_free_bulk(s, i, p);
            return 0;
        }
    }
    return static_cast<int>(nr);
}

void kmem_cache_free_bulk(kmem_cache *s, size_t nr, void **p)
{
    for (size_t i = 0; i < nr; i++)
        kmem_cache_free(s, p[i]);
}
