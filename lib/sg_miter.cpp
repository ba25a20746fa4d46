// Scatterlist page iteration, the mapping iterator and buffer copies. Pages
// are reached through the direct map, so "mapping" a piece is an address
// computation.

#include <kovra/kernel.h>
#include <kovra/scatterlist.h>
#include <kovra/string.h>

void __sg_page_iter_start(sg_page_cursor *piter, scatterlist *sglist, unsigned int nents, unsigned long pgoffset)
{
    piter->pending_advance = 0;
    piter->sg = sglist;
    piter->nents = nents;
    piter->sg_pgoffset = static_cast<unsigned int>(pgoffset);
}

static unsigned int sg_page_count(const scatterlist *sg)
{
    return static_cast<unsigned int>(DIV_ROUND_UP(static_cast<unsigned long>(sg->offset) + sg->length, PAGE_SIZE));
}
static unsigned int sg_dma_page_count(const scatterlist *sg)
{
    return static_cast<unsigned int>(DIV_ROUND_UP(static_cast<unsigned long>(sg->offset) + sg_dma_len(sg), PAGE_SIZE));
}

static bool page_iter_next(sg_page_cursor *piter, unsigned int (*count)(const scatterlist *))
{
    if (!piter->nents || !piter->sg)
        return false;
    piter->sg_pgoffset += piter->pending_advance;
    piter->pending_advance = 1;
    while (piter->sg_pgoffset >= count(piter->sg)) {
        piter->sg_pgoffset -= count(piter->sg);
        piter->sg = sg_next(piter->sg);
        if (!--piter->nents || !piter->sg)
            return false;
    }
    return true;
}

bool __sg_page_iter_next(sg_page_cursor *piter) { return page_iter_next(piter, sg_page_count); }
bool __sg_page_iter_dma_next(sg_page_cursor *piter) { return page_iter_next(piter, sg_dma_page_count); }

void sg_miter_start(sg_miter_state *miter, scatterlist *sgl, unsigned int nents, unsigned int flags)
{
    *miter = sg_miter_state{};
    __sg_page_iter_start(&miter->piter, sgl, nents, 0);
    WARN_ON(!(flags & (SG_MAP_TO_SG | SG_MAP_FROM_SG)));
    miter->__flags = flags;
}

static bool sg_miter_get_next_page(sg_miter_state *miter)
{
    if (!miter->__remaining) {
        if (!__sg_page_iter_next(&miter->piter))
            return false;
        scatterlist *sg = miter->piter.sg;
        miter->__offset = miter->piter.sg_pgoffset ? 0 : sg->offset;
        miter->piter.sg_pgoffset += miter->__offset >> PAGE_SHIFT;
        miter->__offset &= PAGE_SIZE - 1;
        miter->__remaining = sg->offset + sg->length - (miter->piter.sg_pgoffset << PAGE_SHIFT) - miter->__offset;
        miter->__remaining = min(miter->__remaining, static_cast<unsigned int>(PAGE_SIZE) - miter->__offset);
    }
    return true;
}

bool sg_miter_skip(sg_miter_state *miter, long offset)
{
    sg_miter_stop(miter);
    while (offset) {
        if (!sg_miter_get_next_page(miter))
            return false;
        unsigned int consumed = static_cast<unsigned int>(min(static_cast<long>(miter->__remaining), offset));
        miter->__offset += consumed;
        miter->__remaining -= consumed;
        offset -= consumed;
    }
    return true;
}

bool sg_miter_next(sg_miter_state *miter)
{
    sg_miter_stop(miter);
    if (!sg_miter_get_next_page(miter))
        return false;
    miter->page = sg_page_iter_page(&miter->piter);
    miter->consumed = miter->length = miter->__remaining;
    miter->addr = static_cast<char *>(page_address(miter->page)) + miter->__offset;
    return true;
}

void sg_miter_stop(sg_miter_state *miter)
{
    WARN_ON(miter->consumed > miter->length);
    if (miter->addr) {
        miter->__offset += static_cast<unsigned int>(miter->consumed);
        miter->__remaining -= static_cast<unsigned int>(miter->consumed);
        // Data written into the list reaches the caches' point of coherency
        // through the architecture's page flush once it exists; the direct
        // map needs no unmapping.
        miter->page = nullptr;
        miter->addr = nullptr;
        miter->length = 0;
        miter->consumed = 0;
    }
}

template <class Op>
static size_t sg_walk_buffer(scatterlist *sgl, unsigned int nents, size_t buflen, long skip, unsigned int dir, Op op)
{
    sg_miter_state miter;
    size_t offset = 0;
    sg_miter_start(&miter, sgl, nents, SG_MAP_ATOMIC | dir);
    if (!sg_miter_skip(&miter, skip))
        return 0;
    while (offset < buflen && sg_miter_next(&miter)) {
        unsigned int len = static_cast<unsigned int>(min(miter.length, buflen - offset));
        op(miter.addr, offset, len);
        offset += len;
    }
    sg_miter_stop(&miter);
    return offset;
}

size_t sg_copy_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip, bool to_buffer)
{
    char *b = static_cast<char *>(buf);
    return sg_walk_buffer(sgl, nents, buflen, skip, to_buffer ? SG_MAP_FROM_SG : SG_MAP_TO_SG,
                          [&](void *addr, size_t off, unsigned int len) {
                              if (to_buffer)
                                  memcpy(b + off, addr, len);
                              else
                                  memcpy(addr, b + off, len);
                          });
}

size_t sg_copy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}
size_t sg_copy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}
size_t sg_pcopy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen, long skip)
{
    return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}
size_t sg_pcopy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

size_t sg_zero_buffer(scatterlist *sgl, unsigned int nents, size_t buflen, long skip)
{
    return sg_walk_buffer(sgl, nents, buflen, skip, SG_MAP_TO_SG,
                          [](void *addr, size_t, unsigned int len) { memset(addr, 0, len); });
}
