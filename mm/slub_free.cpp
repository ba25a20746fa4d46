// Returning objects to a cache: the CPU slab's list, remote frees into a
// slab's own list, the CPU chains of frozen partial slabs, deactivation and
// bulk free.

#include "slab.h"

#include <kovra/bug.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/string.h>

#include "internal.h"

namespace {

// Objects of one slab gathered from a bulk free.
struct detached_freelist {
    struct slab *slab;
    void *tail;
    void *freelist;
    int cnt;
    kmem_cache *s;
};

} // namespace

void add_partial(kmem_cache_node *n, struct slab *slab, add_mode tail)
{
    n->partial_count++;
    if (tail == DEACTIVATE_TO_TAIL)
        list_add_tail(&slab->slab_list, &n->partial_list);
    else
        list_add(&slab->slab_list, &n->partial_list);
}

// Full slabs are kept on a list only where their owners are tracked.
static bool keeps_full_list(kmem_cache *s)
{
    return kmem_cache_debug(s) && (s->flags & SLAB_STORE_USER);
}

void add_full(kmem_cache *s, kmem_cache_node *n, struct slab *slab)
{
    if (keeps_full_list(s))
        list_add(&slab->slab_list, &n->full_list);
}

// A slab marked all used after a failed check is on no list; its link points
// at itself, so unlinking it again changes nothing.
void remove_full(kmem_cache *s, kmem_cache_node *n, struct slab *slab)
{
    if (keeps_full_list(s))
        list_del_init(&slab->slab_list);
}

void put_cpu_partial(kmem_cache *s, struct slab *slab, int drain)
{
    struct slab *slab_to_unfreeze = nullptr;
    {
        percpu_slab_state *c = this_cpu_ptr(s->cpu_state);
        spin_guard g(&c->lock);
        struct slab *oldslab = c->partial;
        int slabs = 0;
        if (oldslab) {
            if (drain && oldslab->partial_slabs >= static_cast<int>(s->cpu_partial_slab_limit)) {
                // The chain is long enough: hand it to the node lists and
                // start a new one with this slab.
                slab_to_unfreeze = oldslab;
                oldslab = nullptr;
            } else {
                slabs = oldslab->partial_slabs;
            }
        }
        slab->partial_slabs = slabs + 1;
        slab->next_partial = oldslab;
        c->partial = slab;
    }
    if (slab_to_unfreeze)
        __unfreeze_partials(s, slab_to_unfreeze);
}

void __unfreeze_partials(kmem_cache *s, struct slab *partial_slab) KOVRA_NO_TSA
{
    kmem_cache_node *n = nullptr;
    struct slab *slab_to_discard = nullptr;

    while (partial_slab) {
        struct slab *slab = partial_slab;
        partial_slab = slab->next_partial;

        kmem_cache_node *n2 = get_node(s, slab_nid(slab));
        if (n != n2) {
            if (n)
                spin_unlock(&n->lists_lock);
            n = n2;
            spin_lock(&n->lists_lock);
        }

        void *old_free;
        unsigned long old_counters;
        slab_counters_word nw;
        do {
            old_free = READ_ONCE(slab->free_list);
            old_counters = READ_ONCE(slab->counters);
            nw.counters = old_counters;
            nw.frozen = 0;
        } while (!slab_update_freelist(s, slab, old_free, old_counters, old_free, nw.counters));

        if (unlikely(!nw.inuse && n->partial_count >= s->min_partial)) {
            slab->next_partial = slab_to_discard;
            slab_to_discard = slab;
        } else {
            add_partial(n, slab, DEACTIVATE_TO_TAIL);
        }
    }
    if (n)
        spin_unlock(&n->lists_lock);

    while (slab_to_discard) {
        struct slab *slab = slab_to_discard;
        slab_to_discard = slab_to_discard->next_partial;
        discard_slab(s, slab);
    }
}

void deactivate_slab(kmem_cache *s, struct slab *slab, void *freelist) KOVRA_NO_TSA
{
    enum { M_PARTIAL, M_FREE, M_FULL, M_FULL_NOLIST } mode;
    kmem_cache_node *n = get_node(s, slab_nid(slab));
    // Remote frees reached the slab while it was ours: it is likely to see
    // more, so it goes where allocation looks last.
    const add_mode tail = READ_ONCE(slab->free_list) ? DEACTIVATE_TO_TAIL : DEACTIVATE_TO_HEAD;

    int free_delta = 0;
    void *freelist_tail = nullptr;
    for (void *next = freelist; next; next = get_freepointer(s, next)) {
        freelist_tail = next;
        free_delta++;
    }

    for (;;) {
        void *old_free = READ_ONCE(slab->free_list);
        const unsigned long old_counters = READ_ONCE(slab->counters);
        slab_counters_word nw{old_counters};
        void *new_free = old_free;
        if (freelist_tail) {
            nw.inuse -= free_delta;
            set_freepointer(s, freelist_tail, old_free);
            new_free = freelist;
        }
        nw.frozen = 0;

        if (!nw.inuse && n->partial_count >= s->min_partial) {
            mode = M_FREE;
        } else if (new_free) {
            mode = M_PARTIAL;
            spin_lock(&n->lists_lock);
        } else if (keeps_full_list(s)) {
            mode = M_FULL;
            spin_lock(&n->lists_lock);
        } else {
            mode = M_FULL_NOLIST;
        }
        if (slab_update_freelist(s, slab, old_free, old_counters, new_free, nw.counters))
            break;
        if (mode == M_PARTIAL || mode == M_FULL)
            spin_unlock(&n->lists_lock);
    }

    if (mode == M_PARTIAL) {
        add_partial(n, slab, tail);
        spin_unlock(&n->lists_lock);
    } else if (mode == M_FREE) {
        discard_slab(s, slab);
    } else if (mode == M_FULL) {
        add_full(s, n, slab);
        spin_unlock(&n->lists_lock);
    }
}

// Frees into a debug cache: every object is checked under the node lock and
// nothing is freed when one of them fails.
void free_to_partial_list(kmem_cache *s, struct slab *slab, void *head, void *tail, int bulk_cnt,
                          unsigned long addr)
{
    kmem_cache_node *n = get_node(s, slab_nid(slab));
    struct slab *slab_free = nullptr;
    void *object = head;
    int cnt = 0;
    bool checks_ok = false;
    // The stack depot may allocate: capture before the lock.
    depot_stack_handle_t handle = 0;
    if (slab_debug_has(s, SLAB_STORE_USER))
        handle = set_track_prepare(__GFP_NOWARN);

    {
        spin_guard g(&n->lists_lock);
        const bool sanity = slab_debug_has(s, SLAB_SANITY_CHECKS);
        if (sanity && !check_slab(s, slab))
            goto out;
        if (slab->inuse < static_cast<unsigned int>(bulk_cnt)) {
            slab_err(s, slab, "Slab has %d allocated objects but %d are to be freed\n",
                     static_cast<int>(slab->inuse), bulk_cnt);
            goto out;
        }
        for (;;) {
            if (++cnt > bulk_cnt)
                break;
            if (sanity && !free_consistency_checks(s, slab, object, addr))
                goto out;
            if (slab_debug_has(s, SLAB_STORE_USER))
                set_track_update(s, object, TRACK_FREE, addr, handle);
            trace_slab_op(s, slab, object, false);
            init_object(s, object, REDZONE_INACTIVE);
            if (object == tail)
                break;
            object = get_freepointer(s, object);
        }
        if (cnt != bulk_cnt) {
            slab_err(s, slab, "Bulk free expected %d objects but found %d\n", bulk_cnt, cnt);
            if (cnt > bulk_cnt)
                cnt = bulk_cnt;
        }
        checks_ok = true;
    out:
        if (!checks_ok) {
            slab_fix(s, "Object at 0x%p not freed", object);
            return;
        }

        void *prior = slab->free_list;
        slab->inuse -= cnt;
        set_freepointer(s, tail, prior);
        slab->free_list = head;
        if (!slab->inuse && n->partial_count >= s->min_partial)
            slab_free = slab;
        if (!prior) {
            remove_full(s, n, slab);
            if (!slab_free)
                add_partial(n, slab, DEACTIVATE_TO_TAIL);
        } else if (slab_free) {
            remove_partial(n, slab);
        }
        if (slab_free)
            dec_slabs_node(s, slab_nid(slab_free), slab_free->objects);
    }
    if (slab_free)
        free_slab(s, slab_free);
}

// Free into a slab that is not this CPU's: one pair update, and a list
// change only when the slab becomes empty or stops being full.
static void __slab_free(kmem_cache *s, struct slab *slab, void *head, void *tail, int cnt,
                        unsigned long addr) KOVRA_NO_TSA
{
    void *prior;
    unsigned long counters;
    slab_counters_word nw;
    bool was_frozen;
    kmem_cache_node *n = nullptr;

    if (kmem_cache_debug(s)) {
        free_to_partial_list(s, slab, head, tail, cnt, addr);
        return;
    }

    do {
        if (unlikely(n)) {
            spin_unlock(&n->lists_lock);
            n = nullptr;
        }
        prior = READ_ONCE(slab->free_list);
        counters = READ_ONCE(slab->counters);
        set_freepointer(s, tail, prior);
        nw.counters = counters;
        was_frozen = nw.frozen;
        nw.inuse -= cnt;
        if ((!nw.inuse || !prior) && !was_frozen) {
            if (kmem_cache_has_cpu_partial(s) && !prior) {
                // A full slab gets its first free: this CPU adopts it
                // instead of putting it back on a node list.
                nw.frozen = 1;
            } else {
                n = get_node(s, slab_nid(slab));
                spin_lock(&n->lists_lock);
            }
        }
    } while (!slab_update_freelist(s, slab, prior, counters, head, nw.counters));

    if (likely(!n)) {
        if (!was_frozen && nw.frozen)
            put_cpu_partial(s, slab, 1);
        return;
    }

    if (unlikely(!nw.inuse && n->partial_count >= s->min_partial)) {
        if (prior)
            remove_partial(n, slab);
        else
            remove_full(s, n, slab);
        spin_unlock(&n->lists_lock);
        discard_slab(s, slab);
        return;
    }
    if (!kmem_cache_has_cpu_partial(s) && unlikely(!prior)) {
        remove_full(s, n, slab);
        add_partial(n, slab, DEACTIVATE_TO_TAIL);
    }
    spin_unlock(&n->lists_lock);
}

static bool slab_want_init_on_free(kmem_cache *s)
{
    return init_on_free && !s->ctor && !(s->flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON));
}

// Relinks head..tail (reversing it) after wiping the objects when frees are
// to leave no data behind. Returns false when nothing is left to free.
static bool slab_free_freelist_hook(kmem_cache *s, void **head, void **tail)
{
    void *next = *head;
    void *old_tail = *tail ? *tail : *head;
    const bool init = slab_want_init_on_free(s);
    void *object;

    *head = nullptr;
    *tail = nullptr;
    do {
        object = next;
        next = get_freepointer(s, object);
        if (init) {
            memset(object, 0, s->object_size);
            memset(static_cast<char *>(object) + s->meta_offset, 0,
                   s->slab_size - s->left_redzone_size - s->meta_offset);
        }
        // The tail's link is written when the list is handed over; leaving
        // it alone keeps a twice-freed object's place in its slab's list.
        if (*head)
            set_freepointer(s, object, *head);
        *head = object;
        if (!*tail)
            *tail = object;
    } while (object != old_tail);

    if (*head == *tail)
        *tail = nullptr;
    return *head != nullptr;
}

static void do_slab_free(kmem_cache *s, struct slab *slab, void *head, void *tail, int cnt,
                         unsigned long addr)
{
    void *tail_obj = tail ? tail : head;
    for (;;) {
        percpu_slab_state *c = this_cpu_ptr(s->cpu_state);
        if (slab != READ_ONCE(c->slab)) {
            __slab_free(s, slab, head, tail_obj, cnt, addr);
            return;
        }
        spin_guard g(&c->lock);
        if (slab != c->slab)
            continue;
        set_freepointer(s, tail_obj, c->free_list);
        c->free_list = head;
        advance_tid(c);
        return;
    }
}

static void slab_free(kmem_cache *s, struct slab *slab, void *head, void *tail, int cnt,
                      unsigned long addr)
{
    if (slab_free_freelist_hook(s, &head, &tail))
        do_slab_free(s, slab, head, tail, cnt, addr);
}

// The cache an object really belongs to; null when it is not in a slab.
static kmem_cache *cache_from_obj(kmem_cache *s, void *x)
{
    struct slab *slab = virt_to_slab(x);
    if (WARN_ONCE(!slab, "%s: Object is not a Slab page!\n", "virt_to_cache"))
        return nullptr;
    kmem_cache *cachep = slab->cache;
    WARN(cachep != s, "%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj",
         s->name, cachep->name);
    return cachep;
}

void kmem_cache_free(kmem_cache *s, void *x)
{
    s = cache_from_obj(s, x);
    if (!s)
        return;
    slab_free(s, virt_to_slab(x), x, nullptr, 1, _RET_IP_);
}

void __kmem_cache_free(kmem_cache *s, void *x, unsigned long caller)
{
    slab_free(s, virt_to_slab(x), x, nullptr, 1, caller);
}

// Gathers, from the end of the array, objects of the slab of the last entry;
// a few objects of other slabs are looked past before giving up.
static size_t build_detached_freelist(kmem_cache *s, size_t size, void **p, detached_freelist *df)
{
    int lookahead = 3;
    void *object = p[--size];
    struct folio *folio = page_folio(virt_to_page(object));

    df->slab = nullptr;
    if (!s) {
        if (unlikely(!folio_test_slab(folio))) {
            free_large_kmalloc(folio, object);
            return size;
        }
        df->s = reinterpret_cast<struct slab *>(folio)->cache;
    } else {
        df->s = cache_from_obj(s, object);
        if (!df->s)
            return size;
    }
    df->slab = reinterpret_cast<struct slab *>(folio);
    df->tail = object;
    df->freelist = object;
    df->cnt = 1;
    set_freepointer(df->s, object, nullptr);

    size_t same = size;
    while (size) {
        object = p[--size];
        if (df->slab == virt_to_slab(object)) {
            set_freepointer(df->s, object, df->freelist);
            df->freelist = object;
            df->cnt++;
            same--;
            if (size != same) {
                void *t = p[size];
                p[size] = p[same];
                p[same] = t;
            }
            continue;
        }
        if (!--lookahead)
            break;
    }
    return same;
}

void kmem_cache_free_bulk(kmem_cache *s, size_t size, void **p)
{
    while (size) {
        detached_freelist df;
        size = build_detached_freelist(s, size, p, &df);
        if (!df.slab)
            continue;
        slab_free(df.s, df.slab, df.freelist, df.tail, df.cnt, _RET_IP_);
    }
}
