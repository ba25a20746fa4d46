// Resizable hash tables of objects that embed a one-pointer link. Lookups
// run under RCU only; writers lock one bucket through bit 0 of its word; the
// table grows and shrinks by rehashing into a second bucket table one
// element at a time while readers keep finding every element.
#pragma once

#include <kovra/atomic.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/jhash.h>
#include <kovra/list.h>
#include <kovra/rcupdate.h>
#include <kovra/spinlock.h>

struct rhashtable;

// Chain link. A value with bit 0 set ends a chain: the address of the
// chain's own bucket word, so a reader can tell which chain it finished in.
struct rht_link {
    rht_link *next;
};

// Link of an object in a table with duplicate keys: the chain link, then
// the next object with the same key.
struct rht_dup_link {
    rht_link rhead;
    rht_dup_link *next;
};

struct rhashtable_compare_arg {
    rhashtable *ht;
    const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_key_layout {
    u16 nelem_hint;
    u16 key_len;
    u16 key_offset;
    u16 head_offset;
    unsigned int max_size;
    u16 min_size;
    bool automatic_shrinking;
    rht_hashfn_t hashfn;
    rht_obj_hashfn_t obj_hashfn;
    rht_obj_cmpfn_t obj_cmpfn;
};

// Bucket word: the first link of the chain with bit 0 as the bucket lock;
// 0 (or just the lock bit) for an empty bucket.
typedef unsigned long rht_bucket_t;

struct bucket_table {
    unsigned int size;
    unsigned int nest;
    u32 hash_rnd;
    list_head walkers;
    rcu_callback rcu;
    bucket_table *future_tbl;
    // Keeps the bucket words on a cache line of their own.
    u64 __pad;
    rht_bucket_t buckets[];
};
static_assert(__builtin_offsetof(bucket_table, buckets) == 64);

// Resize work. There are no work queues yet: queuing marks the work pending
// and the writer that queued it runs it once it has left its bucket lock and
// read section (rhashtable_run_work).
struct rht_work {
    int pending;
    int (*func)(rhashtable *ht);
};

struct rhashtable {
    bucket_table *tbl;
    unsigned int key_len;
    unsigned int max_elems;
    rhashtable_key_layout p;
    bool rhlist;
    rht_work run_work;
    struct mutex mutex;
    spinlock_t lock;
    atomic_t nelems;
};

struct rhltable {
    rhashtable ht;
};

struct rht_walker {
    list_head list;
    bucket_table *tbl;
};

struct rhashtable_walk_iter {
    rhashtable *ht;
    rht_link *p;
    rht_dup_link *list;
    rht_walker walker;
    unsigned int slot;
    unsigned int skip;
    bool end_of_table;
};

constexpr unsigned int RHT_ELASTICITY = 16;
constexpr unsigned int HASH_DEFAULT_SIZE = 64;
constexpr unsigned int HASH_MIN_SIZE = 4;

int rhashtable_init(rhashtable *ht, const rhashtable_key_layout *params);
int rhltable_init(rhltable *hlt, const rhashtable_key_layout *params);
void *rhashtable_insert_slow(rhashtable *ht, const void *key, rht_link *obj);
void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(rhashtable *ht);
void rhashtable_run_work(rhashtable *ht);

void rhashtable_walk_enter(rhashtable *ht, rhashtable_walk_iter *iter);
void rhashtable_walk_exit(rhashtable_walk_iter *iter);
int rhashtable_walk_start_check(rhashtable_walk_iter *iter);
void *rhashtable_walk_next(rhashtable_walk_iter *iter);
void *rhashtable_walk_peek(rhashtable_walk_iter *iter);
void rhashtable_walk_stop(rhashtable_walk_iter *iter);

static inline void rhashtable_walk_start(rhashtable_walk_iter *iter)
{
    (void)rhashtable_walk_start_check(iter);
}

static inline void rhltable_walk_enter(rhltable *hlt, rhashtable_walk_iter *iter)
{
    rhashtable_walk_enter(&hlt->ht, iter);
}

rht_bucket_t *rht_bucket_nested(const bucket_table *tbl, unsigned int hash);
rht_bucket_t *__rht_bucket_nested(const bucket_table *tbl, unsigned int hash);
rht_bucket_t *rht_bucket_nested_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash);

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);

// ---- helpers shared by the inline operations and the slow paths ----

static __always_inline bool rht_is_a_nulls(const rht_link *p)
{
    return reinterpret_cast<unsigned long>(p) & 1;
}

static __always_inline rht_link *rht_nulls_marker(const rht_bucket_t *bkt)
{
    return reinterpret_cast<rht_link *>(reinterpret_cast<unsigned long>(bkt) | 1);
}

static __always_inline void *rht_obj(const rhashtable *ht, const rht_link *he)
{
    return const_cast<char *>(reinterpret_cast<const char *>(he) - ht->p.head_offset);
}

static __always_inline unsigned int rht_bucket_index(const bucket_table *tbl, unsigned int hash)
{
    return hash & (tbl->size - 1);
}

static __always_inline unsigned int rht_key_get_hash(const rhashtable *ht, const void *key, u32 hash_rnd)
{
    return ht->p.hashfn(key, ht->key_len, hash_rnd);
}

static __always_inline unsigned int rht_key_hashfn(const rhashtable *ht, const bucket_table *tbl, const void *key)
{
    return rht_bucket_index(tbl, rht_key_get_hash(ht, key, tbl->hash_rnd));
}

static __always_inline unsigned int rht_head_hashfn(const rhashtable *ht, const bucket_table *tbl,
                                                    const rht_link *he)
{
    const char *ptr = static_cast<const char *>(rht_obj(ht, he));
    if (ht->p.obj_hashfn)
        return rht_bucket_index(tbl, ht->p.obj_hashfn(ptr, ht->p.key_len, tbl->hash_rnd));
    return rht_key_hashfn(ht, tbl, ptr + ht->p.key_offset);
}

static __always_inline int rhashtable_compare(rhashtable_compare_arg *arg, const void *obj)
{
    const rhashtable *ht = arg->ht;
    const char *ptr = static_cast<const char *>(obj);
    return __builtin_memcmp(ptr + ht->p.key_offset, arg->key, ht->p.key_len);
}

// Nonzero when obj does not hold key.
static __always_inline int rht_key_differs(rhashtable *ht, const void *key, const rht_link *he)
{
    rhashtable_compare_arg arg = {ht, key};
    void *obj = rht_obj(ht, he);
    return ht->p.obj_cmpfn ? ht->p.obj_cmpfn(&arg, obj) : rhashtable_compare(&arg, obj);
}

static __always_inline bool rht_grow_above_75(const rhashtable *ht, const bucket_table *tbl)
{
    return static_cast<unsigned int>(atomic_read(&ht->nelems)) > tbl->size / 4 * 3 &&
           (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static __always_inline bool rht_shrink_below_30(const rhashtable *ht, const bucket_table *tbl)
{
    return static_cast<unsigned int>(atomic_read(&ht->nelems)) < tbl->size * 3 / 10 &&
           tbl->size > ht->p.min_size;
}

static __always_inline bool rht_grow_above_100(const rhashtable *ht, const bucket_table *tbl)
{
    return static_cast<unsigned int>(atomic_read(&ht->nelems)) > tbl->size &&
           (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static __always_inline bool rht_grow_above_max(const rhashtable *ht, const bucket_table *tbl)
{
    return static_cast<unsigned int>(atomic_read(&ht->nelems)) >= ht->max_elems;
}

static __always_inline rht_bucket_t *rht_bucket_var(bucket_table *tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}

static __always_inline rht_bucket_t *rht_bucket(const bucket_table *tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? rht_bucket_nested(tbl, hash) : const_cast<rht_bucket_t *>(&tbl->buckets[hash]);
}

static __always_inline rht_bucket_t *rht_bucket_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

static __always_inline void rht_cpu_relax()
{
#if defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#elif defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

static __always_inline void rht_lock(rht_bucket_t *bkt)
{
    while (__atomic_fetch_or(bkt, 1ul, __ATOMIC_ACQUIRE) & 1) {
        while (__atomic_load_n(bkt, __ATOMIC_RELAXED) & 1)
            rht_cpu_relax();
    }
}

static __always_inline void rht_unlock(rht_bucket_t *bkt)
{
    __atomic_fetch_and(bkt, ~1ul, __ATOMIC_RELEASE);
}

// The chain head of a bucket (its end marker when empty).
static __always_inline rht_link *rht_ptr(const rht_bucket_t *bkt)
{
    const unsigned long w = __atomic_load_n(bkt, __ATOMIC_ACQUIRE) & ~1ul;
    return w ? reinterpret_cast<rht_link *>(w) : rht_nulls_marker(bkt);
}

static __always_inline unsigned long rht_word(rht_link *obj)
{
    return rht_is_a_nulls(obj) ? 0 : reinterpret_cast<unsigned long>(obj);
}

// Store a new chain head and drop the lock in the same store.
static __always_inline void rht_assign_unlock(rht_bucket_t *bkt, rht_link *obj)
{
    __atomic_store_n(bkt, rht_word(obj), __ATOMIC_RELEASE);
}

// Store a new chain head keeping the lock.
static __always_inline void rht_assign_locked(rht_bucket_t *bkt, rht_link *obj)
{
    __atomic_store_n(bkt, rht_word(obj) | 1, __ATOMIC_RELEASE);
}

static __always_inline void rht_queue_work(rhashtable *ht)
{
    __atomic_store_n(&ht->run_work.pending, 1, __ATOMIC_RELEASE);
}

static __always_inline void rht_maybe_run_work(rhashtable *ht)
{
    if (unlikely(__atomic_load_n(&ht->run_work.pending, __ATOMIC_ACQUIRE)))
        rhashtable_run_work(ht);
}

// ---- inline operations ----

// The first link holding key, or null; the caller is in an RCU read section.
static inline rht_link *__rhashtable_lookup(rhashtable *ht, const void *key)
{
    bucket_table *tbl = rcu_dereference(ht->tbl);
    do {
        const unsigned int hash = rht_key_hashfn(ht, tbl, key);
        const rht_bucket_t *bkt = rht_bucket(tbl, hash);
        rht_link *he;
        do {
            for (he = rht_ptr(bkt); !rht_is_a_nulls(he); he = rcu_dereference(he->next)) {
                if (!rht_key_differs(ht, key, he))
                    return he;
            }
            // Ending in another chain's marker means the walk was carried
            // into another bucket by a rehash: walk this one again.
        } while (he != rht_nulls_marker(bkt));
        smp_rmb();
        tbl = rcu_dereference(tbl->future_tbl);
    } while (tbl);
    return nullptr;
}

static inline void *rhashtable_lookup(rhashtable *ht, const void *key)
{
    rht_link *he = __rhashtable_lookup(ht, key);
    return he ? rht_obj(ht, he) : nullptr;
}

static inline void *rhashtable_lookup_fast(rhashtable *ht, const void *key)
{
    rcu_read_guard g;
    return rhashtable_lookup(ht, key);
}

static inline rht_dup_link *rhltable_lookup(rhltable *hlt, const void *key)
{
    rht_link *he = __rhashtable_lookup(&hlt->ht, key);
    return he ? container_of(he, &rht_dup_link::rhead) : nullptr;
}

void *__rhashtable_insert_fast(rhashtable *ht, const void *key, rht_link *obj, bool rhlist);
int __rhashtable_remove_fast(rhashtable *ht, rht_link *obj, bool rhlist);

// Insert without checking for an equal key.
static inline int rhashtable_insert_fast(rhashtable *ht, rht_link *obj)
{
    void *ret = __rhashtable_insert_fast(ht, nullptr, obj, false);
    rht_maybe_run_work(ht);
    return IS_ERR(ret) ? static_cast<int>(PTR_ERR(ret)) : 0;
}

// Insert unless the key is present: null on success, the object already
// holding the key, or an error pointer.
static inline void *rhashtable_lookup_get_insert_key(rhashtable *ht, const void *key, rht_link *obj)
{
    void *ret = __rhashtable_insert_fast(ht, key, obj, false);
    rht_maybe_run_work(ht);
    return ret;
}

static inline void *rhashtable_lookup_get_insert_fast(rhashtable *ht, rht_link *obj)
{
    const char *key = static_cast<const char *>(rht_obj(ht, obj)) + ht->p.key_offset;
    return rhashtable_lookup_get_insert_key(ht, key, obj);
}

// 0, -EEXIST when the key is present, or another error.
static inline int rhashtable_lookup_insert_fast(rhashtable *ht, rht_link *obj)
{
    void *ret = rhashtable_lookup_get_insert_fast(ht, obj);
    if (IS_ERR(ret))
        return static_cast<int>(PTR_ERR(ret));
    return ret ? -EEXIST : 0;
}

static inline int rhashtable_remove_fast(rhashtable *ht, rht_link *obj)
{
    const int err = __rhashtable_remove_fast(ht, obj, false);
    rht_maybe_run_work(ht);
    return err;
}

static inline int rhltable_insert_key(rhltable *hlt, const void *key, rht_dup_link *list)
{
    void *ret = __rhashtable_insert_fast(&hlt->ht, key, &list->rhead, true);
    rht_maybe_run_work(&hlt->ht);
    return IS_ERR(ret) ? static_cast<int>(PTR_ERR(ret)) : 0;
}

static inline int rhltable_insert(rhltable *hlt, rht_dup_link *list)
{
    const char *key = static_cast<const char *>(rht_obj(&hlt->ht, &list->rhead)) + hlt->ht.p.key_offset;
    return rhltable_insert_key(hlt, key, list);
}

static inline int rhltable_remove(rhltable *hlt, rht_dup_link *list)
{
    const int err = __rhashtable_remove_fast(&hlt->ht, &list->rhead, true);
    rht_maybe_run_work(&hlt->ht);
    return err;
}

static inline void rhltable_free_and_destroy(rhltable *hlt, void (*free_fn)(void *ptr, void *arg), void *arg)
{
    rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}

static inline void rhltable_destroy(rhltable *hlt)
{
    rhashtable_destroy(&hlt->ht);
}

// A table of T whose link is the member Link and whose key is the member
// Key: the layout's offsets come from the members themselves, and lookups
// hand back T, so a table cannot be read with the wrong record type.
template <typename T, typename K, K T::*Key, rht_link T::*Link>
struct rhashtable_of {
    static rhashtable_key_layout layout(unsigned int nelem_hint = 0, bool shrink = false)
    {
        rhashtable_key_layout p{};
        p.nelem_hint = static_cast<u16>(nelem_hint);
        p.key_len = sizeof(K);
        p.key_offset = static_cast<u16>(reinterpret_cast<size_t>(&(static_cast<T *>(nullptr)->*Key)));
        p.head_offset = static_cast<u16>(reinterpret_cast<size_t>(&(static_cast<T *>(nullptr)->*Link)));
        p.automatic_shrinking = shrink;
        return p;
    }
    static T *lookup(rhashtable *ht, const K &key) { return static_cast<T *>(rhashtable_lookup(ht, &key)); }
    static T *lookup_fast(rhashtable *ht, const K &key) { return static_cast<T *>(rhashtable_lookup_fast(ht, &key)); }
    static int insert(rhashtable *ht, T *obj) { return rhashtable_lookup_insert_fast(ht, &(obj->*Link)); }
    static int remove(rhashtable *ht, T *obj) { return rhashtable_remove_fast(ht, &(obj->*Link)); }
};
