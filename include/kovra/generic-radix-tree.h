// Generic radix tree: fixed-size objects kept in whole zeroed pages, the
// page for an object found through a radix tree of pages. Lookups and
// allocation are lock-free; freeing needs every other user gone.
#pragma once

#include <kovra/gfp.h>
#include <kovra/types.h>

#define GENRADIX_NODE_SHIFT 12
#define GENRADIX_NODE_SIZE (1UL << GENRADIX_NODE_SHIFT)
#define GENRADIX_ARY (GENRADIX_NODE_SIZE / sizeof(void *))
#define GENRADIX_ARY_SHIFT 9
#define GENRADIX_DEPTH_MASK 7UL

// Root word: top node address with the depth in bits 0-2; 0 when empty.
struct __genradix {
    unsigned long root;
};

struct genradix_iter {
    size_t offset;
    size_t pos;
};

void *__genradix_ptr(__genradix *radix, size_t offset);
void *__genradix_ptr_alloc(__genradix *radix, size_t offset, gfp_t gfp);
int __genradix_prealloc(__genradix *radix, size_t size, gfp_t gfp);
void *__genradix_iter_peek(genradix_iter *iter, __genradix *radix, size_t objs_per_page);
void __genradix_free(__genradix *radix);

// Typed front end: objects never straddle a page.
template <typename T>
struct genradix {
    static_assert(sizeof(T) <= GENRADIX_NODE_SIZE);
    static constexpr size_t objs_per_page = GENRADIX_NODE_SIZE / sizeof(T);
    __genradix tree;

    static size_t idx_to_offset(size_t idx)
    {
        return (idx / objs_per_page) * GENRADIX_NODE_SIZE + (idx % objs_per_page) * sizeof(T);
    }
};

#define GENRADIX_INITIALIZER {0}

template <typename T>
static inline T *genradix_ptr(genradix<T> *r, size_t idx)
{
    return static_cast<T *>(__genradix_ptr(&r->tree, genradix<T>::idx_to_offset(idx)));
}
template <typename T>
static inline T *genradix_ptr_alloc(genradix<T> *r, size_t idx, gfp_t gfp)
{
    return static_cast<T *>(__genradix_ptr_alloc(&r->tree, genradix<T>::idx_to_offset(idx), gfp));
}
template <typename T>
static inline int genradix_prealloc(genradix<T> *r, size_t nr, gfp_t gfp)
{
    return __genradix_prealloc(&r->tree, genradix<T>::idx_to_offset(nr), gfp);
}
template <typename T>
static inline void genradix_free(genradix<T> *r)
{
    __genradix_free(&r->tree);
}
template <typename T>
static inline genradix_iter genradix_iter_init(genradix<T> *, size_t idx)
{
    return genradix_iter{genradix<T>::idx_to_offset(idx), idx};
}
template <typename T>
static inline T *genradix_iter_peek(genradix_iter *iter, genradix<T> *r)
{
    return static_cast<T *>(__genradix_iter_peek(iter, &r->tree, genradix<T>::objs_per_page));
}
template <typename T>
static inline void genradix_iter_advance(genradix_iter *iter, genradix<T> *)
{
    if (iter->offset + 1 == 0)
        return;
    iter->offset += sizeof(T);
    if ((iter->offset & (GENRADIX_NODE_SIZE - 1)) + sizeof(T) > GENRADIX_NODE_SIZE)
        iter->offset = (iter->offset + GENRADIX_NODE_SIZE - 1) & ~(GENRADIX_NODE_SIZE - 1);
    iter->pos++;
}
