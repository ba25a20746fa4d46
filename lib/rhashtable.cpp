// Resizable hash tables: insertion slow path, resizing, nested bucket
// arrays, walkers and teardown.

#include <kovra/rhashtable.h>
#include <kovra/kernel.h>
#include <kovra/slab.h>

#include "trees_warn.h"

namespace {

constexpr unsigned int PAGE_BYTES = 4096;
constexpr unsigned int NEST_SHIFT = 9; // 512 words per page
constexpr unsigned int NEST_LEN = 1u << NEST_SHIFT;

// The bucket a lookup reads when a nested level is missing: always empty.
rht_bucket_t rhnull;

unsigned int ilog2_u32(u32 v)
{
    return 31 - __builtin_clz(v);
}

unsigned long roundup_pow_of_two(unsigned long n)
{
    return n <= 1 ? 1 : 1ul << (64 - __builtin_clzl(n - 1));
}

unsigned long rounddown_pow_of_two(unsigned long n)
{
    return 1ul << (63 - __builtin_clzl(n));
}

// Per-table seed. Not secret-grade: it only has to differ between tables
// and boots so chains cannot be predicted from the keys alone.
u32 rht_random_seed(const void *salt)
{
    static u32 counter;
    u64 t;
#if defined(__aarch64__)
    __asm__ __volatile__("mrs %0, cntvct_el0" : "=r"(t));
#elif defined(__x86_64__)
    t = __builtin_ia32_rdtsc();
#else
    t = 0;
#endif
    const u32 words[4] = {static_cast<u32>(t), static_cast<u32>(t >> 32),
                          __atomic_add_fetch(&counter, 0x9e3779b9u, __ATOMIC_RELAXED),
                          static_cast<u32>(reinterpret_cast<unsigned long>(salt) >> 4)};
    return jhash2(words, 4, 0);
}

// ---- nested bucket arrays ----

rht_bucket_t **nested_table_top(const bucket_table *tbl)
{
    return reinterpret_cast<rht_bucket_t **>(const_cast<rht_bucket_t *>(&tbl->buckets[0]));
}

// Entry slot of a nested page, viewed as a pointer to the next level.
rht_bucket_t **nested_slot(rht_bucket_t *page, unsigned int index)
{
    return reinterpret_cast<rht_bucket_t **>(page + index);
}

rht_bucket_t *nested_table_alloc(rht_bucket_t **prev)
{
    rht_bucket_t *ntbl = __atomic_load_n(prev, __ATOMIC_ACQUIRE);
    if (ntbl)
        return ntbl;
    ntbl = static_cast<rht_bucket_t *>(kzalloc(PAGE_BYTES, GFP_ATOMIC));
    if (!ntbl)
        return nullptr;
    rht_bucket_t *expected = nullptr;
    if (__atomic_compare_exchange_n(prev, &expected, ntbl, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE))
        return ntbl;
    // Another writer installed this level first: use theirs.
    kfree(ntbl);
    return expected;
}

void nested_table_free(rht_bucket_t **slot, unsigned int size)
{
    rht_bucket_t *ntbl = *slot;
    if (!ntbl)
        return;
    if (size > NEST_LEN) {
        size >>= NEST_SHIFT;
        for (unsigned int i = 0; i < NEST_LEN; i++)
            nested_table_free(nested_slot(ntbl, i), size);
    }
    kfree(ntbl);
}

void nested_bucket_table_free(const bucket_table *tbl)
{
    const unsigned int size = tbl->size >> tbl->nest;
    const unsigned int len = 1u << tbl->nest;
    rht_bucket_t *top = *nested_table_top(tbl);
    for (unsigned int i = 0; i < len; i++)
        nested_table_free(nested_slot(top, i), size);
    kfree(top);
}

bucket_table *nested_bucket_table_alloc(unsigned int nbuckets, gfp_t gfp)
{
    if (nbuckets < (1u << (NEST_SHIFT + 1)))
        return nullptr;
    auto *tbl = static_cast<bucket_table *>(kzalloc(sizeof(bucket_table) + sizeof(rht_bucket_t), gfp));
    if (!tbl)
        return nullptr;
    if (!nested_table_alloc(nested_table_top(tbl))) {
        kfree(tbl);
        return nullptr;
    }
    tbl->nest = (ilog2_u32(nbuckets) - 1) % NEST_SHIFT + 1;
    return tbl;
}

// ---- bucket tables ----

void bucket_table_free(const bucket_table *tbl)
{
    if (tbl->nest)
        nested_bucket_table_free(tbl);
    kvfree(tbl);
}

void bucket_table_free_rcu(rcu_callback *head)
{
    bucket_table_free(container_of(head, &bucket_table::rcu));
}

// Marks a table as not yet queued for freeing, so walkers can tell.
void *const RCU_NOT_QUEUED = reinterpret_cast<void *>(~0ul);

bucket_table *bucket_table_alloc(rhashtable *ht, unsigned int nbuckets, gfp_t gfp)
{
    const unsigned int size = nbuckets;
    auto *tbl = static_cast<bucket_table *>(
        kvzalloc(sizeof(bucket_table) + sizeof(rht_bucket_t) * static_cast<size_t>(nbuckets), gfp));
    if (!tbl && !(gfp & __GFP_DIRECT_RECLAIM))
        tbl = nested_bucket_table_alloc(nbuckets, gfp);
    if (!tbl)
        return nullptr;
    tbl->size = size;
    tbl->rcu.func = reinterpret_cast<void (*)(rcu_callback *)>(RCU_NOT_QUEUED);
    INIT_LIST_HEAD(&tbl->walkers);
    tbl->hash_rnd = rht_random_seed(tbl);
    return tbl;
}

bool bucket_table_queued(const bucket_table *tbl)
{
    return tbl->rcu.func == bucket_table_free_rcu;
}

bucket_table *rhashtable_last_table(bucket_table *tbl)
{
    bucket_table *new_tbl;
    do {
        new_tbl = tbl;
        tbl = rcu_dereference(tbl->future_tbl);
    } while (tbl);
    return new_tbl;
}

int rhashtable_rehash_attach(bucket_table *old_tbl, bucket_table *new_tbl)
{
    bucket_table *expected = nullptr;
    // Publishing the future table makes new insertions go to it.
    if (!__atomic_compare_exchange_n(&old_tbl->future_tbl, &expected, new_tbl, false, __ATOMIC_RELEASE,
                                     __ATOMIC_RELAXED))
        return -EEXIST;
    return 0;
}

// Moves the last element of an old chain to the head of its new chain.
int rhashtable_rehash_one(rhashtable *ht, rht_bucket_t *bkt)
{
    bucket_table *old_tbl = ht->tbl;
    bucket_table *new_tbl = rhashtable_last_table(rcu_dereference(old_tbl->future_tbl));
    if (new_tbl->nest)
        return -EAGAIN;

    rht_link *entry = nullptr, *next = nullptr, **pprev = nullptr;
    int err = -ENOENT;
    for (rht_link *he = rht_ptr(bkt); !rht_is_a_nulls(he); he = he->next) {
        err = 0;
        entry = he;
        next = he->next;
        if (rht_is_a_nulls(next))
            break;
        pprev = &he->next;
    }
    if (err)
        return err;

    const unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry);
    rht_bucket_t *nbkt = &new_tbl->buckets[new_hash];
    rht_lock(nbkt);
    WRITE_ONCE(entry->next, rht_ptr(nbkt));
    rht_assign_unlock(nbkt, entry);
    if (pprev)
        rcu_assign_pointer(*pprev, next);
    else
        rht_assign_locked(bkt, next);
    return 0;
}

int rhashtable_rehash_chain(rhashtable *ht, unsigned int old_hash)
{
    rht_bucket_t *bkt = rht_bucket_var(ht->tbl, old_hash);
    if (!bkt)
        return 0;
    rht_lock(bkt);
    int err;
    while (!(err = rhashtable_rehash_one(ht, bkt)))
        ;
    if (err == -ENOENT)
        err = 0;
    rht_unlock(bkt);
    return err;
}

int rhashtable_rehash_table(rhashtable *ht) KOVRA_REQUIRES(ht->mutex)
{
    bucket_table *old_tbl = ht->tbl;
    bucket_table *new_tbl = rcu_dereference(old_tbl->future_tbl);
    if (!new_tbl)
        return 0;
    for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
        const int err = rhashtable_rehash_chain(ht, old_hash);
        if (err)
            return err;
    }
    rcu_assign_pointer(ht->tbl, new_tbl);
    {
        spin_guard g(&ht->lock);
        for (rht_walker &w : list_entries(&old_tbl->walkers, &rht_walker::list))
            w.tbl = nullptr;
        // Mark the table queued under the walker lock, so a walker stopping
        // now does not re-register on it; the grace period is waited for
        // outside the lock.
        old_tbl->rcu.func = bucket_table_free_rcu;
    }
    call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
    return rcu_dereference(new_tbl->future_tbl) ? -EAGAIN : 0;
}

int rhashtable_rehash_alloc(rhashtable *ht, bucket_table *old_tbl, unsigned int size)
{
    bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
    if (!new_tbl)
        return -ENOMEM;
    const int err = rhashtable_rehash_attach(old_tbl, new_tbl);
    if (err)
        bucket_table_free(new_tbl);
    return err;
}

int rhashtable_shrink(rhashtable *ht)
{
    bucket_table *old_tbl = ht->tbl;
    const unsigned int nelems = static_cast<unsigned int>(atomic_read(&ht->nelems));
    unsigned int size = nelems ? static_cast<unsigned int>(roundup_pow_of_two(nelems * 3 / 2)) : 0;
    if (size < ht->p.min_size)
        size = ht->p.min_size;
    if (old_tbl->size <= size)
        return 0;
    if (rcu_dereference(old_tbl->future_tbl))
        return -EEXIST;
    return rhashtable_rehash_alloc(ht, old_tbl, size);
}

// One resize step; the caller holds the mutex. Nonzero asks to run again.
int rht_deferred_worker(rhashtable *ht) KOVRA_REQUIRES(ht->mutex)
{
    bucket_table *tbl = rhashtable_last_table(ht->tbl);
    int err = 0;
    if (rht_grow_above_75(ht, tbl))
        err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
    else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
        err = rhashtable_shrink(ht);
    else if (tbl->nest)
        err = rhashtable_rehash_alloc(ht, tbl, tbl->size);

    if (!err || err == -EEXIST) {
        const int nerr = rhashtable_rehash_table(ht);
        err = err ? err : nerr;
    }
    return err;
}

// ---- insertion slow path ----

// Looks key up in a locked chain. Null when a duplicate-list object was
// added in front of its equals; the existing object (plain table);
// -ENOENT; or -EAGAIN when the chain is too long.
void *rhashtable_lookup_one(rhashtable *ht, rht_bucket_t *bkt, const void *key, rht_link *obj)
{
    rht_link **pprev = nullptr;
    int elasticity = RHT_ELASTICITY;
    for (rht_link *head = rht_ptr(bkt); !rht_is_a_nulls(head); head = head->next) {
        elasticity--;
        if (!key || rht_key_differs(ht, key, head)) {
            pprev = &head->next;
            continue;
        }
        if (!ht->rhlist)
            return rht_obj(ht, head);

        rht_dup_link *list = container_of(obj, &rht_dup_link::rhead);
        rht_dup_link *plist = container_of(head, &rht_dup_link::rhead);
        WRITE_ONCE(list->next, plist);
        WRITE_ONCE(list->rhead.next, head->next);
        if (pprev)
            rcu_assign_pointer(*pprev, obj);
        else
            rht_assign_locked(bkt, obj);
        return nullptr;
    }
    if (elasticity <= 0)
        return ERR_PTR(-EAGAIN);
    return ERR_PTR(-ENOENT);
}

// Links obj at the head of a locked chain unless the lookup settled it.
// Returns the future table to continue with, null when done, or an error.
bucket_table *rhashtable_insert_one(rhashtable *ht, rht_bucket_t *bkt, bucket_table *tbl, rht_link *obj,
                                    void *data)
{
    if (!IS_ERR_OR_NULL(data))
        return ERR_PTR<bucket_table>(-EEXIST);
    if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
        return static_cast<bucket_table *>(data);

    bucket_table *new_tbl = rcu_dereference(tbl->future_tbl);
    if (new_tbl)
        return new_tbl;
    if (PTR_ERR(data) != -ENOENT)
        return static_cast<bucket_table *>(data);
    if (unlikely(rht_grow_above_max(ht, tbl)))
        return ERR_PTR<bucket_table>(-E2BIG);
    if (unlikely(rht_grow_above_100(ht, tbl)))
        return ERR_PTR<bucket_table>(-EAGAIN);

    WRITE_ONCE(obj->next, rht_ptr(bkt));
    if (ht->rhlist)
        WRITE_ONCE(container_of(obj, &rht_dup_link::rhead)->next, nullptr);
    rht_assign_locked(bkt, obj);
    atomic_inc(&ht->nelems);
    if (rht_grow_above_75(ht, tbl))
        rht_queue_work(ht);
    return nullptr;
}

// Starts a rehash of tbl from atomic context: 0 when one is (now) under
// way, else an error.
int rhashtable_insert_rehash(rhashtable *ht, bucket_table *tbl)
{
    bucket_table *old_tbl = rcu_dereference(ht->tbl);
    unsigned int size = tbl->size;
    int err = -EBUSY;

    if (rht_grow_above_75(ht, tbl))
        size *= 2;
    else if (old_tbl != tbl) // one rehash at a time
        goto fail;

    err = -ENOMEM;
    {
        bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC | __GFP_NOWARN);
        if (!new_tbl)
            goto fail;
        err = rhashtable_rehash_attach(tbl, new_tbl);
        if (err) {
            bucket_table_free(new_tbl);
            if (err == -EEXIST)
                err = 0;
        } else {
            rht_queue_work(ht);
        }
    }
    return err;

fail:
    // Someone else's rehash makes room just as well.
    if (likely(rcu_dereference(tbl->future_tbl)))
        return 0;
    // The worker retries the allocation where it may sleep.
    if (err == -ENOMEM)
        rht_queue_work(ht);
    return err;
}

void *rhashtable_try_insert(rhashtable *ht, const void *key, rht_link *obj)
{
    bucket_table *new_tbl = rcu_dereference(ht->tbl), *tbl;
    void *data;

    do {
        tbl = new_tbl;
        const unsigned int hash = rht_head_hashfn(ht, tbl, obj);
        rht_bucket_t *bkt;
        if (rcu_dereference(tbl->future_tbl))
            bkt = rht_bucket_var(tbl, hash); // a missing bucket is fine: go on
        else
            bkt = rht_bucket_insert(ht, tbl, hash);
        if (!bkt) {
            new_tbl = rcu_dereference(tbl->future_tbl);
            data = ERR_PTR(-EAGAIN);
        } else {
            rht_lock(bkt);
            data = rhashtable_lookup_one(ht, bkt, key, obj);
            new_tbl = rhashtable_insert_one(ht, bkt, tbl, obj, data);
            if (PTR_ERR(new_tbl) != -EEXIST)
                data = new_tbl;
            rht_unlock(bkt);
        }
    } while (!IS_ERR_OR_NULL(new_tbl));

    if (PTR_ERR(data) == -EAGAIN) {
        const int err = rhashtable_insert_rehash(ht, tbl);
        data = ERR_PTR(err ? err : -EAGAIN);
    }
    return data;
}

int rhashtable_remove_one(rhashtable *ht, bucket_table *tbl, rht_link *obj, bool rhlist)
{
    const unsigned int hash = rht_head_hashfn(ht, tbl, obj);
    rht_bucket_t *bkt = rht_bucket_var(tbl, hash);
    if (!bkt)
        return -ENOENT;

    rht_link **pprev = nullptr;
    int err = -ENOENT;
    rht_lock(bkt);
    for (rht_link *he = rht_ptr(bkt); !rht_is_a_nulls(he); he = he->next) {
        rht_dup_link *list = container_of(he, &rht_dup_link::rhead);
        if (he != obj) {
            pprev = &he->next;
            if (!rhlist)
                continue;
            // Maybe obj is further down this key's sub-list.
            rht_dup_link **lpprev;
            do {
                lpprev = &list->next;
                list = list->next;
            } while (list && obj != &list->rhead);
            if (!list)
                continue;
            rcu_assign_pointer(*lpprev, list->next);
            err = 0;
            break;
        }

        rht_link *repl = he->next;
        err = 1;
        if (rhlist && list->next) {
            // The next object of the same key takes obj's place in the chain.
            rht_dup_link *nl = list->next;
            WRITE_ONCE(nl->rhead.next, repl);
            repl = &nl->rhead;
            err = 0;
        }
        if (pprev) {
            rcu_assign_pointer(*pprev, repl);
            rht_unlock(bkt);
        } else {
            rht_assign_unlock(bkt, repl);
        }
        goto unlocked;
    }
    rht_unlock(bkt);
unlocked:
    if (err > 0) {
        atomic_dec(&ht->nelems);
        if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
            rht_queue_work(ht);
        err = 0;
    }
    return err;
}

} // namespace

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
    return jhash2(static_cast<const u32 *>(key), length, seed);
}

static u32 rht_jhash(const void *key, u32 length, u32 seed)
{
    return jhash(key, length, seed);
}

void *rhashtable_insert_slow(rhashtable *ht, const void *key, rht_link *obj)
{
    void *data;
    do {
        rcu_read_guard g;
        data = rhashtable_try_insert(ht, key, obj);
    } while (PTR_ERR(data) == -EAGAIN);
    return data;
}

void *__rhashtable_insert_fast(rhashtable *ht, const void *key, rht_link *obj, bool rhlist)
{
    void *data;
    {
        rcu_read_guard g;
        rht_link **pprev = nullptr;
        int elasticity = RHT_ELASTICITY;
        bucket_table *tbl = rcu_dereference(ht->tbl);
        const unsigned int hash = rht_head_hashfn(ht, tbl, obj);
        rht_bucket_t *bkt = rht_bucket_insert(ht, tbl, hash);
        if (!bkt)
            return ERR_PTR(-ENOMEM);
        rht_lock(bkt);
        // During a resize, and for anything unusual, the slow path decides.
        if (unlikely(rcu_dereference(tbl->future_tbl)))
            goto slow_path;

        for (rht_link *head = rht_ptr(bkt); !rht_is_a_nulls(head); head = head->next) {
            elasticity--;
            if (!key || rht_key_differs(ht, key, head)) {
                pprev = &head->next;
                continue;
            }
            data = rht_obj(ht, head);
            if (!rhlist) {
                rht_unlock(bkt);
                return data;
            }
            rht_dup_link *list = container_of(obj, &rht_dup_link::rhead);
            WRITE_ONCE(list->next, container_of(head, &rht_dup_link::rhead));
            WRITE_ONCE(list->rhead.next, head->next);
            if (pprev) {
                rcu_assign_pointer(*pprev, obj);
                rht_unlock(bkt);
            } else {
                rht_assign_unlock(bkt, obj);
            }
            return nullptr;
        }
        if (elasticity <= 0)
            goto slow_path;
        if (unlikely(rht_grow_above_max(ht, tbl))) {
            rht_unlock(bkt);
            return ERR_PTR(-E2BIG);
        }
        if (unlikely(rht_grow_above_100(ht, tbl)))
            goto slow_path;

        // At the head, so publishing the object also drops the lock.
        WRITE_ONCE(obj->next, rht_ptr(bkt));
        if (rhlist)
            WRITE_ONCE(container_of(obj, &rht_dup_link::rhead)->next, nullptr);
        atomic_inc(&ht->nelems);
        rht_assign_unlock(bkt, obj);
        if (rht_grow_above_75(ht, tbl))
            rht_queue_work(ht);
        return nullptr;

    slow_path:
        rht_unlock(bkt);
    }
    return rhashtable_insert_slow(ht, key, obj);
}

int __rhashtable_remove_fast(rhashtable *ht, rht_link *obj, bool rhlist)
{
    rcu_read_guard g;
    bucket_table *tbl = rcu_dereference(ht->tbl);
    int err;
    // Not found in one table: it may already have moved to the next.
    while ((err = rhashtable_remove_one(ht, tbl, obj, rhlist)) && (tbl = rcu_dereference(tbl->future_tbl)))
        ;
    return err;
}

void rhashtable_run_work(rhashtable *ht)
{
    // A few steps at most per call; what is left stays pending for the next
    // writer (or the next call) rather than stalling this one.
    for (int round = 0; round < 8; round++) {
        if (!__atomic_load_n(&ht->run_work.pending, __ATOMIC_ACQUIRE))
            return;
        if (!mutex_trylock(&ht->mutex))
            return; // the holder will see the work pending
        __atomic_store_n(&ht->run_work.pending, 0, __ATOMIC_RELAXED);
        const int err = ht->run_work.func(ht);
        mutex_unlock(&ht->mutex);
        if (err) {
            rht_queue_work(ht);
            if (err == -ENOMEM)
                return;
        }
    }
}

int rhashtable_init(rhashtable *ht, const rhashtable_key_layout *params)
{
    if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
        return -EINVAL;

    __builtin_memset(static_cast<void *>(ht), 0, sizeof(*ht));
    mutex_init(&ht->mutex);
    spin_lock_init(&ht->lock);
    ht->p = *params;

    // Rounded up within the 16-bit field: a minimum above 32768 would
    // otherwise round to 65536 and wrap to 0.
    if (params->min_size)
        ht->p.min_size = static_cast<u16>(min(roundup_pow_of_two(params->min_size), 32768ul));
    ht->max_elems = 1u << 31;
    if (params->max_size) {
        ht->p.max_size = static_cast<unsigned int>(rounddown_pow_of_two(params->max_size));
        if (ht->p.max_size < ht->max_elems / 2)
            ht->max_elems = ht->p.max_size * 2;
    }
    ht->p.min_size = max<u16>(ht->p.min_size, HASH_MIN_SIZE);

    unsigned int size;
    if (params->nelem_hint)
        size = max(static_cast<unsigned int>(roundup_pow_of_two(params->nelem_hint * 4u / 3)),
                   static_cast<unsigned int>(ht->p.min_size));
    else
        size = max(HASH_DEFAULT_SIZE, static_cast<unsigned int>(ht->p.min_size));

    ht->key_len = ht->p.key_len;
    if (!params->hashfn) {
        ht->p.hashfn = rht_jhash;
        if (!(ht->key_len & 3)) {
            ht->key_len /= 4;
            ht->p.hashfn = rhashtable_jhash2;
        }
    }

    bucket_table *tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
    if (unlikely(!tbl))
        tbl = bucket_table_alloc(ht, ht->p.min_size, GFP_KERNEL | __GFP_NOFAIL);
    if (unlikely(!tbl))
        return -ENOMEM;
    atomic_set(&ht->nelems, 0);
    RCU_INIT_POINTER(ht->tbl, tbl);
    ht->run_work.func = rht_deferred_worker;
    return 0;
}

int rhltable_init(rhltable *hlt, const rhashtable_key_layout *params)
{
    const int err = rhashtable_init(&hlt->ht, params);
    hlt->ht.rhlist = true;
    return err;
}

namespace {

void rhashtable_free_one(rhashtable *ht, rht_link *obj, void (*free_fn)(void *ptr, void *arg), void *arg)
{
    if (!ht->rhlist) {
        free_fn(rht_obj(ht, obj), arg);
        return;
    }
    rht_dup_link *list = container_of(obj, &rht_dup_link::rhead);
    do {
        obj = &list->rhead;
        list = list->next;
        free_fn(rht_obj(ht, obj), arg);
    } while (list);
}

} // namespace

void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
    // With the mutex held no resize step runs; pending work is dropped.
    mutex_guard g(&ht->mutex);
    __atomic_store_n(&ht->run_work.pending, 0, __ATOMIC_RELAXED);
    bucket_table *tbl = ht->tbl;
    while (tbl) {
        if (free_fn) {
            for (unsigned int i = 0; i < tbl->size; i++) {
                rht_bucket_t *bkt = rht_bucket_var(tbl, i);
                if (!bkt)
                    continue;
                rht_link *pos = rht_ptr(bkt);
                while (!rht_is_a_nulls(pos)) {
                    rht_link *next = pos->next;
                    rhashtable_free_one(ht, pos, free_fn, arg);
                    pos = next;
                }
            }
        }
        bucket_table *next_tbl = rcu_dereference(tbl->future_tbl);
        bucket_table_free(tbl);
        tbl = next_tbl;
    }
    ht->tbl = nullptr;
}

void rhashtable_destroy(rhashtable *ht)
{
    rhashtable_free_and_destroy(ht, nullptr, nullptr);
}

// ---- nested bucket lookup ----

rht_bucket_t *__rht_bucket_nested(const bucket_table *tbl, unsigned int hash)
{
    unsigned int index = hash & ((1u << tbl->nest) - 1);
    unsigned int size = tbl->size >> tbl->nest;
    unsigned int subhash = hash >> tbl->nest;
    rht_bucket_t *ntbl = *nested_table_top(tbl);
    ntbl = __atomic_load_n(nested_slot(ntbl, index), __ATOMIC_ACQUIRE);
    while (ntbl && size > NEST_LEN) {
        index = subhash & (NEST_LEN - 1);
        ntbl = __atomic_load_n(nested_slot(ntbl, index), __ATOMIC_ACQUIRE);
        size >>= NEST_SHIFT;
        subhash >>= NEST_SHIFT;
    }
    return ntbl ? &ntbl[subhash] : nullptr;
}

rht_bucket_t *rht_bucket_nested(const bucket_table *tbl, unsigned int hash)
{
    rht_bucket_t *bkt = __rht_bucket_nested(tbl, hash);
    return bkt ? bkt : &rhnull;
}

rht_bucket_t *rht_bucket_nested_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash)
{
    unsigned int index = hash & ((1u << tbl->nest) - 1);
    unsigned int size = tbl->size >> tbl->nest;
    rht_bucket_t *ntbl = *nested_table_top(tbl);
    hash >>= tbl->nest;
    ntbl = nested_table_alloc(nested_slot(ntbl, index));
    while (ntbl && size > NEST_LEN) {
        index = hash & (NEST_LEN - 1);
        size >>= NEST_SHIFT;
        hash >>= NEST_SHIFT;
        ntbl = nested_table_alloc(nested_slot(ntbl, index));
    }
    return ntbl ? &ntbl[hash] : nullptr;
}

// ---- walkers ----

void rhashtable_walk_enter(rhashtable *ht, rhashtable_walk_iter *iter)
{
    iter->ht = ht;
    iter->p = nullptr;
    iter->list = nullptr;
    iter->slot = 0;
    iter->skip = 0;
    iter->end_of_table = false;
    spin_guard g(&ht->lock);
    iter->walker.tbl = ht->tbl;
    list_add(&iter->walker.list, &iter->walker.tbl->walkers);
}

void rhashtable_walk_exit(rhashtable_walk_iter *iter)
{
    spin_guard g(&iter->ht->lock);
    if (iter->walker.tbl)
        list_del(&iter->walker.list);
}

int rhashtable_walk_start_check(rhashtable_walk_iter *iter)
{
    rhashtable *ht = iter->ht;
    const bool rhlist = ht->rhlist;

    rcu_read_lock();
    {
        spin_guard g(&ht->lock);
        if (iter->walker.tbl)
            list_del(&iter->walker.list);
    }
    if (iter->end_of_table)
        return 0;
    if (!iter->walker.tbl) {
        // Start over from the first bucket. The remembered object is
        // forgotten too: continuing from its place in the new table would
        // skip everything before it.
        iter->walker.tbl = rcu_dereference(ht->tbl);
        iter->slot = 0;
        iter->skip = 0;
        iter->p = nullptr;
        iter->list = nullptr;
        return -EAGAIN;
    }
    if (!iter->p)
        return 0;

    // Re-find the remembered object to learn how far into its bucket we are.
    unsigned int skip = 0;
    const rht_bucket_t *bkt = rht_bucket(iter->walker.tbl, iter->slot);
    for (rht_link *p = rht_ptr(bkt); !rht_is_a_nulls(p); p = rcu_dereference(p->next)) {
        if (!rhlist) {
            skip++;
            if (p == iter->p) {
                iter->skip = skip;
                return 0;
            }
            continue;
        }
        for (rht_dup_link *list = container_of(p, &rht_dup_link::rhead); list; list = rcu_dereference(list->next)) {
            skip++;
            if (list == iter->list) {
                iter->p = p;
                iter->skip = skip;
                return 0;
            }
        }
    }
    iter->p = nullptr;
    return 0;
}

namespace {

void *rhashtable_walk_find_next(rhashtable_walk_iter *iter)
{
    bucket_table *tbl = iter->walker.tbl;
    rhashtable *ht = iter->ht;
    const bool rhlist = ht->rhlist;
    if (!tbl)
        return nullptr;

    for (; iter->slot < tbl->size; iter->slot++) {
        unsigned int skip = iter->skip;
        const rht_bucket_t *bkt = rht_bucket(tbl, iter->slot);
        rht_dup_link *list = nullptr;
        rht_link *p;
        for (p = rht_ptr(bkt); !rht_is_a_nulls(p); p = rcu_dereference(p->next)) {
            if (rhlist) {
                list = container_of(p, &rht_dup_link::rhead);
                do {
                    if (!skip)
                        goto found;
                    skip--;
                    list = rcu_dereference(list->next);
                } while (list);
                continue;
            }
            if (!skip)
                break;
            skip--;
        }
    found:
        if (!rht_is_a_nulls(p)) {
            iter->skip++;
            iter->p = p;
            iter->list = list;
            return rht_obj(ht, rhlist ? &list->rhead : p);
        }
        iter->skip = 0;
    }

    iter->p = nullptr;
    smp_rmb();
    iter->walker.tbl = rcu_dereference(tbl->future_tbl);
    if (iter->walker.tbl) {
        // Carried on in the table being filled: objects may repeat.
        iter->slot = 0;
        iter->skip = 0;
        return ERR_PTR(-EAGAIN);
    }
    iter->end_of_table = true;
    return nullptr;
}

} // namespace

void *rhashtable_walk_next(rhashtable_walk_iter *iter)
{
    rhashtable *ht = iter->ht;
    const bool rhlist = ht->rhlist;
    rht_link *p = iter->p;
    rht_dup_link *list = iter->list;

    if (p) {
        if (!rhlist || !(list = rcu_dereference(list->next))) {
            p = rcu_dereference(p->next);
            list = container_of(p, &rht_dup_link::rhead);
        }
        if (!rht_is_a_nulls(p)) {
            iter->skip++;
            iter->p = p;
            iter->list = list;
            return rht_obj(ht, rhlist ? &list->rhead : p);
        }
        iter->skip = 0;
        iter->slot++;
    }
    return rhashtable_walk_find_next(iter);
}

void *rhashtable_walk_peek(rhashtable_walk_iter *iter)
{
    if (iter->p)
        return rht_obj(iter->ht, iter->ht->rhlist ? &iter->list->rhead : iter->p);
    // skip counts past the last object returned: step back onto it.
    if (iter->skip)
        iter->skip--;
    return rhashtable_walk_find_next(iter);
}

void rhashtable_walk_stop(rhashtable_walk_iter *iter)
{
    bucket_table *tbl = iter->walker.tbl;
    if (tbl) {
        rhashtable *ht = iter->ht;
        spin_guard g(&ht->lock);
        if (bucket_table_queued(tbl))
            iter->walker.tbl = nullptr; // being freed: do not re-link
        else
            list_add(&iter->walker.list, &tbl->walkers);
    }
    rcu_read_unlock();
}
