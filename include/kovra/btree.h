// B+trees mapping keys of one or two machine words to non-null pointers,
// with 128-byte nodes from a memory pool.
#pragma once

#include <kovra/gfp.h>

// The full pool record (and the wait queues it brings) only where pools are used.
struct mempool;
typedef struct mempool mempool_t;

struct btree_head {
    unsigned long *node;
    mempool_t *mempool;
    int height;
};

struct btree_geo {
    int keylen;
    int no_pairs;
    int no_longs;
};

extern const btree_geo btree_geo32;
extern const btree_geo btree_geo64;
extern const btree_geo btree_geo128;

constexpr int BTREE_NODESIZE = 128;
constexpr int BTREE_MAX_KEYLEN = 2;

typedef void (*visitor_t)(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);

int btree_init(btree_head *head);
void btree_init_mempool(btree_head *head, mempool_t *mempool);
void btree_destroy(btree_head *head);
void *btree_lookup(btree_head *head, const btree_geo *geo, unsigned long *key);
int btree_update(btree_head *head, const btree_geo *geo, unsigned long *key, void *val);
int btree_insert(btree_head *head, const btree_geo *geo, unsigned long *key, void *val, gfp_t gfp);
void *btree_remove(btree_head *head, const btree_geo *geo, unsigned long *key);
void *btree_last(btree_head *head, const btree_geo *geo, unsigned long *key);
void *btree_get_prev(btree_head *head, const btree_geo *geo, unsigned long *key);
int btree_merge(btree_head *target, btree_head *victim, const btree_geo *geo, gfp_t gfp);
size_t btree_visitor(btree_head *head, const btree_geo *geo, unsigned long opaque, visitor_t func, void *func2);
size_t btree_grim_visitor(btree_head *head, const btree_geo *geo, unsigned long opaque, visitor_t func,
                          void *func2);
void *btree_alloc(gfp_t gfp_mask, void *pool_data);
void btree_free(void *element, void *pool_data);

// Adapters from the word-array visitor to typed callbacks (passed as func2).
void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);

// Typed front ends: the key type picks the geometry, so a tree cannot be
// used with keys of the wrong width.
struct btree_key128 {
    u64 hi, lo;
};

template <typename K>
struct btree_map;

template <>
struct btree_map<u32> {
    static const btree_geo *geo() { return &btree_geo32; }
    static void to_words(u32 k, unsigned long *w) { w[0] = k; }
    static u32 from_words(const unsigned long *w) { return static_cast<u32>(w[0]); }
};

template <>
struct btree_map<u64> {
    static const btree_geo *geo() { return &btree_geo64; }
    static void to_words(u64 k, unsigned long *w) { w[0] = k; }
    static u64 from_words(const unsigned long *w) { return w[0]; }
};

template <>
struct btree_map<btree_key128> {
    static const btree_geo *geo() { return &btree_geo128; }
    static void to_words(btree_key128 k, unsigned long *w)
    {
        w[0] = k.hi;
        w[1] = k.lo;
    }
    static btree_key128 from_words(const unsigned long *w) { return {w[0], w[1]}; }
};

template <typename K, typename V>
struct btree_of {
    using map = btree_map<K>;
    static V *lookup(btree_head *h, K k)
    {
        unsigned long w[BTREE_MAX_KEYLEN];
        map::to_words(k, w);
        return static_cast<V *>(btree_lookup(h, map::geo(), w));
    }
    static int insert(btree_head *h, K k, V *v, gfp_t gfp)
    {
        unsigned long w[BTREE_MAX_KEYLEN];
        map::to_words(k, w);
        return btree_insert(h, map::geo(), w, v, gfp);
    }
    static int update(btree_head *h, K k, V *v)
    {
        unsigned long w[BTREE_MAX_KEYLEN];
        map::to_words(k, w);
        return btree_update(h, map::geo(), w, v);
    }
    static V *remove(btree_head *h, K k)
    {
        unsigned long w[BTREE_MAX_KEYLEN];
        map::to_words(k, w);
        return static_cast<V *>(btree_remove(h, map::geo(), w));
    }
    static V *last(btree_head *h, K *k)
    {
        unsigned long w[BTREE_MAX_KEYLEN];
        V *v = static_cast<V *>(btree_last(h, map::geo(), w));
        if (v)
            *k = map::from_words(w);
        return v;
    }
    static V *get_prev(btree_head *h, K *k)
    {
        unsigned long w[BTREE_MAX_KEYLEN];
        map::to_words(*k, w);
        V *v = static_cast<V *>(btree_get_prev(h, map::geo(), w));
        if (v)
            *k = map::from_words(w);
        return v;
    }
};
