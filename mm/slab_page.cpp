// Slab pages: getting a block of pages for a cache, threading its objects
// onto the free list, and giving the block back.

#include "slab.h"

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/prandom.h>
#include <kovra/printk.h>
#include <kovra/random.h>
#include <kovra/rcupdate.h>
#include <kovra/string.h>

#include "internal.h"

// Only these bits of a request matter for the pages under a slab.
#define GFP_RECLAIM_MASK                                                                       \
    (__GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN | __GFP_RETRY_MAYFAIL |   \
     __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC | __GFP_ATOMIC |         \
     __GFP_HARDWALL | __GFP_THISNODE)

static struct page *alloc_slab_block(gfp_t flags, int node, unsigned int order)
{
    if (node == NUMA_NO_NODE)
        return alloc_pages(flags, order);
    return __alloc_pages(flags, order, node, nullptr);
}

static struct slab *alloc_slab_page(gfp_t flags, int node, unsigned int order)
{
    struct page *page = alloc_slab_block(flags, node, order);
    if (!page)
        return nullptr;
    // The reserve mark lives in the first list word, which the slab reuses.
    const bool pfmemalloc = page_is_pfmemalloc(page);
    struct slab *slab = page_slab(page);
    __set_page_flag(page, SLAB_PG_MARK);
    if (pfmemalloc)
        __set_page_flag(page, SLAB_PG_PFMEMALLOC);
    return slab;
}

static void setup_object(kmem_cache *s, void *object)
{
    setup_object_debug(s, object);
    if (unlikely(s->ctor))
        s->ctor(object);
}

// The next slot of a shuffled slab: table entries past the slab's end (a
// fallback slab holds fewer objects) are skipped.
static void *next_freelist_entry(kmem_cache *s, unsigned long *pos, char *start,
                                 unsigned long limit, unsigned long table_len)
{
    unsigned long idx;
    do {
        idx = s->shuffle_table[*pos];
        *pos += 1;
        if (*pos >= table_len)
            *pos = 0;
    } while (unlikely(idx >= limit));
    return start + idx;
}

static bool shuffle_freelist(kmem_cache *s, struct slab *slab)
{
    if (slab->objects < 2 || !s->shuffle_table)
        return false;

    const unsigned long table_len = oo_objects_of(s);
    u32 r;
    get_random_bytes(&r, sizeof(r));
    unsigned long pos = r % table_len;
    char *start = static_cast<char *>(slab_address(slab)) + s->left_redzone_size;
    const unsigned long limit = static_cast<unsigned long>(slab->objects) * s->slab_size;

    void *cur = next_freelist_entry(s, &pos, start, limit, table_len);
    setup_object(s, cur);
    slab->free_list = cur;
    for (unsigned int idx = 1; idx < slab->objects; idx++) {
        void *next = next_freelist_entry(s, &pos, start, limit, table_len);
        setup_object(s, next);
        set_freepointer(s, cur, next);
        cur = next;
    }
    set_freepointer(s, cur, nullptr);
    return true;
}

static void account_slab(struct slab *slab, unsigned int order, kmem_cache *s)
{
    mod_slab_node_bytes(slab_nid(slab), s->flags & SLAB_RECLAIM_ACCOUNT,
                        static_cast<long>(PAGE_SIZE << order));
}

static void unaccount_slab(struct slab *slab, unsigned int order, kmem_cache *s)
{
    mod_slab_node_bytes(slab_nid(slab), s->flags & SLAB_RECLAIM_ACCOUNT,
                        -static_cast<long>(PAGE_SIZE << order));
}

static struct slab *allocate_slab(kmem_cache *s, gfp_t flags, int node)
{
    unsigned int oo = s->order_objects;
    flags &= gfp_permitted_mask;
    flags |= s->alloc_gfp;

    // The large attempt must be cheap to fail: no retries, no reclaim when a
    // smaller order would do, no reserves.
    gfp_t alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
    if ((alloc_gfp & __GFP_DIRECT_RECLAIM) && oo > s->min_order_objects)
        alloc_gfp = (alloc_gfp | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;

    struct slab *slab = alloc_slab_page(alloc_gfp, node, order_of(oo));
    if (unlikely(!slab)) {
        oo = s->min_order_objects;
        // The minimum order is not compound when it is 0; the cache's
        // alloc_gfp still asks for a compound block above it.
        slab = alloc_slab_page(flags, node, order_of(oo));
        if (unlikely(!slab))
            return nullptr;
    }

    slab->objects = objects_of(oo);
    slab->inuse = 0;
    slab->frozen = 0;
    account_slab(slab, order_of(oo), s);
    slab->cache = s;
    if (slab_debug_has(s, SLAB_POISON))
        memset(slab_address(slab), POISON_UNUSED_BYTE, PAGE_SIZE << order_of(oo));

    if (!shuffle_freelist(s, slab)) {
        char *start = static_cast<char *>(slab_address(slab)) + s->left_redzone_size;
        slab->free_list = start;
        char *p = start;
        for (unsigned int idx = 0, last = slab->objects - 1; idx < slab->objects; idx++) {
            setup_object(s, p);
            char *next = idx < last ? p + s->slab_size : nullptr;
            set_freepointer(s, p, next);
            p = next;
        }
    }
    return slab;
}

struct slab *new_slab(kmem_cache *s, gfp_t flags, int node)
{
    if (unlikely(flags & SLAB_BAD_GFP_MASK))
        flags = kmalloc_fix_flags(flags);
    WARN_ON_ONCE(s->ctor && (flags & __GFP_ZERO));
    return allocate_slab(s, flags & GFP_RECLAIM_MASK, node);
}

void __free_slab(kmem_cache *s, struct slab *slab)
{
    struct page *page = slab_page(slab);
    const unsigned int order = slab_order(slab);

    if (slab_debug_has(s, SLAB_SANITY_CHECKS)) {
        slab_pad_check(s, slab);
        auto *p = static_cast<char *>(slab_address(slab)) + s->left_redzone_size;
        for (unsigned int i = 0; i < slab->objects; i++, p += s->slab_size)
            check_object(s, slab, p, REDZONE_INACTIVE);
    }

    __clear_page_flag(page, SLAB_PG_PFMEMALLOC);
    __clear_page_flag(page, SLAB_PG_MARK);
    // Hand the overlaid words back in the state the page allocator expects.
    slab->cache = nullptr;
    slab->free_list = nullptr;
    slab->counters = 0;
    INIT_LIST_HEAD(&slab->slab_list);
    unaccount_slab(slab, order, s);
    __free_pages(page, order);
}

// Slabs of caches whose objects may still be looked at under RCU wait out a
// grace period; the list link is free by then and holds the callback.
static void rcu_free_slab(rcu_callback *h)
{
    struct slab *slab = container_of(reinterpret_cast<list_head *>(h), &slab::slab_list);
    __free_slab(slab->cache, slab);
}

void free_slab(kmem_cache *s, struct slab *slab)
{
    if (unlikely(s->flags & SLAB_DESTROY_BY_RCU)) {
        static_assert(sizeof(rcu_callback) <= sizeof(list_head));
        call_rcu(reinterpret_cast<rcu_callback *>(&slab->slab_list), rcu_free_slab);
        return;
    }
    __free_slab(s, slab);
}

void discard_slab(kmem_cache *s, struct slab *slab)
{
    dec_slabs_node(s, slab_nid(slab), slab->objects);
    free_slab(s, slab);
}

int cache_random_seq_create(kmem_cache *s, unsigned int count, gfp_t gfp)
{
    if (count < 2 || s->shuffle_table)
        return 0;
    auto *list = static_cast<unsigned int *>(kcalloc(count, sizeof(unsigned int), gfp));
    if (!list)
        return -ENOMEM;

    u64 seed;
    get_random_bytes(&seed, sizeof(seed));
    const u32 v = static_cast<u32>((seed >> 32) ^ (seed << 10) ^ seed);
    auto seeded = [v](u32 m) { return v < m ? v + m : v; };
    prandom_state state = {seeded(2), seeded(8), seeded(16), seeded(128)};

    for (unsigned int i = 0; i < count; i++)
        list[i] = i;
    for (unsigned int i = count - 1; i > 0; i--) {
        const unsigned int j = prandom_u32_state(&state) % (i + 1);
        const unsigned int t = list[i];
        list[i] = list[j];
        list[j] = t;
    }
    s->shuffle_table = list;
    return 0;
}

void cache_random_seq_destroy(kmem_cache *s)
{
    kfree(s->shuffle_table);
    s->shuffle_table = nullptr;
}

int init_cache_random_seq(kmem_cache *s)
{
    const unsigned int count = oo_objects_of(s);
    if (s->shuffle_table)
        return 0;
    const int err = cache_random_seq_create(s, count, GFP_KERNEL);
    if (err) {
        pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
        return err;
    }
    if (s->shuffle_table) {
        for (unsigned int i = 0; i < count; i++)
            s->shuffle_table[i] *= s->slab_size;
    }
    return 0;
}
