// The radix tree on xarray nodes: its own insertion, lookup, tag, deletion
// and chunk-iteration code, the node cache both share, and the per-CPU
// preload reserve.

#include <kovra/idr.h>
#include <kovra/kernel.h>
#include <kovra/radix-tree.h>
#include <kovra/slab.h>

#include "xarray_internal.h"

#ifndef KOVRA_HOST
#include <kovra/percpu.h>
#include <kovra/sched.h>
#endif

kmem_cache *radix_tree_node_cachep;

// ---- Node cache --------------------------------------------------------

void radix_tree_node_ctor(void *arg)
{
    auto *node = static_cast<radix_tree_node *>(arg);
    __builtin_memset(node, 0, sizeof(*node));
    INIT_LIST_HEAD(&node->private_list);
}

kmem_cache *radix_tree_node_cache()
{
    kmem_cache *c = __atomic_load_n(&radix_tree_node_cachep, __ATOMIC_ACQUIRE);
    if (likely(c))
        return c;
    kmem_cache *fresh = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
                                          SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
    if (!__atomic_compare_exchange_n(&radix_tree_node_cachep, &c, fresh, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        kmem_cache_destroy(fresh);
        return c;
    }
    return fresh;
}

void radix_tree_init()
{
    radix_tree_node_cache();
}

// Objects go back to the cache in the state its constructor leaves them.
static void radix_tree_node_clear(radix_tree_node *node)
{
    __builtin_memset(node->slots, 0, sizeof(node->slots));
    __builtin_memset(node->marks, 0, sizeof(node->marks));
    INIT_LIST_HEAD(&node->private_list);
}

void radix_tree_node_rcu_free(rcu_callback *head)
{
    radix_tree_node *node = container_of(head, &radix_tree_node::rcu_head);
    radix_tree_node_clear(node);
    kmem_cache_free(radix_tree_node_cache(), node);
}

void radix_tree_node_free_now(radix_tree_node *node)
{
    radix_tree_node_clear(node);
    kmem_cache_free(radix_tree_node_cache(), node);
}

void radix_tree_node_free_rcu(radix_tree_node *node)
{
    node->array = XA_NODE_FREEING;
    call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

// ---- Preload reserve ---------------------------------------------------

#ifdef KOVRA_HOST
namespace {
// Host threads stand in for CPUs; a thread's reserve goes when it exits,
// as a CPU's does when it goes offline.
struct host_preload : radix_tree_preloads {
    ~host_preload()
    {
        while (nodes) {
            radix_tree_node *node = nodes;
            nodes = node->parent;
            radix_tree_node_free_now(node);
        }
    }
};
thread_local host_preload host_preloads;
} // namespace

radix_tree_preloads *radix_tree_preloads_this_cpu()
{
    return &host_preloads;
}

int radix_tree_cpu_dead(unsigned int)
{
    return 0;
}
#else
radix_tree_preloads radix_tree_preloads_cpu[NR_CPUS];

radix_tree_preloads *radix_tree_preloads_this_cpu()
{
    return &radix_tree_preloads_cpu[current->thread_info.cpu];
}

int radix_tree_cpu_dead(unsigned int cpu)
{
    radix_tree_preloads *rtp = &radix_tree_preloads_cpu[cpu];
    while (rtp->nr) {
        radix_tree_node *node = rtp->nodes;
        rtp->nodes = node->parent;
        radix_tree_node_free_now(node);
        rtp->nr--;
    }
    return 0;
}
#endif

static int __radix_tree_preload(gfp_t gfp, unsigned int nr) KOVRA_NO_TSA
{
    gfp &= ~__GFP_ACCOUNT;
    radix_tree_preloads *rtp = radix_tree_preloads_this_cpu();
    spin_lock(&rtp->lock);
    while (rtp->nr < nr) {
        spin_unlock(&rtp->lock);
        auto *node = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cache(), gfp));
        if (!node)
            return -ENOMEM;
        // The task may have moved to another CPU while allocating.
        rtp = radix_tree_preloads_this_cpu();
        spin_lock(&rtp->lock);
        if (rtp->nr < nr) {
            node->parent = rtp->nodes;
            rtp->nodes = node;
            rtp->nr++;
        } else {
            radix_tree_node_free_now(node);
        }
    }
    return 0;
}

int radix_tree_preload(gfp_t gfp)
{
    xa_warn_once(!gfpflags_allow_blocking(gfp), "radix_tree_preload without a sleeping allocation");
    return __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp) KOVRA_NO_TSA
{
    if (gfpflags_allow_blocking(gfp))
        return __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
    spin_lock(&radix_tree_preloads_this_cpu()->lock);
    return 0;
}

void idr_preload(gfp_t gfp) KOVRA_NO_TSA
{
    if (__radix_tree_preload(gfp, IDR_PRELOAD_SIZE))
        spin_lock(&radix_tree_preloads_this_cpu()->lock);
}

void radix_tree_preload_end() KOVRA_NO_TSA
{
    spin_unlock(&radix_tree_preloads_this_cpu()->lock);
}

// ---- Tree helpers --------------------------------------------------------

namespace {

void *node_slot_ptr_load(void **slot)
{
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}
gfp_t root_gfp_mask(const radix_tree_root *root)
{
    return root->flags & RADIX_ROOT_GFP_MASK;
}
bool is_idr(const radix_tree_root *root)
{
    return root->flags & RADIX_ROOT_IS_IDR;
}
bool root_tag_get(const radix_tree_root *root, unsigned int tag)
{
    return __atomic_load_n(&root->flags, __ATOMIC_RELAXED) & XARRAY_FLAGS_MARK(tag);
}
void root_tag_clear_all(radix_tree_root *root)
{
    __atomic_fetch_and(&root->flags, (1u << RADIX_ROOT_TAG_SHIFT) - 1, __ATOMIC_RELAXED);
}
unsigned long shift_maxindex(unsigned int shift)
{
    return (RADIX_TREE_MAP_SIZE << shift) - 1;
}
unsigned long node_maxindex(const radix_tree_node *node)
{
    return shift_maxindex(node->shift);
}
unsigned long next_index(unsigned long index, const radix_tree_node *node, unsigned long offset)
{
    return (index & ~node_maxindex(node)) + (offset << node->shift);
}
unsigned int get_slot_offset(const radix_tree_node *parent, void **slot)
{
    return static_cast<unsigned int>(slot - const_cast<void **>(parent->slots));
}
unsigned long find_next_tag(const radix_tree_node *node, unsigned int tag, unsigned long offset)
{
    if (offset >= RADIX_TREE_MAP_SIZE)
        return RADIX_TREE_MAP_SIZE;
    unsigned long bits = node_marks(node, tag) & (~0UL << offset);
    return bits ? static_cast<unsigned long>(__builtin_ctzl(bits)) : RADIX_TREE_MAP_SIZE;
}

unsigned int radix_tree_descend(const radix_tree_node *parent, void **nodep, unsigned long index)
{
    unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
    *nodep = node_slot(parent, offset);
    return offset;
}

// Returns the shift a new top level would have (0 for a head entry).
unsigned int radix_tree_load_root(const radix_tree_root *root, void **nodep, unsigned long *maxindex)
{
    void *entry = root_head(root);
    *nodep = entry;
    if (xa_is_node(entry)) {
        radix_tree_node *node = xa_to_node(entry);
        *maxindex = node_maxindex(node);
        return node->shift + RADIX_TREE_MAP_SHIFT;
    }
    *maxindex = 0;
    return 0;
}

radix_tree_node *radix_tree_node_alloc(gfp_t gfp, radix_tree_node *parent, radix_tree_root *root,
                                       unsigned int shift, unsigned int offset, unsigned int count,
                                       unsigned int nr_values)
{
    radix_tree_node *ret;

    // Interrupt handlers run in threads here, so every non-sleeping
    // caller may draw on the reserve.
    if (!gfpflags_allow_blocking(gfp)) {
        ret = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cache(), gfp | __GFP_NOWARN));
        if (!ret) {
            radix_tree_preloads *rtp = radix_tree_preloads_this_cpu();
            if (rtp->nr) {
                ret = rtp->nodes;
                rtp->nodes = ret->parent;
                rtp->nr--;
            }
        }
    } else {
        ret = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cache(), gfp));
    }
    if (ret) {
        ret->shift = static_cast<u8>(shift);
        ret->offset = static_cast<u8>(offset);
        ret->count = static_cast<u8>(count);
        ret->nr_values = static_cast<u8>(nr_values);
        ret->parent = parent;
        ret->array = root;
    }
    return ret;
}

int radix_tree_extend(radix_tree_root *root, gfp_t gfp, unsigned long index, unsigned int shift)
{
    unsigned int maxshift = shift;
    while (index > shift_maxindex(maxshift))
        maxshift += RADIX_TREE_MAP_SHIFT;

    void *entry = root->head;
    if (!entry && (!is_idr(root) || root_tag_get(root, ID_FREE_TAG)))
        return static_cast<int>(maxshift + RADIX_TREE_MAP_SHIFT);

    do {
        radix_tree_node *node = radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
        if (!node)
            return -ENOMEM;
        if (is_idr(root)) {
            node_mark_all(node, ID_FREE_TAG);
            if (!root_tag_get(root, ID_FREE_TAG)) {
                node_clear_mark(node, 0, ID_FREE_TAG);
                xa_mark_set(root, ID_FREE_TAG);
            }
        } else {
            for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
                if (root_tag_get(root, tag))
                    node_set_mark(node, 0, tag);
        }
        if (xa_is_node(entry)) {
            xa_to_node(entry)->offset = 0;
            __atomic_store_n(&xa_to_node(entry)->parent, node, __ATOMIC_RELEASE);
        } else if (xa_is_value(entry)) {
            node->nr_values = 1;
        }
        node->slots[0] = entry;
        entry = xa_mk_node(node);
        rcu_assign_pointer(root->head, entry);
        shift += RADIX_TREE_MAP_SHIFT;
    } while (shift <= maxshift);
    return static_cast<int>(maxshift + RADIX_TREE_MAP_SHIFT);
}

bool radix_tree_shrink(radix_tree_root *root)
{
    bool shrunk = false;

    for (;;) {
        void *entry = root->head;
        if (!xa_is_node(entry))
            break;
        radix_tree_node *node = xa_to_node(entry);
        if (node->count != 1)
            break;
        void *child = node->slots[0];
        if (!child)
            break;
        // An ID tree keeps id 0 in a node so that idr_replace may store
        // anything there.
        if (!node->shift && is_idr(root))
            break;
        if (xa_is_node(child))
            __atomic_store_n(&xa_to_node(child)->parent, static_cast<radix_tree_node *>(nullptr),
                             __ATOMIC_RELEASE);
        rcu_assign_pointer(root->head, child);
        if (is_idr(root) && !node_get_mark(node, 0, ID_FREE_TAG))
            xa_mark_clear(root, ID_FREE_TAG);
        node->count = 0;
        if (!xa_is_node(child))
            __atomic_store_n(&node->slots[0], RADIX_TREE_RETRY, __ATOMIC_RELEASE);
        radix_tree_node_free_rcu(node);
        shrunk = true;
    }
    return shrunk;
}

bool delete_node(radix_tree_root *root, radix_tree_node *node)
{
    bool deleted = false;

    do {
        if (node->count) {
            if (xa_mk_node(node) == root->head)
                deleted |= radix_tree_shrink(root);
            return deleted;
        }
        radix_tree_node *parent = node->parent;
        if (parent) {
            rcu_assign_pointer(parent->slots[node->offset], nullptr);
            parent->count--;
        } else {
            if (!is_idr(root))
                root_tag_clear_all(root);
            rcu_assign_pointer(root->head, nullptr);
        }
        radix_tree_node_free_rcu(node);
        deleted = true;
        node = parent;
    } while (node);
    return deleted;
}

int __radix_tree_create(radix_tree_root *root, unsigned long index, radix_tree_node **nodep, void ***slotp)
{
    radix_tree_node *node = nullptr;
    void *child;
    void **slot = &root->head;
    unsigned long maxindex;
    unsigned int offset = 0;
    gfp_t gfp = root_gfp_mask(root);
    unsigned int shift = radix_tree_load_root(root, &child, &maxindex);

    if (index > maxindex) {
        int error = radix_tree_extend(root, gfp, index, shift);
        if (error < 0)
            return error;
        shift = static_cast<unsigned int>(error);
        child = root->head;
    }

    while (shift > 0) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            radix_tree_node *fresh = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
            if (!fresh) {
                // Drop the part of the path built for nothing.
                if (node)
                    delete_node(root, node);
                return -ENOMEM;
            }
            rcu_assign_pointer(*slot, xa_mk_node(fresh));
            if (node)
                node->count++;
            child = xa_mk_node(fresh);
        } else if (!xa_is_node(child)) {
            break;
        }
        node = xa_to_node(child);
        offset = radix_tree_descend(node, &child, index);
        slot = &node->slots[offset];
    }

    *nodep = node;
    *slotp = slot;
    return 0;
}

void node_tag_clear(radix_tree_root *root, radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    while (node) {
        if (!node_get_mark(node, offset, tag))
            return;
        node_clear_mark(node, offset, tag);
        if (node_any_mark(node, tag))
            return;
        offset = node->offset;
        node = node->parent;
    }
    if (root_tag_get(root, tag))
        xa_mark_clear(root, tag);
}

void node_tag_set(radix_tree_root *root, radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    while (node) {
        if (node_get_mark(node, offset, tag))
            return;
        node_set_mark(node, offset, tag);
        offset = node->offset;
        node = node->parent;
    }
    if (!root_tag_get(root, tag))
        xa_mark_set(root, tag);
}

bool node_tag_get(const radix_tree_root *root, const radix_tree_node *node, unsigned int tag,
                  unsigned int offset)
{
    if (node)
        return node_get_mark(node, offset, tag);
    return root_tag_get(root, tag);
}

// In an ID tree a slot that is not free counts as used even when it holds
// NULL.
int calculate_count(radix_tree_root *root, radix_tree_node *node, void **slot, void *item, void *old)
{
    if (is_idr(root)) {
        unsigned int offset = node ? get_slot_offset(node, slot) : 0;
        if (!node_tag_get(root, node, ID_FREE_TAG, offset))
            return 0;
        if (!old)
            return 1;
    }
    return !!item - !!old;
}

void replace_slot(void **slot, void *item, radix_tree_node *node, int count, int values)
{
    if (node && (count || values)) {
        node->count = static_cast<u8>(node->count + count);
        node->nr_values = static_cast<u8>(node->nr_values + values);
    }
    rcu_assign_pointer(*slot, item);
}

bool __radix_tree_delete(radix_tree_root *root, radix_tree_node *node, void **slot)
{
    void *old = *slot;
    int values = xa_is_value(old) ? -1 : 0;
    unsigned int offset = node ? get_slot_offset(node, slot) : 0;
    unsigned int first_tag = 0;

    if (is_idr(root)) {
        node_tag_set(root, node, ID_FREE_TAG, offset);
        first_tag = 1;
    }
    for (unsigned int tag = first_tag; tag < RADIX_TREE_MAX_TAGS; tag++)
        node_tag_clear(root, node, tag, offset);
    replace_slot(slot, nullptr, node, node ? -1 : 0, values);
    return node && delete_node(root, node);
}

void set_iter_tags(radix_tree_iter *iter, const radix_tree_node *node, unsigned int offset, unsigned int tag)
{
    if (!node) {
        iter->tags = 1;
        return;
    }
    iter->tags = node_marks(node, tag) >> offset;
}

} // namespace

// ---- Interface -----------------------------------------------------------

int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item)
{
    radix_tree_node *node;
    void **slot;

    if (xa_warn_once(xa_is_internal(item), "radix_tree_insert: item looks like an internal entry"))
        return -EINVAL;
    int error = __radix_tree_create(root, index, &node, &slot);
    if (error)
        return error;
    if (*slot)
        return -EEXIST;
    rcu_assign_pointer(*slot, item);
    if (node) {
        node->count++;
        if (xa_is_value(item))
            node->nr_values++;
    }
    return 0;
}

void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index, radix_tree_node **nodep,
                          void ***slotp)
{
    radix_tree_node *parent;
    void **slot;
    void *node;
    unsigned long maxindex;

restart:
    parent = nullptr;
    slot = const_cast<void **>(&root->head);
    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return nullptr;

    while (xa_is_node(node)) {
        parent = xa_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, index);
        slot = parent->slots + offset;
        if (node == RADIX_TREE_RETRY)
            goto restart;
        if (parent->shift == 0)
            break;
    }

    if (nodep)
        *nodep = parent;
    if (slotp)
        *slotp = slot;
    return node;
}

void *radix_tree_lookup(const radix_tree_root *root, unsigned long index)
{
    return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index)
{
    void **slot;
    if (!__radix_tree_lookup(root, index, nullptr, &slot))
        return nullptr;
    return slot;
}

void __radix_tree_replace(radix_tree_root *root, radix_tree_node *node, void **slot, void *item)
{
    void *old = *slot;
    int values = !!xa_is_value(item) - !!xa_is_value(old);
    int count = calculate_count(root, node, slot, item, old);

    // The head slot has no node to count in.
    xa_warn_once(!node && slot != &root->head && (count || values), "radix tree: counting a slot without a node");
    replace_slot(slot, item, node, count, values);
    if (!node)
        return;
    delete_node(root, node);
}

void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item)
{
    __radix_tree_replace(root, nullptr, slot, item);
}

void radix_tree_iter_replace(radix_tree_root *root, const radix_tree_iter *iter, void **slot, void *item)
{
    __radix_tree_replace(root, iter->node, slot, item);
}

void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item)
{
    radix_tree_node *node = nullptr;
    void **slot = nullptr;
    void *entry = __radix_tree_lookup(root, index, &node, &slot);

    if (!slot)
        return nullptr;
    if (!entry && (!is_idr(root) || node_tag_get(root, node, ID_FREE_TAG, node ? get_slot_offset(node, slot) : 0)))
        return nullptr;
    if (item && entry != item)
        return nullptr;
    __radix_tree_delete(root, node, slot);
    return entry;
}

void *radix_tree_delete(radix_tree_root *root, unsigned long index)
{
    return radix_tree_delete_item(root, index, nullptr);
}

void radix_tree_iter_delete(radix_tree_root *root, radix_tree_iter *iter, void **slot)
{
    if (__radix_tree_delete(root, iter->node, slot))
        iter->index = iter->next_index;
}

void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag)
{
    // Only an existing entry can be tagged: check the whole path first so
    // that a miss leaves no stray tag bits behind.
    void *item = radix_tree_lookup(root, index);
    if (!item)
        return nullptr;

    void *node;
    unsigned long maxindex;
    radix_tree_load_root(root, &node, &maxindex);
    while (xa_is_node(node)) {
        radix_tree_node *parent = xa_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, index);
        if (!node_get_mark(parent, offset, tag))
            node_set_mark(parent, offset, tag);
    }
    if (!root_tag_get(root, tag))
        xa_mark_set(root, tag);
    return node;
}

void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag)
{
    void *node;
    radix_tree_node *parent = nullptr;
    unsigned long maxindex;
    unsigned int offset = 0;

    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return nullptr;
    while (xa_is_node(node)) {
        parent = xa_to_node(node);
        offset = radix_tree_descend(parent, &node, index);
    }
    if (node)
        node_tag_clear(root, parent, tag, offset);
    return node;
}

void radix_tree_iter_tag_clear(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag)
{
    node_tag_clear(root, iter->node, tag, iter->index & RADIX_TREE_MAP_MASK);
}

int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag)
{
    void *node;
    unsigned long maxindex;

    if (!root_tag_get(root, tag))
        return 0;
    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return 0;
    while (xa_is_node(node)) {
        radix_tree_node *parent = xa_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, index);
        if (!node_get_mark(parent, offset, tag))
            return 0;
        if (node == RADIX_TREE_RETRY)
            break;
    }
    return 1;
}

bool radix_tree_tagged(const radix_tree_root *root, unsigned int tag)
{
    return root_tag_get(root, tag);
}

void **radix_tree_next_chunk(const radix_tree_root *root, radix_tree_iter *iter, unsigned flags)
{
    unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
    radix_tree_node *node;
    void *child;
    unsigned long index, offset, maxindex;

    if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
        return nullptr;

    index = iter->next_index;
    if (!index && iter->index)
        return nullptr;

restart:
    radix_tree_load_root(root, &child, &maxindex);
    if (index > maxindex)
        return nullptr;
    if (!child)
        return nullptr;

    if (!xa_is_node(child)) {
        iter->index = index;
        iter->next_index = maxindex + 1;
        iter->tags = 1;
        iter->node = nullptr;
        return const_cast<void **>(&root->head);
    }

    do {
        node = xa_to_node(child);
        offset = radix_tree_descend(node, &child, index);

        if ((flags & RADIX_TREE_ITER_TAGGED) ? !node_get_mark(node, static_cast<unsigned int>(offset), tag) : !child) {
            if (flags & RADIX_TREE_ITER_CONTIG)
                return nullptr;
            if (flags & RADIX_TREE_ITER_TAGGED) {
                offset = find_next_tag(node, tag, offset + 1);
            } else {
                while (++offset < RADIX_TREE_MAP_SIZE)
                    if (node_slot(node, static_cast<unsigned int>(offset)))
                        break;
            }
            index &= ~node_maxindex(node);
            index += offset << node->shift;
            // Past the last index.
            if (!index)
                return nullptr;
            if (offset == RADIX_TREE_MAP_SIZE)
                goto restart;
            child = node_slot(node, static_cast<unsigned int>(offset));
        }

        if (!child)
            goto restart;
        if (child == RADIX_TREE_RETRY)
            break;
    } while (node->shift && xa_is_node(child));

    iter->index = (index & ~node_maxindex(node)) | offset;
    iter->next_index = (index | node_maxindex(node)) + 1;
    iter->node = node;
    if (flags & RADIX_TREE_ITER_TAGGED)
        set_iter_tags(iter, node, static_cast<unsigned int>(offset), tag);
    return node->slots + offset;
}

void **radix_tree_iter_resume(void **slot, radix_tree_iter *iter)
{
    (void)slot;
    iter->index++;
    iter->next_index = iter->index;
    iter->tags = 0;
    return nullptr;
}

unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results, unsigned long first_index,
                                    unsigned int max_items)
{
    radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;

    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        results[ret] = node_slot_ptr_load(slot);
        if (!results[ret])
            continue;
        if (xa_is_internal(results[ret])) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results,
                                        unsigned long first_index, unsigned int max_items, unsigned int tag)
{
    radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;

    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = node_slot_ptr_load(slot);
        if (!results[ret])
            continue;
        if (xa_is_internal(results[ret])) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
                                             unsigned long first_index, unsigned int max_items,
                                             unsigned int tag)
{
    radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;

    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = slot;
        if (++ret == max_items)
            break;
    }
    return ret;
}

void **idr_get_free(radix_tree_root *root, radix_tree_iter *iter, gfp_t gfp, unsigned long max)
{
    radix_tree_node *node = nullptr;
    void *child;
    void **slot = &root->head;
    unsigned long maxindex, start = iter->next_index;
    unsigned int shift, offset = 0;

grow:
    shift = radix_tree_load_root(root, &child, &maxindex);
    if (!radix_tree_tagged(root, ID_FREE_TAG))
        start = start > maxindex + 1 ? start : maxindex + 1;
    if (start > max)
        return ERR_PTR<void *>(-ENOSPC);

    if (start > maxindex) {
        int error = radix_tree_extend(root, gfp, start, shift);
        if (error < 0)
            return ERR_PTR<void *>(error);
        shift = static_cast<unsigned int>(error);
        child = root->head;
    }
    if (start == 0 && shift == 0)
        shift = RADIX_TREE_MAP_SHIFT;

    while (shift) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            radix_tree_node *fresh = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
            if (!fresh)
                return ERR_PTR<void *>(-ENOMEM);
            node_mark_all(fresh, ID_FREE_TAG);
            rcu_assign_pointer(*slot, xa_mk_node(fresh));
            if (node)
                node->count++;
            child = xa_mk_node(fresh);
        } else if (!xa_is_node(child)) {
            break;
        }

        node = xa_to_node(child);
        offset = radix_tree_descend(node, &child, start);
        if (!node_get_mark(node, offset, ID_FREE_TAG)) {
            offset = static_cast<unsigned int>(find_next_tag(node, ID_FREE_TAG, offset + 1));
            start = next_index(start, node, offset);
            if (start > max || start == 0)
                return ERR_PTR<void *>(-ENOSPC);
            while (offset == RADIX_TREE_MAP_SIZE) {
                offset = node->offset + 1;
                node = node->parent;
                if (!node)
                    goto grow;
                shift = node->shift;
            }
            child = node->slots[offset];
        }
        slot = &node->slots[offset];
    }

    iter->index = start;
    if (node)
        iter->next_index = 1 + min(max, start | node_maxindex(node));
    else
        iter->next_index = 1;
    iter->node = node;
    set_iter_tags(iter, node, offset, ID_FREE_TAG);
    return slot;
}
