// Fragment caches: small pieces for network buffers and similar users,
// carved from the end of a 32 KiB block towards its start. The cache holds a
// large reference bias on the block so that handing out a fragment costs no
// atomic operation; the bias is settled when the block is used up.

#include "internal.h"

#include <kovra/dump_stack.h>
#include <kovra/gfp.h>
#include <kovra/printk.h>

static constexpr unsigned int frag_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;

static struct page *frag_alloc_on_node(gfp_t gfp, unsigned int order)
{
    const int nid = first_online_node();
    if ((gfp & (__GFP_THISNODE | __GFP_NOWARN)) == (__GFP_THISNODE | __GFP_NOWARN) &&
        !node_online(nid)) {
        pr_warn("%pGg allocation from offline node %d\n", &gfp, nid);
        dump_stack();
    }
    return __alloc_pages(gfp, order, nid, nullptr);
}

static struct page *__page_frag_cache_refill(struct page_frag_cache *nc, gfp_t gfp)
{
    const gfp_t large = gfp | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
    struct page *page = frag_alloc_on_node(large, PAGE_FRAG_CACHE_MAX_ORDER);
    nc->size = page ? PAGE_FRAG_CACHE_MAX_SIZE : PAGE_SIZE;
    if (!page)
        page = frag_alloc_on_node(gfp, 0);
    nc->va = page ? page_address(page) : nullptr;
    return page;
}

static void free_frag_block(struct page *page)
{
    const unsigned int order = compound_order(page);
    if (order <= PAGE_ALLOC_COSTLY_ORDER)
        free_unref_page(page, order);
    else
        __free_pages_ok(page, order, FPI_NONE);
}

void __page_frag_cache_drain(struct page *page, unsigned int count)
{
    if (atomic_sub_return(static_cast<int>(count), &page->_refcount) == 0)
        free_frag_block(page);
}

void *page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp,
                            unsigned int align_mask)
{
    struct page *page;
    if (unlikely(!nc->va)) {
    refill:
        page = __page_frag_cache_refill(nc, gfp);
        if (!page)
            return nullptr;
        atomic_add(PAGE_FRAG_CACHE_MAX_SIZE, &page->_refcount);
        nc->pfmemalloc = page_is_pfmemalloc(page);
        nc->pagecnt_bias = frag_bias;
        nc->offset = nc->size;
    }

    int offset = static_cast<int>(nc->offset) - static_cast<int>(fragsz);
    if (unlikely(offset < 0)) {
        page = virt_to_page(nc->va);
        if (atomic_sub_return(static_cast<int>(nc->pagecnt_bias), &page->_refcount) != 0)
            goto refill;
        if (unlikely(nc->pfmemalloc)) {
            free_frag_block(page);
            goto refill;
        }
        // Every fragment came back: reuse the block as it is.
        atomic_set(&page->_refcount, static_cast<int>(frag_bias));
        nc->pagecnt_bias = frag_bias;
        offset = static_cast<int>(nc->size) - static_cast<int>(fragsz);
        if (unlikely(offset < 0))
            return nullptr;
    }

    nc->pagecnt_bias--;
    offset &= static_cast<int>(align_mask);
    nc->offset = static_cast<u16>(offset);
    return static_cast<char *>(nc->va) + offset;
}

void page_frag_free(void *addr)
{
    struct page *page = compound_head(virt_to_page(addr));
    if (put_page_testzero(page))
        free_frag_block(page);
}
