// Slab caches: layout of an object slot, slab sizing and cache opening; the
// free-list encoding and the pair update of a slab's free list and counters.

#include "slab.h"

#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/log2.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/random.h>
#include <kovra/string.h>
#include <kovra/topology.h>
#include <kovra/workqueue.h>

#include "internal.h"

unsigned int slub_min_order;
unsigned int slub_max_order = COSTLY_ORDER;
unsigned int slub_min_objects;
bool slab_debug_switch;
bool memcg_kmem_online;
nodemask_t slab_nodes;

namespace {

atomic_long_t slab_reclaimable_bytes[MAX_NUMNODES];
atomic_long_t slab_unreclaimable_bytes[MAX_NUMNODES];

} // namespace

void mod_slab_node_bytes(int nid, bool reclaimable, long delta)
{
    atomic_long_add(delta, reclaimable ? &slab_reclaimable_bytes[nid] : &slab_unreclaimable_bytes[nid]);
}

long slab_node_bytes(int nid, bool reclaimable)
{
    return atomic_long_read(reclaimable ? &slab_reclaimable_bytes[nid] : &slab_unreclaimable_bytes[nid]);
}

int slab_local_node()
{
    const int nid = cpu_to_node(raw_smp_processor_id());
    if (node_isset(nid, &slab_nodes))
        return nid;
    // A CPU on a node without normal memory uses the first node that has it.
    const unsigned long bits = slab_nodes.bits;
    return bits ? __builtin_ctzl(bits) : 0;
}

bool slab_pfmemalloc_allowed(gfp_t gfp)
{
    return !(gfp & __GFP_NOMEMALLOC) && (gfp & __GFP_MEMALLOC);
}

bool kmem_cache_debug(kmem_cache *s)
{
    return slab_debug_switch && (s->flags & SLAB_DEBUG_FLAGS);
}

// Free pointers are stored mixed with a per-cache secret and the byte-swapped
// address of the word, so a leaked or overwritten pointer is not directly
// usable.
static inline unsigned long freelist_ptr_encode(kmem_cache *s, void *ptr, unsigned long ptr_addr)
{
    return reinterpret_cast<unsigned long>(ptr) ^ s->free_ptr_random ^ __builtin_bswap64(ptr_addr);
}

void *get_freepointer(kmem_cache *s, void *object)
{
    const unsigned long addr = reinterpret_cast<unsigned long>(object) + s->free_ptr_offset;
    const unsigned long stored = READ_ONCE(*reinterpret_cast<unsigned long *>(addr));
    return reinterpret_cast<void *>(stored ^ s->free_ptr_random ^ __builtin_bswap64(addr));
}

void set_freepointer(kmem_cache *s, void *object, void *next)
{
    // An object pointing at itself is the plainest double free.
    BUG_ON(object == next);
    const unsigned long addr = reinterpret_cast<unsigned long>(object) + s->free_ptr_offset;
    *reinterpret_cast<unsigned long *>(addr) = freelist_ptr_encode(s, next, addr);
}

void inc_slabs_node(kmem_cache *s, int node, int objects)
{
    kmem_cache_node *n = get_node(s, node);
    if (!n)
        return;
    atomic_long_inc(&n->slab_count);
    atomic_long_add(objects, &n->total_objects);
}

void dec_slabs_node(kmem_cache *s, int node, int objects)
{
    kmem_cache_node *n = get_node(s, node);
    atomic_long_dec(&n->slab_count);
    atomic_long_sub(objects, &n->total_objects);
}

unsigned int calc_slab_order(unsigned int size, unsigned int min_objects, unsigned int max_order,
                             unsigned int fraction)
{
    if ((PAGE_SIZE << slub_min_order) / size > MAX_OBJECTS_PER_SLAB)
        return slab_size_order(static_cast<u32>(size * MAX_OBJECTS_PER_SLAB)) - 1;

    unsigned int order = max(slub_min_order, slab_size_order(static_cast<unsigned long>(min_objects) * size));
    for (; order <= max_order; order++) {
        const unsigned long slab_bytes = PAGE_SIZE << order;
        if (slab_bytes % size <= slab_bytes / fraction)
            break;
    }
    return order;
}

static int calculate_order(unsigned int size)
{
    unsigned int min_objects = slub_min_objects;
    if (!min_objects) {
        unsigned int nr_cpus = cpumask_weight(cpu_present_mask);
        if (nr_cpus <= 1)
            nr_cpus = nr_cpu_ids;
        min_objects = 4 * (static_cast<unsigned int>(fls(nr_cpus)) + 1);
    }
    const unsigned int max_objects = static_cast<unsigned int>((PAGE_SIZE << slub_max_order) / size);
    min_objects = min(min_objects, max_objects);

    for (; min_objects > 1; min_objects--) {
        for (unsigned int fraction = 16; fraction >= 4; fraction /= 2) {
            const unsigned int order = calc_slab_order(size, min_objects, slub_max_order, fraction);
            if (order <= slub_max_order)
                return static_cast<int>(order);
        }
    }
    unsigned int order = calc_slab_order(size, 1, slub_max_order, 1);
    if (order <= slub_max_order)
        return static_cast<int>(order);
    order = calc_slab_order(size, 1, MAX_ORDER, 1);
    if (order < MAX_ORDER)
        return static_cast<int>(order);
    return -ENOSYS;
}

static unsigned int oo_make(unsigned int order, unsigned int size)
{
    return (order << OO_SHIFT) | static_cast<unsigned int>((PAGE_SIZE << order) / size);
}

bool calculate_sizes(kmem_cache *s)
{
    const unsigned int flags = s->flags;
    unsigned int size = ALIGN_UP(s->object_size, 8u);

    if ((flags & SLAB_POISON) && !(flags & SLAB_DESTROY_BY_RCU) && !s->ctor)
        s->flags |= SLAB_OBJECT_POISON;
    else
        s->flags &= ~SLAB_OBJECT_POISON;

    if ((flags & SLAB_RED_ZONE) && size == s->object_size)
        size += sizeof(void *);
    s->meta_offset = size;

    if ((flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON)) ||
        ((flags & SLAB_RED_ZONE) && s->object_size < sizeof(void *)) || s->ctor) {
        // The object may be in use (or hold a pattern) while free: keep the
        // pointer out of it.
        s->free_ptr_offset = size;
        size += sizeof(void *);
    } else {
        s->free_ptr_offset = ALIGN_DOWN(s->object_size / 2, 8u);
    }

    if (flags & SLAB_STORE_USER) {
        size += SLAB_TRACK_BYTES;
        if (flags & SLAB_KMALLOC)
            size += SLAB_ORIG_SIZE_BYTES;
    }
    s->left_redzone_size = 0;
    if (flags & SLAB_RED_ZONE) {
        size += sizeof(void *);
        s->left_redzone_size = ALIGN_UP(static_cast<unsigned int>(sizeof(void *)), s->align);
        size += s->left_redzone_size;
    }

    size = ALIGN_UP(size, s->align);
    s->slab_size = size;
    s->size_reciprocal = reciprocal_value(size);

    const int order = calculate_order(size);
    if (order < 0)
        return false;

    s->alloc_gfp = 0;
    if (order)
        s->alloc_gfp |= __GFP_COMP;
    if (s->flags & SLAB_CACHE_DMA)
        s->alloc_gfp |= GFP_DMA;
    if (s->flags & SLAB_CACHE_DMA32)
        s->alloc_gfp |= GFP_DMA32;
    if (s->flags & SLAB_RECLAIM_ACCOUNT)
        s->alloc_gfp |= __GFP_RECLAIMABLE;

    s->order_objects = oo_make(static_cast<unsigned int>(order), size);
    s->min_order_objects = oo_make(slab_size_order(size), size);
    return objects_of(s->order_objects) != 0;
}

bool kmem_cache_has_cpu_partial(kmem_cache *s)
{
    return !kmem_cache_debug(s);
}

void slub_set_cpu_partial(kmem_cache *s, unsigned int nr_objects)
{
    s->cpu_partial = nr_objects;
    // A partial slab is guessed to be half full.
    s->cpu_partial_slab_limit = DIV_ROUND_UP(nr_objects * 2, oo_objects_of(s));
}

static void set_cpu_partial(kmem_cache *s)
{
    unsigned int nr_objects = 0;
    if (kmem_cache_has_cpu_partial(s)) {
        if (s->slab_size >= PAGE_SIZE)
            nr_objects = 6;
        else if (s->slab_size >= 1024)
            nr_objects = 24;
        else if (s->slab_size >= 256)
            nr_objects = 52;
        else
            nr_objects = 120;
    }
    slub_set_cpu_partial(s, nr_objects);
}

static void init_kmem_cache_node(kmem_cache_node *n)
{
    spin_lock_init(&n->lists_lock);
    n->partial_count = 0;
    INIT_LIST_HEAD(&n->partial_list);
    atomic_long_set(&n->slab_count, 0);
    atomic_long_set(&n->total_objects, 0);
    INIT_LIST_HEAD(&n->full_list);
}

// The node cache's own first node records come from a slab of its own,
// allocated by hand: the cache cannot allocate before it has them.
static void early_kmem_cache_node_alloc(int node)
{
    kmem_cache *s = kmem_cache_node_cache;
    BUG_ON(s->slab_size < sizeof(kmem_cache_node));

    struct slab *slab = new_slab(s, GFP_NOWAIT, node);
    BUG_ON(!slab);
    inc_slabs_node(s, slab_nid(slab), slab->objects);
    if (slab_nid(slab) != node) {
        pr_err("SLUB: Unable to allocate memory from node %d\n", node);
        pr_err("SLUB: Allocating a useless per node structure in order to be able to continue\n");
    }

    auto *n = static_cast<kmem_cache_node *>(slab->free_list);
    BUG_ON(!n);
    slab->free_list = get_freepointer(s, n);
    slab->inuse = 1;
    // Taken by hand, so it gets the allocated state the checks expect.
    init_object(s, n, REDZONE_ACTIVE);
    if (slab_debug_has(s, SLAB_STORE_USER))
        memset(get_track(s, n, TRACK_ALLOC), 0, SLAB_TRACK_BYTES);
    s->per_node[node] = n;
    init_kmem_cache_node(n);
    inc_slabs_node(s, node, slab->objects);
    list_add(&slab->slab_list, &n->partial_list);
    n->partial_count++;
}

static void free_kmem_cache_nodes(kmem_cache *s)
{
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = s->per_node[node];
        if (!n)
            continue;
        s->per_node[node] = nullptr;
        kmem_cache_free(kmem_cache_node_cache, n);
    }
}

static bool init_kmem_cache_nodes(kmem_cache *s)
{
    for (int node = 0; node < MAX_NUMNODES; node++) {
        if (!node_isset(node, &slab_nodes))
            continue;
        if (slab_boot_stage == BOOT_EARLY) {
            early_kmem_cache_node_alloc(node);
            continue;
        }
        auto *n = static_cast<kmem_cache_node *>(kmem_cache_alloc_node(kmem_cache_node_cache, GFP_KERNEL, node));
        if (!n) {
            free_kmem_cache_nodes(s);
            return false;
        }
        init_kmem_cache_node(n);
        s->per_node[node] = n;
    }
    return true;
}

static bool alloc_kmem_cache_cpus(kmem_cache *s)
{
    s->cpu_state = static_cast<percpu_slab_state *>(
        __alloc_percpu(sizeof(percpu_slab_state), 2 * sizeof(void *)));
    if (!s->cpu_state)
        return false;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        percpu_slab_state *c = per_cpu_ptr(s->cpu_state, cpu);
        c->free_list = nullptr;
        c->slab = nullptr;
        c->partial = nullptr;
        c->transaction_id = cpu;
        spin_lock_init(&c->lock);
    }
    return true;
}

void __kmem_cache_release(kmem_cache *s)
{
    cache_random_seq_destroy(s);
    free_percpu(s->cpu_state);
    s->cpu_state = nullptr;
    free_kmem_cache_nodes(s);
}

int __kmem_cache_create(kmem_cache *s, unsigned int flags)
{
    s->flags = kmem_cache_flags(s->slab_size, flags, s->name);
    get_random_bytes(&s->free_ptr_random, sizeof(s->free_ptr_random));

    if (!calculate_sizes(s))
        goto error;
    if (keep_debug_order && order_of(s->min_order_objects) > slab_size_order(s->object_size)) {
        // "O": debugging must not make the cache's slabs bigger.
        s->flags &= ~SLAB_METADATA_FLAGS;
        s->free_ptr_offset = 0;
        if (!calculate_sizes(s))
            goto error;
    }
    if (!(s->flags & SLAB_NO_CMPXCHG))
        s->flags |= SLAB_CMPXCHG_DOUBLE;

    s->min_partial = min(max(static_cast<unsigned long>(ilog2(s->slab_size) / 2),
                             static_cast<unsigned long>(MIN_PARTIAL_SLABS)),
                         static_cast<unsigned long>(MAX_PARTIAL_SLABS));
    set_cpu_partial(s);
    s->remote_node_defrag_ratio = 1000;

    if (slab_boot_stage >= BOOT_KMALLOC_READY && init_cache_random_seq(s))
        goto error;
    if (!init_kmem_cache_nodes(s))
        goto error;
    if (!alloc_kmem_cache_cpus(s))
        goto error;
    return 0;

error:
    __kmem_cache_release(s);
    return -EINVAL;
}

unsigned int kmem_cache_size(kmem_cache *s)
{
    return s->object_size;
}

bool __kmem_cache_empty(kmem_cache *s)
{
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = s->per_node[node];
        if (n && (n->partial_count || atomic_long_read(&n->slab_count)))
            return false;
    }
    return true;
}

// Gives a CPU's slab and its chain of frozen partial slabs back to the node
// lists.
void flush_cpu_slabs(kmem_cache *s, unsigned int cpu)
{
    percpu_slab_state *c = per_cpu_ptr(s->cpu_state, cpu);
    struct slab *slab;
    struct slab *partial;
    void *freelist;
    {
        spin_guard g(&c->lock);
        slab = c->slab;
        freelist = c->free_list;
        partial = c->partial;
        c->slab = nullptr;
        c->free_list = nullptr;
        c->partial = nullptr;
        advance_tid(c);
    }
    if (slab)
        deactivate_slab(s, slab, freelist);
    if (partial)
        __unfreeze_partials(s, partial);
}

namespace {

DEFINE_MUTEX(flush_mutex);

// The objects of a slab that are not on its free list, with their owners.
void list_slab_objects(kmem_cache *s, struct slab *slab, const char *text)
{
    slab_err(s, slab, text, s->name);
    auto *addr = static_cast<char *>(slab_address(slab));
    for (unsigned int i = 0; i < slab->objects; i++) {
        char *p = addr + s->left_redzone_size + static_cast<size_t>(i) * s->slab_size;
        bool free = false;
        for (void *fp = slab->free_list; fp && !free; fp = get_freepointer(s, fp))
            free = fp == p;
        if (free)
            continue;
        pr_err("Object 0x%p @offset=%tu\n", p, p - addr);
        print_tracking(s, p);
    }
}

} // namespace

workqueue *slub_flushwq;

namespace {

// One per CPU, reused by every whole-cache flush; skip records that the last
// flush had nothing to queue there.
struct cpu_flush_work {
    work_item work;
    kmem_cache *s;
    bool skip;
};
cpu_flush_work slub_flush[NR_CPUS];

bool has_cpu_slab(kmem_cache *s, unsigned int cpu)
{
    percpu_slab_state *c = per_cpu_ptr(s->cpu_state, cpu);
    return READ_ONCE(c->slab) || READ_ONCE(c->partial);
}

} // namespace

// Runs on the CPU whose state it drains, so it only competes with that
// CPU's own allocations, through the local lock.
void flush_cpu_slab(work_item *w)
{
    cpu_flush_work *sfw = container_of(w, &cpu_flush_work::work);
    flush_cpu_slabs(sfw->s, smp_processor_id());
}

// Every CPU's slab and partial chain goes back to the node lists. Each CPU
// drains its own state from the flush workqueue; CPUs with nothing cached
// for the cache get no work at all. Until the workqueue exists only the boot
// CPU runs, and the caller drains the states itself.
void flush_all_cpus_locked(kmem_cache *s)
{
    mutex_guard g(&flush_mutex);
    unsigned int cpu;
    if (unlikely(!slub_flushwq)) {
        for_each_online_cpu(cpu) {
            if (has_cpu_slab(s, cpu))
                flush_cpu_slabs(s, cpu);
        }
        return;
    }
    for_each_online_cpu(cpu) {
        cpu_flush_work *sfw = &slub_flush[cpu];
        if (!has_cpu_slab(s, cpu)) {
            sfw->skip = true;
            continue;
        }
        INIT_WORK(&sfw->work, flush_cpu_slab);
        sfw->skip = false;
        sfw->s = s;
        queue_work_on(static_cast<int>(cpu), slub_flushwq, &sfw->work);
    }
    for_each_online_cpu(cpu) {
        if (!slub_flush[cpu].skip)
            flush_work(&slub_flush[cpu].work);
    }
}

void kmem_cache_init_late()
{
    slub_flushwq = alloc_workqueue("slub_flushwq", WQF_MEM_RECLAIM, 0);
    WARN_ON(!slub_flushwq);
}

#ifndef KOVRA_HOST
extern "C" int slub_flushwq_init()
{
    kmem_cache_init_late();
    return 0;
}
// The per-CPU workers exist from the first initcall level on.
core_initcall(slub_flushwq_init);
#endif

// A CPU that went away leaves its slabs to the node lists.
int slub_cpu_dead(unsigned int cpu)
{
    mutex_guard g(&slab_cache_mutex);
    for (kmem_cache &s : list_entries(&slab_cache_list, &kmem_cache::list_link))
        flush_cpu_slabs(&s, cpu);
    return 0;
}

#define SHRINK_BUCKETS 32

// Puts the entries of list in front of head's.
static void splice_to_head(list_head *list, list_head *head)
{
    if (list_empty(list))
        return;
    list_head *first = list->next, *last = list->prev, *at = head->next;
    first->prev = head;
    head->next = first;
    last->next = at;
    at->prev = last;
    INIT_LIST_HEAD(list);
}

int __kmem_cache_do_shrink(kmem_cache *s)
{
    int ret = 0;
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = s->per_node[node];
        if (!n)
            continue;
        LIST_HEAD(discard);
        list_head promote[SHRINK_BUCKETS];
        for (list_head &l : promote)
            INIT_LIST_HEAD(&l);
        {
            spin_guard g(&n->lists_lock);
            for (struct slab &slab : list_entries(&n->partial_list, &slab::slab_list)) {
                const int free = static_cast<int>(slab.objects) - static_cast<int>(slab.inuse);
                BUG_ON(free <= 0);
                if (free == static_cast<int>(slab.objects)) {
                    list_move(&slab.slab_list, &discard);
                    n->partial_count--;
                    dec_slabs_node(s, node, slab.objects);
                } else if (free <= SHRINK_BUCKETS) {
                    list_move(&slab.slab_list, promote + free - 1);
                }
            }
            // Fullest first: the slabs with one free object lead.
            for (int i = SHRINK_BUCKETS - 1; i >= 0; i--)
                splice_to_head(promote + i, &n->partial_list);
        }
        for (struct slab &slab : list_entries(&discard, &slab::slab_list))
            free_slab(s, &slab);
        if (atomic_long_read(&n->slab_count))
            ret = 1;
    }
    return ret;
}

int __kmem_cache_shrink(kmem_cache *s)
{
    flush_all_cpus_locked(s);
    return __kmem_cache_do_shrink(s);
}

int kmem_cache_shrink(kmem_cache *s)
{
    return __kmem_cache_shrink(s);
}

// Frees the empty partial slabs of a node; slabs with objects stay and are
// reported.
static void free_partial(kmem_cache *s, kmem_cache_node *n)
{
    LIST_HEAD(discard);
    {
        spin_guard g(&n->lists_lock);
        for (struct slab &slab : list_entries(&n->partial_list, &slab::slab_list)) {
            if (!slab.inuse) {
                remove_partial(n, &slab);
                list_add(&slab.slab_list, &discard);
            } else {
                list_slab_objects(s, &slab, "Objects remaining in %s on __kmem_cache_shutdown()");
            }
        }
    }
    for (struct slab &slab : list_entries(&discard, &slab::slab_list))
        discard_slab(s, &slab);
}

// Returns 0 when the cache holds no slabs any more, 1 while objects remain.
int __kmem_cache_shutdown(kmem_cache *s)
{
    flush_all_cpus_locked(s);
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = s->per_node[node];
        if (!n)
            continue;
        free_partial(s, n);
        if (n->partial_count || atomic_long_read(&n->slab_count))
            return 1;
    }
    return 0;
}

// Moves a boot cache's record out of static storage into an object of the
// "kmem_cache" cache, and points its slabs at the new record.
kmem_cache *bootstrap(kmem_cache *static_cache)
{
    auto *s = static_cast<kmem_cache *>(kmem_cache_zalloc(kmem_cache_cache, GFP_NOWAIT));
    memcpy(s, static_cache, kmem_cache_cache->object_size);

    flush_cpu_slabs(s, smp_processor_id());
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = s->per_node[node];
        if (!n)
            continue;
        for (struct slab &p : list_entries(&n->partial_list, &slab::slab_list))
            p.cache = s;
        for (struct slab &p : list_entries(&n->full_list, &slab::slab_list))
            p.cache = s;
    }
    list_add(&s->list_link, &slab_cache_list);
    return s;
}
