// B+tree over keys of one or two words. Keys in a node are kept in
// descending order; an inner pair's key is the smallest key of its child.
// Entries are never borrowed from a neighbour: the invariant is that no two
// neighbouring nodes could be merged.

#include <kovra/btree.h>
#include <kovra/errno.h>
#include <kovra/mempool.h>
#include <kovra/slab.h>

#include "trees_warn.h"

static_assert(sizeof(unsigned long) == 8, "node geometry assumes 64-bit words");

const btree_geo btree_geo32 = {1, 8, 8};
const btree_geo btree_geo64 = {1, 8, 8};
const btree_geo btree_geo128 = {2, 5, 10};

namespace {

kmem_cache *btree_cachep;

unsigned long *bkey(const btree_geo *geo, unsigned long *node, int n)
{
    return &node[n * geo->keylen];
}

void *bval(const btree_geo *geo, unsigned long *node, int n)
{
    return reinterpret_cast<void *>(node[geo->no_longs + n]);
}

unsigned long *bchild(const btree_geo *geo, unsigned long *node, int n)
{
    return static_cast<unsigned long *>(bval(geo, node, n));
}

void longcpy(unsigned long *dest, const unsigned long *src, int n)
{
    for (int i = 0; i < n; i++)
        dest[i] = src[i];
}

void setkey(const btree_geo *geo, unsigned long *node, int n, const unsigned long *key)
{
    longcpy(bkey(geo, node, n), key, geo->keylen);
}

void setval(const btree_geo *geo, unsigned long *node, int n, void *val)
{
    node[geo->no_longs + n] = reinterpret_cast<unsigned long>(val);
}

void clearpair(const btree_geo *geo, unsigned long *node, int n)
{
    for (int i = 0; i < geo->keylen; i++)
        bkey(geo, node, n)[i] = 0;
    node[geo->no_longs + n] = 0;
}

// Word 0 is the most significant.
int keycmp(const btree_geo *geo, unsigned long *node, int pos, const unsigned long *key)
{
    const unsigned long *k = bkey(geo, node, pos);
    for (int i = 0; i < geo->keylen; i++) {
        if (k[i] < key[i])
            return -1;
        if (k[i] > key[i])
            return 1;
    }
    return 0;
}

bool keyzero(const btree_geo *geo, const unsigned long *key)
{
    for (int i = 0; i < geo->keylen; i++)
        if (key[i])
            return false;
    return true;
}

void dec_key(const btree_geo *geo, unsigned long *key)
{
    for (int i = geo->keylen - 1; i >= 0; i--) {
        const unsigned long val = key[i];
        key[i] = val - 1;
        if (val)
            break;
    }
}

// First pair whose key is <= key; no_pairs when none.
int getpos(const btree_geo *geo, unsigned long *node, const unsigned long *key)
{
    int i;
    for (i = 0; i < geo->no_pairs; i++)
        if (keycmp(geo, node, i, key) <= 0)
            break;
    return i;
}

int getfill(const btree_geo *geo, unsigned long *node, int start)
{
    int i;
    for (i = start; i < geo->no_pairs; i++)
        if (!bval(geo, node, i))
            break;
    return i;
}

unsigned long *btree_node_alloc(btree_head *head, gfp_t gfp)
{
    auto *node = static_cast<unsigned long *>(mempool_alloc(head->mempool, gfp));
    if (node)
        __builtin_memset(node, 0, BTREE_NODESIZE);
    return node;
}

void __btree_init(btree_head *head)
{
    head->node = nullptr;
    head->height = 0;
}

unsigned long *btree_lookup_node(btree_head *head, const btree_geo *geo, const unsigned long *key)
{
    if (head->height == 0)
        return nullptr;
    unsigned long *node = head->node;
    for (int height = head->height; height > 1; height--) {
        const int i = getpos(geo, node, key);
        if (i == geo->no_pairs)
            return nullptr;
        node = bchild(geo, node, i);
        if (!node)
            return nullptr;
    }
    return node;
}

// The node at `level` on the way to key. Where key is below every child's
// smallest key, the last child is taken and its key lowered to key.
unsigned long *find_level(btree_head *head, const btree_geo *geo, const unsigned long *key, int level)
{
    unsigned long *node = head->node;
    for (int height = head->height; height > level; height--) {
        int i = getpos(geo, node, key);
        if (i == geo->no_pairs || !bval(geo, node, i)) {
            i--;
            TREES_BUG_ON(i < 0, "btree: empty inner node");
            setkey(geo, node, i, key);
        }
        node = bchild(geo, node, i);
    }
    TREES_BUG_ON(!node, "btree: missing node");
    return node;
}

int btree_grow(btree_head *head, const btree_geo *geo, gfp_t gfp)
{
    unsigned long *node = btree_node_alloc(head, gfp);
    if (!node)
        return -ENOMEM;
    if (head->node) {
        const int fill = getfill(geo, head->node, 0);
        setkey(geo, node, 0, bkey(geo, head->node, fill - 1));
        setval(geo, node, 0, head->node);
    }
    head->node = node;
    head->height++;
    return 0;
}

void btree_shrink(btree_head *head, const btree_geo *geo)
{
    if (head->height <= 1)
        return;
    unsigned long *node = head->node;
    TREES_BUG_ON(getfill(geo, node, 0) > 1, "btree: shrinking a root with several children");
    head->node = bchild(geo, node, 0);
    head->height--;
    mempool_free(node, head->mempool);
}

int btree_insert_level(btree_head *head, const btree_geo *geo, const unsigned long *key, void *val, int level,
                       gfp_t gfp)
{
    TREES_BUG_ON(!val, "btree: null value");
    if (head->height < level) {
        const int err = btree_grow(head, geo, gfp);
        if (err)
            return err;
    }

    for (;;) {
        unsigned long *node = find_level(head, geo, key, level);
        const int pos = getpos(geo, node, key);
        const int fill = getfill(geo, node, pos);
        TREES_BUG_ON(pos < fill && keycmp(geo, node, pos, key) == 0, "btree: duplicate key");

        if (fill == geo->no_pairs) {
            // Split: the larger half moves to a new node placed before this one.
            unsigned long *n = btree_node_alloc(head, gfp);
            if (!n)
                return -ENOMEM;
            const int err = btree_insert_level(head, geo, bkey(geo, node, fill / 2 - 1), n, level + 1, gfp);
            if (err) {
                mempool_free(n, head->mempool);
                return err;
            }
            int i;
            for (i = 0; i < fill / 2; i++) {
                setkey(geo, n, i, bkey(geo, node, i));
                setval(geo, n, i, bval(geo, node, i));
                setkey(geo, node, i, bkey(geo, node, i + fill / 2));
                setval(geo, node, i, bval(geo, node, i + fill / 2));
                clearpair(geo, node, i + fill / 2);
            }
            if (fill & 1) {
                setkey(geo, node, i, bkey(geo, node, fill - 1));
                setval(geo, node, i, bval(geo, node, fill - 1));
                clearpair(geo, node, fill - 1);
            }
            continue;
        }

        for (int i = fill; i > pos; i--) {
            setkey(geo, node, i, bkey(geo, node, i - 1));
            setval(geo, node, i, bval(geo, node, i - 1));
        }
        setkey(geo, node, pos, key);
        setval(geo, node, pos, val);
        return 0;
    }
}

void *btree_remove_level(btree_head *head, const btree_geo *geo, const unsigned long *key, int level);

void merge(btree_head *head, const btree_geo *geo, int level, unsigned long *left, int lfill,
           unsigned long *right, int rfill, unsigned long *parent, int lpos)
{
    for (int i = 0; i < rfill; i++) {
        setkey(geo, left, lfill + i, bkey(geo, right, i));
        setval(geo, left, lfill + i, bval(geo, right, i));
    }
    // Swap the children so the parent pair that goes is the emptied one's.
    setval(geo, parent, lpos, right);
    setval(geo, parent, lpos + 1, left);
    btree_remove_level(head, geo, bkey(geo, parent, lpos), level + 1);
    mempool_free(right, head->mempool);
}

void rebalance(btree_head *head, const btree_geo *geo, const unsigned long *key, int level, unsigned long *child,
               int fill)
{
    if (fill == 0) {
        // Only possible for a lone child: there is nothing to merge with.
        btree_remove_level(head, geo, key, level + 1);
        mempool_free(child, head->mempool);
        return;
    }
    unsigned long *parent = find_level(head, geo, key, level + 1);
    const int i = getpos(geo, parent, key);
    TREES_BUG_ON(bval(geo, parent, i) != child, "btree: child not found in parent");

    if (i > 0) {
        unsigned long *left = bchild(geo, parent, i - 1);
        const int no_left = getfill(geo, left, 0);
        if (fill + no_left <= geo->no_pairs) {
            merge(head, geo, level, left, no_left, child, fill, parent, i - 1);
            return;
        }
    }
    if (i + 1 < getfill(geo, parent, i)) {
        unsigned long *right = bchild(geo, parent, i + 1);
        const int no_right = getfill(geo, right, 0);
        if (fill + no_right <= geo->no_pairs)
            merge(head, geo, level, child, fill, right, no_right, parent, i);
    }
}

void *btree_remove_level(btree_head *head, const btree_geo *geo, const unsigned long *key, int level)
{
    if (level > head->height) {
        // Recursed past the root: the tree is empty.
        head->height = 0;
        head->node = nullptr;
        return nullptr;
    }
    unsigned long *node = find_level(head, geo, key, level);
    const int pos = getpos(geo, node, key);
    const int fill = getfill(geo, node, pos);
    // A key below every key of a full leaf has no pair to compare with.
    if (level == 1 && (pos >= fill || keycmp(geo, node, pos, key) != 0))
        return nullptr;
    void *ret = bval(geo, node, pos);

    for (int i = pos; i < fill - 1; i++) {
        setkey(geo, node, i, bkey(geo, node, i + 1));
        setval(geo, node, i, bval(geo, node, i + 1));
    }
    clearpair(geo, node, fill - 1);

    if (fill - 1 < geo->no_pairs / 2) {
        if (level < head->height)
            rebalance(head, geo, key, level, node, fill - 1);
        else if (fill - 1 == 1)
            btree_shrink(head, geo);
    }
    return ret;
}

void empty_visitor(void *, unsigned long, unsigned long *, size_t, void *) {}

size_t __btree_for_each(btree_head *head, const btree_geo *geo, unsigned long *node, unsigned long opaque,
                        visitor_t func, void *func2, bool reap, int height, size_t count)
{
    for (int i = 0; i < geo->no_pairs; i++) {
        void *child = bval(geo, node, i);
        if (!child)
            break;
        if (height > 1)
            count = __btree_for_each(head, geo, static_cast<unsigned long *>(child), opaque, func, func2, reap,
                                     height - 1, count);
        else
            func(child, opaque, bkey(geo, node, i), count++, func2);
    }
    if (reap)
        mempool_free(node, head->mempool);
    return count;
}

} // namespace

void *btree_alloc(gfp_t gfp_mask, void *pool_data)
{
    return kmem_cache_alloc(btree_cachep, gfp_mask);
}

void btree_free(void *element, void *pool_data)
{
    kmem_cache_free(btree_cachep, element);
}

// The node cache is made on first use; there is no initcall level for it
// to hang from yet.
static bool btree_cache_init()
{
    if (__atomic_load_n(&btree_cachep, __ATOMIC_ACQUIRE))
        return true;
    kmem_cache *c = kmem_cache_create("btree_node", BTREE_NODESIZE, 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!c)
        return false;
    kmem_cache *expected = nullptr;
    if (!__atomic_compare_exchange_n(&btree_cachep, &expected, c, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE))
        kmem_cache_destroy(c);
    return true;
}

void btree_init_mempool(btree_head *head, mempool_t *mempool)
{
    __btree_init(head);
    head->mempool = mempool;
}

int btree_init(btree_head *head)
{
    if (!btree_cache_init())
        return -ENOMEM;
    __btree_init(head);
    head->mempool = mempool_create(0, btree_alloc, btree_free, nullptr);
    return head->mempool ? 0 : -ENOMEM;
}

void btree_destroy(btree_head *head)
{
    mempool_free(head->node, head->mempool);
    mempool_destroy(head->mempool);
    head->mempool = nullptr;
}

void *btree_last(btree_head *head, const btree_geo *geo, unsigned long *key)
{
    if (head->height == 0)
        return nullptr;
    unsigned long *node = head->node;
    for (int height = head->height; height > 1; height--)
        node = bchild(geo, node, 0);
    longcpy(key, bkey(geo, node, 0), geo->keylen);
    return bval(geo, node, 0);
}

void *btree_lookup(btree_head *head, const btree_geo *geo, unsigned long *key)
{
    unsigned long *node = btree_lookup_node(head, geo, key);
    if (!node)
        return nullptr;
    for (int i = 0; i < geo->no_pairs; i++)
        if (keycmp(geo, node, i, key) == 0)
            return bval(geo, node, i);
    return nullptr;
}

int btree_update(btree_head *head, const btree_geo *geo, unsigned long *key, void *val)
{
    unsigned long *node = btree_lookup_node(head, geo, key);
    if (!node)
        return -ENOENT;
    for (int i = 0; i < geo->no_pairs; i++) {
        if (keycmp(geo, node, i, key) == 0 && bval(geo, node, i)) {
            setval(geo, node, i, val);
            return 0;
        }
    }
    return -ENOENT;
}

void *btree_get_prev(btree_head *head, const btree_geo *geo, unsigned long *__key)
{
    if (keyzero(geo, __key) || head->height == 0)
        return nullptr;
    unsigned long key[BTREE_MAX_KEYLEN];
    unsigned long *retry_key = nullptr;
    longcpy(key, __key, geo->keylen);

    for (;;) {
        dec_key(geo, key);
        unsigned long *node = head->node;
        bool miss = false;
        for (int height = head->height; height > 1; height--) {
            const int i = getpos(geo, node, key);
            if (i == geo->no_pairs || !bval(geo, node, i)) {
                miss = true;
                break;
            }
            retry_key = bkey(geo, node, i);
            node = bchild(geo, node, i);
        }
        if (!miss) {
            for (int i = 0; i < geo->no_pairs; i++) {
                if (keycmp(geo, node, i, key) <= 0) {
                    if (!bval(geo, node, i))
                        break;
                    longcpy(__key, bkey(geo, node, i), geo->keylen);
                    return bval(geo, node, i);
                }
            }
        }
        // Nothing at or below key in that subtree: retry just below its
        // smallest key.
        // An inner key lowered to zero by an earlier descent must not be
        // decremented: it would wrap round to the largest key.
        if (!retry_key || keyzero(geo, retry_key))
            return nullptr;
        longcpy(key, retry_key, geo->keylen);
        retry_key = nullptr;
    }
}

int btree_insert(btree_head *head, const btree_geo *geo, unsigned long *key, void *val, gfp_t gfp)
{
    TREES_BUG_ON(!val, "btree: null value");
    return btree_insert_level(head, geo, key, val, 1, gfp);
}

void *btree_remove(btree_head *head, const btree_geo *geo, unsigned long *key)
{
    if (head->height == 0)
        return nullptr;
    return btree_remove_level(head, geo, key, 1);
}

int btree_merge(btree_head *target, btree_head *victim, const btree_geo *geo, gfp_t gfp)
{
    TREES_BUG_ON(target == victim, "btree: merging a tree into itself");
    if (!target->node) {
        target->node = victim->node;
        target->height = victim->height;
        __btree_init(victim);
        return 0;
    }
    unsigned long key[BTREE_MAX_KEYLEN], dup[BTREE_MAX_KEYLEN];
    while (btree_last(victim, geo, key)) {
        void *val = btree_lookup(victim, geo, key);
        const int err = btree_insert(target, geo, key, val, gfp);
        if (err)
            return err;
        // Removal may rewrite keys on its way down: pass a copy.
        longcpy(dup, key, geo->keylen);
        btree_remove(victim, geo, dup);
    }
    return 0;
}

size_t btree_visitor(btree_head *head, const btree_geo *geo, unsigned long opaque, visitor_t func, void *func2)
{
    if (!func2)
        func = empty_visitor;
    if (!head->node)
        return 0;
    return __btree_for_each(head, geo, head->node, opaque, func, func2, false, head->height, 0);
}

size_t btree_grim_visitor(btree_head *head, const btree_geo *geo, unsigned long opaque, visitor_t func,
                          void *func2)
{
    if (!func2)
        func = empty_visitor;
    size_t count = 0;
    if (head->node)
        count = __btree_for_each(head, geo, head->node, opaque, func, func2, true, head->height, 0);
    __btree_init(head);
    return count;
}

void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
    reinterpret_cast<void (*)(void *, unsigned long, unsigned long, size_t)>(func2)(elem, opaque, *key, index);
}

void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
    reinterpret_cast<void (*)(void *, unsigned long, u32, size_t)>(func2)(elem, opaque, static_cast<u32>(*key),
                                                                          index);
}

void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
    reinterpret_cast<void (*)(void *, unsigned long, u64, size_t)>(func2)(elem, opaque, *key, index);
}

void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
    reinterpret_cast<void (*)(void *, unsigned long, u64, u64, size_t)>(func2)(elem, opaque, key[0], key[1],
                                                                               index);
}
