// Generic radix tree of pages. Every change is one compare-and-exchange that
// installs a fully zeroed page, so readers and allocators never lock.

#include <kovra/errno.h>
#include <kovra/generic-radix-tree.h>
#include <kovra/slab.h>

namespace {

struct genradix_node {
    union {
        genradix_node *children[GENRADIX_ARY];
        u8 data[GENRADIX_NODE_SIZE];
    };
};
static_assert(sizeof(genradix_node) == GENRADIX_NODE_SIZE);

genradix_node *root_node(unsigned long r)
{
    return reinterpret_cast<genradix_node *>(r & ~GENRADIX_DEPTH_MASK);
}
unsigned int root_depth(unsigned long r)
{
    return static_cast<unsigned int>(r & GENRADIX_DEPTH_MASK);
}
unsigned int level_shift(unsigned int level)
{
    return GENRADIX_NODE_SHIFT + GENRADIX_ARY_SHIFT * level;
}
// Whether a tree of this depth addresses the offset.
bool depth_covers(unsigned int depth, size_t offset)
{
    unsigned int shift = level_shift(depth);
    return shift >= BITS_PER_LONG || offset < (1UL << shift);
}
unsigned int child_index(size_t offset, unsigned int level)
{
    return static_cast<unsigned int>((offset >> level_shift(level - 1)) & (GENRADIX_ARY - 1));
}
genradix_node *child_load(genradix_node *n, unsigned int i)
{
    return __atomic_load_n(&n->children[i], __ATOMIC_ACQUIRE);
}

genradix_node *genradix_alloc_node(gfp_t gfp)
{
    return static_cast<genradix_node *>(kzalloc(sizeof(genradix_node), gfp | __GFP_ZERO));
}

void genradix_free_recurse(genradix_node *n, unsigned int level)
{
    if (level)
        for (genradix_node *child : n->children)
            if (child)
                genradix_free_recurse(child, level - 1);
    kfree(n);
}

} // namespace

void *__genradix_ptr(__genradix *radix, size_t offset)
{
    unsigned long r = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
    genradix_node *n = root_node(r);
    unsigned int level = root_depth(r);

    if (!n || !depth_covers(level, offset))
        return nullptr;
    for (; level; level--) {
        n = child_load(n, child_index(offset, level));
        if (!n)
            return nullptr;
    }
    return &n->data[offset & (GENRADIX_NODE_SIZE - 1)];
}

void *__genradix_ptr_alloc(__genradix *radix, size_t offset, gfp_t gfp)
{
    genradix_node *spare = nullptr;
    unsigned long v = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);

    // Grow until the top covers the offset; each new top points at the old.
    for (;;) {
        genradix_node *n = root_node(v);
        unsigned int level = root_depth(v);
        if (n && depth_covers(level, offset))
            break;
        if (!spare) {
            spare = genradix_alloc_node(gfp);
            if (!spare)
                return nullptr;
        }
        spare->children[0] = n;
        unsigned long fresh = reinterpret_cast<unsigned long>(spare) | (n ? level + 1 : 0);
        if (__atomic_compare_exchange_n(&radix->root, &v, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            v = fresh;
            spare = nullptr;
        } else {
            spare->children[0] = nullptr;
        }
    }

    genradix_node *n = root_node(v);
    for (unsigned int level = root_depth(v); level; level--) {
        genradix_node **slot = &n->children[child_index(offset, level)];
        genradix_node *child = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (!child) {
            if (!spare) {
                spare = genradix_alloc_node(gfp);
                if (!spare)
                    return nullptr;
            }
            genradix_node *expected = nullptr;
            if (__atomic_compare_exchange_n(slot, &expected, spare, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                child = spare;
                spare = nullptr;
            } else {
                // Another allocator won; keep ours for the next level.
                child = expected;
            }
        }
        n = child;
    }

    kfree(spare);
    return &n->data[offset & (GENRADIX_NODE_SIZE - 1)];
}

int __genradix_prealloc(__genradix *radix, size_t size, gfp_t gfp)
{
    for (size_t offset = 0; offset < size; offset += GENRADIX_NODE_SIZE)
        if (!__genradix_ptr_alloc(radix, offset, gfp))
            return -ENOMEM;
    return 0;
}

void *__genradix_iter_peek(genradix_iter *iter, __genradix *radix, size_t objs_per_page)
{
    if (iter->offset == SIZE_MAX_KOVRA)
        return nullptr;

restart:
    unsigned long r = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
    genradix_node *n = root_node(r);
    unsigned int level = root_depth(r);

    if (!n || !depth_covers(level, iter->offset))
        return nullptr;

    for (; level; level--) {
        unsigned int i = child_index(iter->offset, level);
        while (!child_load(n, i)) {
            size_t step = 1UL << level_shift(level - 1);
            iter->offset = (iter->offset & ~(step - 1)) + step;
            if (!iter->offset) {
                iter->offset = SIZE_MAX_KOVRA;
                iter->pos = SIZE_MAX_KOVRA;
                return nullptr;
            }
            iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
            if (++i == GENRADIX_ARY)
                goto restart;
        }
        n = child_load(n, i);
    }
    return &n->data[iter->offset & (GENRADIX_NODE_SIZE - 1)];
}

void __genradix_free(__genradix *radix)
{
    unsigned long r = __atomic_exchange_n(&radix->root, 0UL, __ATOMIC_ACQ_REL);
    if (root_node(r))
        genradix_free_recurse(root_node(r), root_depth(r));
}
