// kmalloc: the size classes and byte-sized allocation; the cache registry
// (creation and destruction) and the allocator's start-up.

#include "slab.h"

#include <kovra/bug.h>
#include <kovra/cmdline.h>
#include <kovra/cpumask.h>
#include <kovra/init.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/log2.h>
#include <kovra/panic.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

#include "internal.h"

enum slab_state slab_boot_stage;
kmem_cache *kmem_cache_cache;
kmem_cache *kmem_cache_node_cache;
LIST_HEAD(slab_cache_list);
DEFINE_MUTEX(slab_cache_mutex);

kmem_cache *kmalloc_caches[NR_KMALLOC_KINDS][KMALLOC_SHIFT_HIGH + 1];

// Class index by (size - 1) / 8 for sizes up to 192; rewritten at boot so
// that no class below 128 bytes is used.
u8 kmalloc_size_index[24] = {
    3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2,
};

namespace {

struct kmalloc_class {
    const char *name[NR_KMALLOC_KINDS];
    unsigned int size;
};

#define KMALLOC_CLASS(sz, text)                                                                \
    {{"kmalloc-" text, "kmalloc-cg-" text, "kmalloc-rcl-" text, "dma-kmalloc-" text}, sz}

constexpr kmalloc_class kmalloc_class_table[KMALLOC_SHIFT_HIGH + 1] = {
    KMALLOC_CLASS(0, "0"),        KMALLOC_CLASS(96, "96"),    KMALLOC_CLASS(192, "192"),
    KMALLOC_CLASS(8, "8"),        KMALLOC_CLASS(16, "16"),    KMALLOC_CLASS(32, "32"),
    KMALLOC_CLASS(64, "64"),      KMALLOC_CLASS(128, "128"),  KMALLOC_CLASS(256, "256"),
    KMALLOC_CLASS(512, "512"),    KMALLOC_CLASS(1024, "1k"),  KMALLOC_CLASS(2048, "2k"),
    KMALLOC_CLASS(4096, "4k"),    KMALLOC_CLASS(8192, "8k"),
};

// The two caches that hold the allocator's own records, before they can be
// allocated from themselves.
kmem_cache boot_kmem_cache, boot_kmem_cache_node;

constexpr unsigned int cache_line_size = 64;

// Flags callers may pass, and the ones a cache keeps.
constexpr unsigned int SLAB_CREATE_MASK =
    SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA |
    SLAB_CACHE_DMA32 | SLAB_STORE_USER | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_DESTROY_BY_RCU |
    SLAB_MEM_SPREAD | SLAB_TRACE | SLAB_NOLEAKTRACE | SLAB_ACCOUNT | SLAB_NO_USER_FLAGS;
constexpr unsigned int SLAB_KEEP_MASK = SLAB_CREATE_MASK & ~SLAB_MEM_SPREAD;
static_assert(SLAB_CREATE_MASK == 0x14BFED00u);
static_assert(SLAB_KEEP_MASK == 0x14AFED00u);

// Caches with these never share their slabs with another user; caches that
// share must agree on these.
constexpr unsigned int SLAB_NEVER_MERGE = SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER |
                                          SLAB_TRACE | SLAB_DESTROY_BY_RCU | SLAB_NOLEAKTRACE;
constexpr unsigned int SLAB_MERGE_SAME =
    SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT;
static_assert(SLAB_NEVER_MERGE == 0xA90C00u);
static_assert(SLAB_MERGE_SAME == 0x402C000u);

bool merge_disabled;

int setup_slab_nomerge(char *)
{
    merge_disabled = true;
    return 1;
}

int setup_slab_merge(char *)
{
    merge_disabled = false;
    return 1;
}

// Order and object-count tuning; text that is not a number leaves the
// default.
int setup_slub_min_order(char *str)
{
    int v;
    if (get_option(&str, &v) && v >= 0)
        slub_min_order = static_cast<unsigned int>(v);
    return 1;
}

int setup_slub_max_order(char *str)
{
    int v;
    if (get_option(&str, &v) && v >= 0)
        slub_max_order = min(static_cast<unsigned int>(v), 10u);
    return 1;
}

int setup_slub_min_objects(char *str)
{
    int v;
    if (get_option(&str, &v) && v >= 0)
        slub_min_objects = static_cast<unsigned int>(v);
    return 1;
}

} // namespace

__setup("slub_min_order=", setup_slub_min_order);
__setup("slub_max_order=", setup_slub_max_order);
__setup("slub_min_objects=", setup_slub_min_objects);
__setup_param("slab_nomerge", slab_nomerge, setup_slab_nomerge, 0);
__setup_param("slub_nomerge", slub_nomerge, setup_slab_nomerge, 0);
__setup_param("slab_merge", slab_merge, setup_slab_merge, 0);
__setup_param("slub_merge", slub_merge, setup_slab_merge, 0);

static unsigned int get_order(size_t size)
{
    return slab_size_order(size);
}

static inline unsigned int kmalloc_index_of(size_t size)
{
    if (size <= 192)
        return kmalloc_size_index[(size - 1) / 8];
    return static_cast<unsigned int>(64 - __builtin_clzl(size - 1));
}

static inline kmalloc_cache_type kmalloc_type(gfp_t flags)
{
    if (likely(!(flags & (GFP_DMA | __GFP_RECLAIMABLE | __GFP_ACCOUNT))))
        return KMALLOC_KIND_NORMAL;
    if (flags & GFP_DMA)
        return KMALLOC_KIND_DMA;
    if (flags & __GFP_RECLAIMABLE)
        return KMALLOC_KIND_RECLAIM;
    return KMALLOC_KIND_CGROUP;
}

kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
    if (!size)
        return static_cast<kmem_cache *>(KMALLOC_EMPTY_PTR);
    if (WARN_ON_ONCE(size > KMALLOC_MAX_CACHE_SIZE))
        return nullptr;
    return kmalloc_caches[kmalloc_type(flags)][kmalloc_index_of(size)];
}

gfp_t kmalloc_fix_flags(gfp_t flags)
{
    gfp_t invalid = flags & SLAB_BAD_GFP_MASK;
    flags &= ~SLAB_BAD_GFP_MASK;
    pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n",
            invalid, &invalid, flags, &flags);
    return flags;
}

static void *__kmalloc_large_node(size_t size, gfp_t flags, int node)
{
    const unsigned int order = get_order(size);
    if (unlikely(flags & SLAB_BAD_GFP_MASK))
        flags = kmalloc_fix_flags(flags);
    flags |= __GFP_COMP;

    struct page *page = node == NUMA_NO_NODE ? alloc_pages(flags, order)
                                             : __alloc_pages(flags, order, node, nullptr);
    if (!page)
        return nullptr;
    mod_slab_node_bytes(page_to_nid(page), false, static_cast<long>(PAGE_SIZE << order));
    return page_address(page);
}

void *kmalloc_large(size_t size, gfp_t flags)
{
    return __kmalloc_large_node(size, flags, NUMA_NO_NODE);
}

void *kmalloc_large_node(size_t size, gfp_t flags, int node)
{
    return __kmalloc_large_node(size, flags, node);
}

static void *__do_kmalloc_node(size_t size, gfp_t flags, int node, unsigned long caller)
{
    if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
        return __kmalloc_large_node(size, flags, node);
    kmem_cache *s = kmalloc_slab(size, flags);
    if (unlikely(ZERO_OR_NULL_PTR(s)))
        return s;
    return __kmem_cache_alloc_node(s, flags, node, size, caller);
}

void *__kmalloc(size_t size, gfp_t flags)
{
    return __do_kmalloc_node(size, flags, NUMA_NO_NODE, _RET_IP_);
}

void *__kmalloc_node(size_t size, gfp_t flags, int node)
{
    return __do_kmalloc_node(size, flags, node, _RET_IP_);
}

void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
{
    return __do_kmalloc_node(size, flags, node, caller);
}

void *kmalloc_trace(kmem_cache *s, gfp_t flags, size_t size)
{
    return __kmem_cache_alloc_node(s, flags, NUMA_NO_NODE, size, _RET_IP_);
}

void *kmalloc_node_trace(kmem_cache *s, gfp_t flags, int node, size_t size)
{
    return __kmem_cache_alloc_node(s, flags, node, size, _RET_IP_);
}

void *kmalloc(size_t size, gfp_t flags)
{
    return __do_kmalloc_node(size, flags, NUMA_NO_NODE, _RET_IP_);
}

void *kmalloc_node(size_t size, gfp_t flags, int node)
{
    return __do_kmalloc_node(size, flags, node, _RET_IP_);
}

void *kzalloc(size_t size, gfp_t flags)
{
    return __do_kmalloc_node(size, flags | __GFP_ZERO, NUMA_NO_NODE, _RET_IP_);
}

void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (unlikely(__builtin_mul_overflow(n, size, &bytes)))
        return nullptr;
    return __do_kmalloc_node(bytes, flags, NUMA_NO_NODE, _RET_IP_);
}

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    return kmalloc_array(n, size, flags | __GFP_ZERO);
}

void free_large_kmalloc(struct folio *folio, void *object)
{
    const unsigned int order = folio_order(folio);
    if (WARN_ON_ONCE(order == 0)) {
        static bool printed;
        if (!printed) {
            printed = true;
            pr_warn("object pointer: 0x%p\n", object);
        }
    }
    mod_slab_node_bytes(page_to_nid(&folio->page), false, -static_cast<long>(PAGE_SIZE << order));
    __free_pages(&folio->page, order);
}

void kfree(const void *object)
{
    if (unlikely(ZERO_OR_NULL_PTR(object)))
        return;
    void *x = const_cast<void *>(object);
    struct folio *folio = page_folio(virt_to_page(x));
    if (unlikely(!folio_test_slab(folio))) {
        free_large_kmalloc(folio, x);
        return;
    }
    struct slab *slab = reinterpret_cast<struct slab *>(folio);
    __kmem_cache_free(slab->cache, x, _RET_IP_);
}

size_t __ksize(const void *object)
{
    if (unlikely(object == KMALLOC_EMPTY_PTR))
        return 0;
    struct folio *folio = page_folio(virt_to_page(object));
    if (unlikely(!folio_test_slab(folio))) {
        if (WARN_ON(folio_order(folio) == 0))
            return 0;
        if (WARN_ON(object != page_address(&folio->page)))
            return 0;
        const size_t size = PAGE_SIZE << folio_order(folio);
        if (WARN_ON(size <= KMALLOC_MAX_CACHE_SIZE))
            return 0;
        return size;
    }
    kmem_cache *s = reinterpret_cast<struct slab *>(folio)->cache;
    if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
        return s->object_size;
    if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
        return s->meta_offset;
    return s->slab_size;
}

size_t ksize(const void *object)
{
    if (ZERO_OR_NULL_PTR(object))
        return 0;
    return __ksize(object);
}

void kfree_sensitive(const void *p)
{
    void *mem = const_cast<void *>(p);
    const size_t ks = ksize(mem);
    if (ks) {
        memset(mem, 0, ks);
        // Keep the compiler from dropping a store to memory about to be freed.
        asm volatile("" : : "r"(mem) : "memory");
    }
    kfree(mem);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (unlikely(!new_size)) {
        kfree(p);
        return KMALLOC_EMPTY_PTR;
    }
    void *old = const_cast<void *>(p);
    const size_t ks = ZERO_OR_NULL_PTR(p) ? 0 : __ksize(p);
    if (ks >= new_size) {
        if (init_on_alloc || (flags & __GFP_ZERO))
            memset(static_cast<char *>(old) + new_size, 0, ks - new_size);
        return old;
    }
    void *ret = __kmalloc_node_track_caller(new_size, flags, NUMA_NO_NODE, _RET_IP_);
    if (ret && ks)
        memcpy(ret, p, ks);
    if (ret && ret != p)
        kfree(p);
    return ret;
}

size_t kmalloc_size_roundup(size_t size)
{
    if (size == 0 || size == static_cast<size_t>(-1))
        return size;
    if (size > KMALLOC_MAX_CACHE_SIZE)
        return PAGE_SIZE << get_order(size);
    kmem_cache *c = kmalloc_slab(size, GFP_KERNEL);
    return c ? c->object_size : 0;
}

bool slab_is_available()
{
    return slab_boot_stage >= BOOT_KMALLOC_READY;
}

unsigned int calculate_alignment(unsigned int flags, unsigned int align, unsigned int size)
{
    if (flags & SLAB_HWCACHE_ALIGN) {
        unsigned int ralign = cache_line_size;
        while (size <= ralign / 2)
            ralign /= 2;
        align = max(align, ralign);
    }
    align = max(align, 8u);
    return ALIGN_UP(align, 8u);
}

void create_boot_cache(kmem_cache *s, const char *name, unsigned int size, unsigned int flags,
                       unsigned int useroffset, unsigned int usersize)
{
    unsigned int align = 128;
    if (is_power_of_2(size))
        align = max(align, size);
    s->name = name;
    s->slab_size = s->object_size = size;
    s->align = calculate_alignment(flags, align, size);
    s->user_offset = useroffset;
    s->usersize = usersize;
    const int err = __kmem_cache_create(s, flags);
    if (err)
        panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
    s->use_count = -1;
}

kmem_cache *create_kmalloc_cache(const char *name, unsigned int size, unsigned int flags,
                                 unsigned int useroffset, unsigned int usersize)
{
    auto *s = static_cast<kmem_cache *>(kmem_cache_zalloc(kmem_cache_cache, GFP_NOWAIT));
    if (!s)
        panic("Out of memory when creating slab %s\n", name);
    create_boot_cache(s, name, size, flags | SLAB_KMALLOC, useroffset, usersize);
    list_add(&s->list_link, &slab_cache_list);
    s->use_count = 1;
    return s;
}

void setup_kmalloc_cache_index_table()
{
    for (unsigned int i = 8; i < KMALLOC_MIN_SIZE; i += 8)
        kmalloc_size_index[(i - 1) / 8] = KMALLOC_SHIFT_LOW;
    for (unsigned int i = 8; i < 12; i++)
        kmalloc_size_index[i] = KMALLOC_SHIFT_LOW;
    for (unsigned int i = 16; i < 24; i++)
        kmalloc_size_index[i] = KMALLOC_SHIFT_LOW + 1;
}

void create_kmalloc_caches(unsigned int flags)
{
    for (int kind = KMALLOC_KIND_NORMAL; kind < NR_KMALLOC_KINDS; kind++) {
        for (unsigned int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
            if (kmalloc_caches[kind][i])
                continue;
            unsigned int kind_flags = flags;
            if (kind == KMALLOC_KIND_RECLAIM) {
                kind_flags |= SLAB_RECLAIM_ACCOUNT;
            } else if (kind == KMALLOC_KIND_CGROUP) {
                if (!memcg_kmem_online) {
                    kmalloc_caches[kind][i] = kmalloc_caches[KMALLOC_KIND_NORMAL][i];
                    continue;
                }
                kind_flags |= SLAB_ACCOUNT;
            } else if (kind == KMALLOC_KIND_DMA) {
                kind_flags |= SLAB_CACHE_DMA;
            }
            const unsigned int size = kmalloc_class_table[i].size;
            kmalloc_caches[kind][i] = create_kmalloc_cache(kmalloc_class_table[i].name[kind], size,
                                                           kind_flags, 0, size);
            if (kind == KMALLOC_KIND_NORMAL)
                kmalloc_caches[kind][i]->use_count = -1;
        }
    }
    slab_boot_stage = BOOT_KMALLOC_READY;
}

// A user-copy window that does not lie inside the object is dropped.
static bool usercopy_window_ok(unsigned int size, unsigned int useroffset, unsigned int usersize)
{
    return !(WARN_ON(!usersize && useroffset) || WARN_ON(size < usersize) ||
             WARN_ON(size - usersize < useroffset));
}

bool slab_unmergeable(const kmem_cache *s)
{
    return merge_disabled || (s->flags & SLAB_NEVER_MERGE) || s->ctor || s->usersize ||
           s->use_count < 0;
}

// The oldest existing cache that can hold objects of this size as they are.
static kmem_cache *find_mergeable(unsigned int size, unsigned int align, unsigned int flags,
                                  const char *name, void (*ctor)(void *))
    KOVRA_REQUIRES(slab_cache_mutex)
{
    if (merge_disabled || ctor)
        return nullptr;
    size = ALIGN_UP(size, 8u);
    align = calculate_alignment(flags, align, size);
    size = ALIGN_UP(size, align);
    flags = kmem_cache_flags(size, flags, name);
    if (flags & SLAB_NEVER_MERGE)
        return nullptr;
    for (list_head *l = slab_cache_list.prev; l != &slab_cache_list; l = l->prev) {
        kmem_cache *s = list_entry(l, kmem_cache, list_link);
        if (slab_unmergeable(s) || size > s->slab_size ||
            (flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME) ||
            (s->slab_size & (align - 1)) || s->slab_size - size >= sizeof(void *))
            continue;
        return s;
    }
    return nullptr;
}

static kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align,
                                      unsigned int flags, void (*ctor)(void *))
    KOVRA_REQUIRES(slab_cache_mutex)
{
    kmem_cache *s = find_mergeable(size, align, flags, name, ctor);
    if (s) {
        // A name that cannot be shown is not merged.
        if (sysfs_slab_alias(s, name))
            return nullptr;
        s->use_count++;
        s->object_size = max(s->object_size, size);
        s->meta_offset = max(s->meta_offset, ALIGN_UP(size, 8u));
    }
    return s;
}

static kmem_cache *create_cache(const char *name, unsigned int object_size, unsigned int align,
                                unsigned int flags, unsigned int useroffset,
                                unsigned int usersize, void (*ctor)(void *), int *err)
    KOVRA_REQUIRES(slab_cache_mutex)
{
    if (WARN_ON(useroffset + usersize > object_size))
        useroffset = usersize = 0;
    auto *s = static_cast<kmem_cache *>(kmem_cache_zalloc(kmem_cache_cache, GFP_KERNEL));
    if (!s) {
        *err = -ENOMEM;
        return nullptr;
    }
    s->name = name;
    s->slab_size = s->object_size = object_size;
    s->align = align;
    s->ctor = ctor;
    s->user_offset = useroffset;
    s->usersize = usersize;
    *err = __kmem_cache_create(s, flags);
    if (*err) {
        kmem_cache_free(kmem_cache_cache, s);
        return nullptr;
    }
    s->use_count = 1;
    list_add(&s->list_link, &slab_cache_list);
    *err = sysfs_slab_add(s);
    if (*err) {
        list_del(&s->list_link);
        s->use_count = 0;
        __kmem_cache_release(s);
        kmem_cache_free(kmem_cache_cache, s);
        return nullptr;
    }
    debugfs_slab_add(s);
    return s;
}

kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                       unsigned int flags, unsigned int useroffset,
                                       unsigned int usersize, void (*ctor)(void *))
{
    kmem_cache *s = nullptr;
    const char *cache_name = nullptr;
    int err = 0;
    if (flags & SLAB_DEBUG_FLAGS)
        slab_debug_switch = true;
    if (flags & SLAB_STORE_USER)
        stack_depot_init();
    {
        mutex_guard g(&slab_cache_mutex);
        if (flags & ~SLAB_CREATE_MASK) {
            err = -EINVAL;
        } else {
            flags &= SLAB_KEEP_MASK;
            if (!usercopy_window_ok(size, useroffset, usersize))
                useroffset = usersize = 0;
            if (!usersize)
                s = __kmem_cache_alias(name, size, align, flags, ctor);
            if (s)
                return s;
            cache_name = kstrdup_const(name, GFP_KERNEL);
            if (!cache_name) {
                err = -ENOMEM;
            } else {
                s = create_cache(cache_name, size, calculate_alignment(flags, align, size), flags,
                                 useroffset, usersize, ctor, &err);
            }
        }
    }
    if (err) {
        kfree_const(cache_name);
        if (flags & SLAB_PANIC)
            panic("%s: Failed to create slab '%s'. Error %d\n", "kmem_cache_create_usercopy",
                  name, err);
        WARN(1, "%s(%s) failed with error %d\n", "kmem_cache_create_usercopy", name, err);
        return nullptr;
    }
    return s;
}

kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                              unsigned int flags, void (*ctor)(void *))
{
    return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

void slab_kmem_cache_release(kmem_cache *s)
{
    __kmem_cache_release(s);
    kfree_const(s->name);
    kmem_cache_free(kmem_cache_cache, s);
}

void kmem_cache_destroy(kmem_cache *s)
{
    if (!s)
        return;
    bool rcu_set;
    {
        mutex_guard g(&slab_cache_mutex);
        rcu_set = s->flags & SLAB_DESTROY_BY_RCU;
        if (--s->use_count)
            return;
        if (__kmem_cache_shutdown(s)) {
            WARN(1, "%s %s: Slab cache still has objects when called from %pS", "kmem_cache_destroy",
                 s->name, reinterpret_cast<void *>(_RET_IP_));
            return;
        }
        list_del(&s->list_link);
        debugfs_slab_release(s);
    }
    // Slabs freed through RCU must all be back before the record goes.
    if (rcu_set)
        rcu_barrier();
    // The directory's last reference frees the record.
    sysfs_slab_unlink(s);
    sysfs_slab_release(s);
}

void kmem_cache_init()
{
    // Debug reports are only useful with the real addresses in them.
    if (slab_debug_switch)
        no_hash_pointers = true;
    kmem_cache_node_cache = &boot_kmem_cache_node;
    kmem_cache_cache = &boot_kmem_cache;

    slab_nodes = node_states[N_NORMAL_MEMORY];

    create_boot_cache(kmem_cache_node_cache, "kmem_cache_node", sizeof(kmem_cache_node),
                      SLAB_HWCACHE_ALIGN, 0, 0);
    slab_boot_stage = BOOT_NODE_CACHE_READY;

    create_boot_cache(kmem_cache_cache, "kmem_cache", sizeof(kmem_cache), SLAB_HWCACHE_ALIGN, 0, 0);

    kmem_cache_cache = bootstrap(&boot_kmem_cache);
    kmem_cache_node_cache = bootstrap(&boot_kmem_cache_node);

    setup_kmalloc_cache_index_table();
    create_kmalloc_caches(0);

    {
        mutex_guard g(&slab_cache_mutex);
        for (kmem_cache &s : list_entries(&slab_cache_list, &kmem_cache::list_link))
            init_cache_random_seq(&s);
    }

    pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n",
            static_cast<int>(cache_line_size), slub_min_order, slub_max_order, slub_min_objects,
            nr_cpu_ids, nr_node_ids);
}
