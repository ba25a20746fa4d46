// Taking objects out of a cache: the CPU slab, the CPU's frozen partial
// slabs, the node partial lists, and new slabs; bulk allocation.

#include "slab.h"

#include <kovra/bug.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/ratelimit.h>
#include <kovra/string.h>

#include "internal.h"

namespace {

// What the slow path hands to the partial-list search.
struct partial_context {
    gfp_t flags;
    unsigned int orig_size;
    struct slab **slab;
};

} // namespace

static inline unsigned __int128 pair_of(void *free_list, unsigned long counters)
{
    return static_cast<unsigned __int128>(reinterpret_cast<unsigned long>(free_list)) |
           (static_cast<unsigned __int128>(counters) << 64);
}

static void slab_lock(struct slab *slab)
{
    while (__atomic_fetch_or(&slab->flags, 1UL << SLAB_PG_LOCK, __ATOMIC_ACQUIRE) & (1UL << SLAB_PG_LOCK))
        slab_cpu_relax();
}

static void slab_unlock(struct slab *slab)
{
    __atomic_fetch_and(&slab->flags, ~(1UL << SLAB_PG_LOCK), __ATOMIC_RELEASE);
}

bool slab_update_freelist(kmem_cache *s, struct slab *slab, void *freelist_old,
                          unsigned long counters_old, void *freelist_new, unsigned long counters_new)
{
    if (s->flags & SLAB_CMPXCHG_DOUBLE) {
        unsigned __int128 old = pair_of(freelist_old, counters_old);
        if (__atomic_compare_exchange_n(&slab->freelist_counters, &old,
                                        pair_of(freelist_new, counters_new), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
    } else {
        slab_lock(slab);
        if (slab->free_list == freelist_old && slab->counters == counters_old) {
            slab->free_list = freelist_new;
            slab->counters = counters_new;
            slab_unlock(slab);
            return true;
        }
        slab_unlock(slab);
    }
    slab_cpu_relax();
    return false;
}

static bool pfmemalloc_match(struct slab *slab, gfp_t gfp)
{
    return !slab_test_pfmemalloc(slab) || slab_pfmemalloc_allowed(gfp);
}

void remove_partial(kmem_cache_node *n, struct slab *slab) KOVRA_REQUIRES(n->lists_lock)
{
    list_del(&slab->slab_list);
    n->partial_count--;
}

// Freezes a node partial slab for this CPU. The first slab of a search gives
// the caller all its objects; later ones keep their lists for the CPU chain.
static void *acquire_slab(kmem_cache *s, kmem_cache_node *n, struct slab *slab, bool take_all)
    KOVRA_REQUIRES(n->lists_lock)
{
    void *freelist = READ_ONCE(slab->free_list);
    const unsigned long counters = READ_ONCE(slab->counters);
    slab_counters_word nw{counters};
    void *new_freelist = freelist;
    if (take_all) {
        nw.inuse = slab->objects;
        new_freelist = nullptr;
    }
    nw.frozen = 1;
    if (!slab_update_freelist(s, slab, freelist, counters, new_freelist, nw.counters))
        return nullptr;
    remove_partial(n, slab);
    WARN_ON(!freelist);
    return freelist;
}

// Debug caches hand out one checked object at a time, under the node lock.
static void *alloc_single_from_partial(kmem_cache *s, kmem_cache_node *n, struct slab *slab,
                                       unsigned int orig_size) KOVRA_REQUIRES(n->lists_lock)
{
    void *object = slab->free_list;
    slab->free_list = get_freepointer(s, object);
    slab->inuse++;
    if (!alloc_debug_processing(s, slab, object, orig_size)) {
        // Marked all used: the slab stays off every list, and a later free
        // into it must find nothing to unlink.
        remove_partial(n, slab);
        INIT_LIST_HEAD(&slab->slab_list);
        return nullptr;
    }
    if (slab->inuse == slab->objects) {
        remove_partial(n, slab);
        add_full(s, n, slab);
    }
    return object;
}

static void *alloc_single_from_new_slab(kmem_cache *s, struct slab *slab, unsigned int orig_size)
{
    const int nid = slab_nid(slab);
    kmem_cache_node *n = get_node(s, nid);
    void *object = slab->free_list;
    slab->free_list = get_freepointer(s, object);
    slab->inuse = 1;
    if (!alloc_debug_processing(s, slab, object, orig_size))
        return nullptr;

    spin_guard g(&n->lists_lock);
    if (slab->inuse == slab->objects)
        add_full(s, n, slab);
    else
        add_partial(n, slab, DEACTIVATE_TO_HEAD);
    inc_slabs_node(s, nid, slab->objects);
    return object;
}

static void set_alloc_track(kmem_cache *s, void *object, gfp_t gfp, unsigned long addr)
{
    if (!slab_debug_has(s, SLAB_STORE_USER))
        return;
    set_track_update(s, object, TRACK_ALLOC, addr, set_track_prepare(gfp & ~__GFP_DIRECT_RECLAIM));
}

static void *get_partial_node(kmem_cache *s, kmem_cache_node *n, partial_context *pc)
{
    if (!n || !READ_ONCE(n->partial_count))
        return nullptr;

    void *object = nullptr;
    unsigned int partial_slabs = 0;
    spin_guard g(&n->lists_lock);
    for (struct slab &slab : list_entries(&n->partial_list, &slab::slab_list)) {
        if (!pfmemalloc_match(&slab, pc->flags))
            continue;
        if (kmem_cache_debug(s)) {
            object = alloc_single_from_partial(s, n, &slab, pc->orig_size);
            if (object) {
                *pc->slab = &slab;
                break;
            }
            continue;
        }
        void *t = acquire_slab(s, n, &slab, object == nullptr);
        if (!t)
            break;
        if (!object) {
            *pc->slab = &slab;
            object = t;
        } else {
            put_cpu_partial(s, &slab, 0);
            partial_slabs++;
        }
        if (!kmem_cache_has_cpu_partial(s) || partial_slabs > s->cpu_partial_slab_limit / 2)
            break;
    }
    return object;
}

// Partial slabs of other nodes, for requests without a node: a lottery on
// the cycle counter keeps remote searches rare when the ratio is low.
static void *get_any_partial(kmem_cache *s, partial_context *pc)
{
    if (!s->remote_node_defrag_ratio ||
        __builtin_readcyclecounter() % 1024 > s->remote_node_defrag_ratio)
        return nullptr;
    for (int node = 0; node < MAX_NUMNODES; node++) {
        if (!node_isset(node, &slab_nodes))
            continue;
        kmem_cache_node *n = get_node(s, node);
        if (n && n->partial_count > s->min_partial) {
            if (void *object = get_partial_node(s, n, pc))
                return object;
        }
    }
    return nullptr;
}

static void *get_partial(kmem_cache *s, int node, partial_context *pc)
{
    const int searchnode = node == NUMA_NO_NODE ? slab_local_node() : node;
    void *object = get_partial_node(s, get_node(s, searchnode), pc);
    if (object || node != NUMA_NO_NODE)
        return object;
    return get_any_partial(s, pc);
}

// Takes the slab's whole free list for the CPU; a slab with nothing left
// stops being frozen and belongs to no list until a free reaches it.
static void *get_freelist(kmem_cache *s, struct slab *slab)
{
    void *freelist;
    slab_counters_word nw;
    unsigned long counters;
    do {
        freelist = READ_ONCE(slab->free_list);
        counters = READ_ONCE(slab->counters);
        nw.counters = counters;
        nw.inuse = slab->objects;
        nw.frozen = freelist != nullptr;
    } while (!slab_update_freelist(s, slab, freelist, counters, nullptr, nw.counters));
    return freelist;
}

static unsigned long slab_free_objects_of_node(kmem_cache_node *n)
{
    unsigned long x = 0;
    spin_guard g(&n->lists_lock);
    for (struct slab &slab : list_entries(&n->partial_list, &slab::slab_list))
        x += slab.objects - slab.inuse;
    return x;
}

static void slab_out_of_memory(kmem_cache *s, gfp_t gfp, int nid)
{
    static DEFINE_RATELIMIT_STATE(slub_oom_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if ((gfp & __GFP_NOWARN) || !__ratelimit(&slub_oom_rs))
        return;
    pr_warn("SLUB: Unable to allocate memory on node %d, gfp=%#x(%pGg)\n", nid, gfp, &gfp);
    pr_warn("  cache: %s, object size: %u, buffer size: %u, default order: %u, min order: %u\n",
            s->name, s->object_size, s->slab_size, order_of(s->order_objects),
            order_of(s->min_order_objects));
    if (order_of(s->min_order_objects) > slab_size_order(s->object_size))
        pr_warn("  %s debugging increased min order, use slub_debug=O to disable.\n", s->name);
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = get_node(s, node);
        if (!n)
            continue;
        pr_warn("  node %d: slabs: %ld, objs: %ld, free: %ld\n", node,
                atomic_long_read(&n->slab_count), atomic_long_read(&n->total_objects),
                static_cast<long>(slab_free_objects_of_node(n)));
    }
}

// The slow path proper. The CPU lock is taken and dropped around each step so
// that slab allocation and deactivation run without it.
static void *___slab_alloc(kmem_cache *s, gfp_t gfp, int node, unsigned long addr,
                           percpu_slab_state *c, unsigned int orig_size) KOVRA_NO_TSA
{
    void *freelist;
    struct slab *slab;
    partial_context pc;

reread_slab:
    slab = READ_ONCE(c->slab);
    if (!slab) {
        if (node != NUMA_NO_NODE && !node_isset(node, &slab_nodes))
            node = NUMA_NO_NODE;
        goto new_slab;
    }
redo:
    if (node != NUMA_NO_NODE && slab_nid(slab) != node) {
        if (!node_isset(node, &slab_nodes))
            node = NUMA_NO_NODE;
        else
            goto deactivate;
    }
    if (!pfmemalloc_match(slab, gfp))
        goto deactivate;

    spin_lock(&c->lock);
    if (slab != c->slab) {
        spin_unlock(&c->lock);
        goto reread_slab;
    }
    freelist = c->free_list;
    if (freelist)
        goto load_freelist;
    freelist = get_freelist(s, slab);
    if (!freelist) {
        c->slab = nullptr;
        advance_tid(c);
        spin_unlock(&c->lock);
        goto new_slab;
    }

load_freelist:
    c->free_list = get_freepointer(s, freelist);
    advance_tid(c);
    spin_unlock(&c->lock);
    return freelist;

deactivate:
    spin_lock(&c->lock);
    if (slab != c->slab) {
        spin_unlock(&c->lock);
        goto reread_slab;
    }
    freelist = c->free_list;
    c->slab = nullptr;
    c->free_list = nullptr;
    advance_tid(c);
    spin_unlock(&c->lock);
    deactivate_slab(s, slab, freelist);

new_slab:
    if (READ_ONCE(c->partial)) {
        spin_lock(&c->lock);
        if (c->slab) {
            spin_unlock(&c->lock);
            goto reread_slab;
        }
        if (!c->partial) {
            spin_unlock(&c->lock);
            goto new_objects;
        }
        slab = c->slab = c->partial;
        c->partial = slab->next_partial;
        spin_unlock(&c->lock);
        goto redo;
    }

new_objects:
    pc.flags = gfp;
    pc.slab = &slab;
    pc.orig_size = orig_size;
    freelist = get_partial(s, node, &pc);
    if (freelist)
        goto check_new_slab;

    slab = new_slab(s, gfp, node);
    c = this_cpu_ptr(s->cpu_state);
    if (!slab) {
        slab_out_of_memory(s, gfp, node);
        return nullptr;
    }
    if (kmem_cache_debug(s)) {
        freelist = alloc_single_from_new_slab(s, slab, orig_size);
        if (unlikely(!freelist))
            goto new_objects;
        set_alloc_track(s, freelist, gfp, addr);
        return freelist;
    }
    freelist = slab->free_list;
    slab->free_list = nullptr;
    slab->inuse = slab->objects;
    slab->frozen = 1;
    inc_slabs_node(s, slab_nid(slab), slab->objects);

check_new_slab:
    if (kmem_cache_debug(s)) {
        set_alloc_track(s, freelist, gfp, addr);
        return freelist;
    }
    if (!pfmemalloc_match(slab, gfp)) {
        // A reserve slab serves this one object only.
        deactivate_slab(s, slab, get_freepointer(s, freelist));
        return freelist;
    }

retry_load_slab:
    spin_lock(&c->lock);
    if (c->slab) {
        void *flush_freelist = c->free_list;
        struct slab *flush_slab = c->slab;
        c->slab = nullptr;
        c->free_list = nullptr;
        advance_tid(c);
        spin_unlock(&c->lock);
        deactivate_slab(s, flush_slab, flush_freelist);
        goto retry_load_slab;
    }
    c->slab = slab;
    goto load_freelist;
}

static void *__slab_alloc(kmem_cache *s, gfp_t gfp, int node, unsigned long addr,
                          unsigned int orig_size)
{
    return ___slab_alloc(s, gfp, node, addr, this_cpu_ptr(s->cpu_state), orig_size);
}

// The free pointer left in an object would survive into the caller's data.
static void maybe_wipe_obj_freeptr(kmem_cache *s, void *obj)
{
    if (obj && init_on_free && !s->ctor && !(s->flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON)))
        memset(static_cast<char *>(obj) + s->free_ptr_offset, 0, sizeof(void *));
}

static bool slab_want_init_on_alloc(gfp_t gfp, kmem_cache *s)
{
    if (!init_on_alloc)
        return gfp & __GFP_ZERO;
    if (s->ctor)
        return false;
    if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON))
        return gfp & __GFP_ZERO;
    return true;
}

static void slab_post_alloc_hook(kmem_cache *s, gfp_t gfp, size_t size, void **p, bool init)
{
    if (!init)
        return;
    for (size_t i = 0; i < size; i++)
        if (p[i])
            memset(p[i], 0, s->object_size);
}

static void *slab_alloc_node(kmem_cache *s, gfp_t gfp, int node, unsigned long addr,
                             size_t orig_size)
{
    gfp &= gfp_permitted_mask;
    void *object = __slab_alloc(s, gfp, node, addr, static_cast<unsigned int>(orig_size));
    maybe_wipe_obj_freeptr(s, object);
    slab_post_alloc_hook(s, gfp, 1, &object, slab_want_init_on_alloc(gfp, s));
    return object;
}

void *__kmem_cache_alloc_node(kmem_cache *s, gfp_t gfp, int node, size_t orig_size,
                              unsigned long caller)
{
    return slab_alloc_node(s, gfp, node, caller, orig_size);
}

void *kmem_cache_alloc(kmem_cache *s, gfp_t gfp)
{
    return slab_alloc_node(s, gfp, NUMA_NO_NODE, _RET_IP_, s->object_size);
}

void *kmem_cache_alloc_node(kmem_cache *s, gfp_t gfp, int node)
{
    return slab_alloc_node(s, gfp, node, _RET_IP_, s->object_size);
}

void *kmem_cache_zalloc(kmem_cache *s, gfp_t gfp)
{
    return slab_alloc_node(s, gfp | __GFP_ZERO, NUMA_NO_NODE, _RET_IP_, s->object_size);
}

int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t gfp, size_t size, void **p) KOVRA_NO_TSA
{
    gfp &= gfp_permitted_mask;
    if (!size)
        return 0;

    percpu_slab_state *c = this_cpu_ptr(s->cpu_state);
    size_t i;
    spin_lock(&c->lock);
    for (i = 0; i < size; i++) {
        void *object = c->free_list;
        if (unlikely(!object)) {
            advance_tid(c);
            spin_unlock(&c->lock);
            p[i] = ___slab_alloc(s, gfp, NUMA_NO_NODE, _RET_IP_, c, s->object_size);
            if (unlikely(!p[i]))
                goto error;
            c = this_cpu_ptr(s->cpu_state);
            maybe_wipe_obj_freeptr(s, p[i]);
            spin_lock(&c->lock);
            continue;
        }
        c->free_list = get_freepointer(s, object);
        p[i] = object;
        maybe_wipe_obj_freeptr(s, p[i]);
    }
    advance_tid(c);
    spin_unlock(&c->lock);
    slab_post_alloc_hook(s, gfp, size, p, slab_want_init_on_alloc(gfp, s));
    return static_cast<int>(i);

error:
    kmem_cache_free_bulk(s, i, p);
    return 0;
}
