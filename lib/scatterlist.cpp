// Scatterlists: walking, chained tables, tables from pages and fresh pages.

#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/scatterlist.h>
#include <kovra/slab.h>
#include <kovra/string.h>

scatterlist *sg_next(scatterlist *sg)
{
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    if (sg_is_chain(sg))
        sg = sg_chain_ptr(sg);
    return sg;
}

int sg_nents(scatterlist *sg)
{
    int nents = 0;
    for (; sg; sg = sg_next(sg))
        nents++;
    return nents;
}

int sg_nents_for_len(scatterlist *sg, u64 len)
{
    if (!len)
        return 0;
    u64 total = 0;
    for (int nents = 1; sg; sg = sg_next(sg), nents++) {
        total += sg->length;
        if (total >= len)
            return nents;
    }
    return -EINVAL;
}

scatterlist *sg_last(scatterlist *sgl, unsigned int nents)
{
    scatterlist *ret = nullptr;
    scatterlist *sg;
    unsigned int i;
    for_each_sg(sgl, sg, nents, i) ret = sg;
    BUG_ON(!ret || !sg_is_last(ret));
    return ret;
}

void sg_init_table(scatterlist *sgl, unsigned int nents)
{
    memset(sgl, 0, sizeof(*sgl) * nents);
    sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, buflen);
}

// A whole chunk is exactly one page and comes from the page allocator.
scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp)
{
    if (nents == SG_PAGE_CHUNK)
        return reinterpret_cast<scatterlist *>(__get_free_page(gfp));
    return static_cast<scatterlist *>(kmalloc_array(nents, sizeof(scatterlist), gfp));
}

void sg_kfree(scatterlist *sg, unsigned int nents)
{
    if (nents == SG_PAGE_CHUNK)
        free_page(reinterpret_cast<unsigned long>(sg));
    else
        kfree(sg);
}

void __sg_free_table(scatterlist_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
                     sg_free_fn *free_fn, unsigned int num_ents)
{
    if (!table->sgl)
        return;
    unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
    scatterlist *sgl = table->sgl;
    while (num_ents) {
        unsigned int alloc_size = num_ents, sg_size;
        scatterlist *next;
        if (alloc_size > curr_max_ents) {
            next = sg_chain_ptr(&sgl[curr_max_ents - 1]);
            alloc_size = curr_max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
            next = nullptr;
        }
        num_ents -= sg_size;
        if (nents_first_chunk)
            nents_first_chunk = 0;
        else
            free_fn(sgl, alloc_size);
        sgl = next;
        curr_max_ents = max_ents;
    }
    table->sgl = nullptr;
}

void sg_free_table(scatterlist_table *table)
{
    __sg_free_table(table, SG_PAGE_CHUNK, 0, sg_kfree, table->list_nents);
}

void sg_free_append_table(scatterlist_append_table *table)
{
    __sg_free_table(&table->sgt, SG_PAGE_CHUNK, 0, sg_kfree, table->slot_nents);
}

int __sg_alloc_table(scatterlist_table *table, unsigned int nents, unsigned int max_ents, scatterlist *first_chunk,
                     unsigned int nents_first_chunk, gfp_t gfp_mask, sg_alloc_fn *alloc_fn)
{
    *table = scatterlist_table{};
    if (!nents)
        return -EINVAL;
    unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
    unsigned int prv_max_ents = 0, left = nents;
    scatterlist *prv = nullptr;
    do {
        unsigned int alloc_size = left, sg_size;
        if (alloc_size > curr_max_ents) {
            alloc_size = curr_max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
        }
        left -= sg_size;
        scatterlist *sg;
        if (first_chunk) {
            sg = first_chunk;
            first_chunk = nullptr;
        } else {
            sg = alloc_fn(alloc_size, gfp_mask);
        }
        if (!sg) {
            // The previous chunk's link slot was counted out; count it back
            // so that the free walks up to it.
            if (prv)
                table->nents = ++table->list_nents;
            return -ENOMEM;
        }
        sg_init_table(sg, alloc_size);
        table->nents = table->list_nents += sg_size;
        if (prv)
            sg_chain(prv, prv_max_ents, sg);
        else
            table->sgl = sg;
        if (!left)
            sg_mark_end(&sg[sg_size - 1]);
        prv = sg;
        prv_max_ents = curr_max_ents;
        curr_max_ents = max_ents;
    } while (left);
    return 0;
}

int sg_alloc_table(scatterlist_table *table, unsigned int nents, gfp_t gfp_mask)
{
    int ret = __sg_alloc_table(table, nents, SG_PAGE_CHUNK, nullptr, 0, gfp_mask, sg_kmalloc);
    if (ret)
        sg_free_table(table);
    return ret;
}

static bool pages_are_mergeable(page *a, page *b)
{
    return page_to_pfn(a) == page_to_pfn(b) + 1;
}

static scatterlist *get_next_sg(scatterlist_append_table *table, scatterlist *cur, unsigned long needed_sges,
                                gfp_t gfp_mask)
{
    // Take the next slot unless it is the last of its chunk and more than
    // one entry is still needed: then it becomes the link to a new chunk.
    if (cur) {
        scatterlist *next = sg_next(cur);
        if (!sg_is_last(next) || needed_sges == 1)
            return next;
    }
    unsigned int alloc_size = static_cast<unsigned int>(min(needed_sges, static_cast<unsigned long>(SG_PAGE_CHUNK)));
    scatterlist *new_sg = sg_kmalloc(alloc_size, gfp_mask);
    if (!new_sg)
        return ERR_PTR<scatterlist>(-ENOMEM);
    sg_init_table(new_sg, alloc_size);
    if (cur) {
        table->slot_nents += alloc_size - 1;
        sg_chain(sg_next(cur), 2, new_sg);
    } else {
        table->sgt.sgl = new_sg;
        table->slot_nents = alloc_size;
    }
    return new_sg;
}

int sg_alloc_append_table_from_pages(scatterlist_append_table *sgt_append, page **pages, unsigned int n_pages,
                                     unsigned int offset, unsigned long size, unsigned int max_segment,
                                     unsigned int left_pages, gfp_t gfp_mask)
{
    unsigned int added_nents = 0;
    scatterlist *s = sgt_append->last_entry;
    unsigned int last_entry_len = 0;
    max_segment = static_cast<unsigned int>(ALIGN_DOWN(max_segment, PAGE_SIZE));
    if (WARN_ON(max_segment < PAGE_SIZE))
        return -EINVAL;
    if (WARN_ON(sgt_append->last_entry && offset))
        return -EINVAL;

    if (sgt_append->last_entry && n_pages) {
        unsigned long paddr = (page_to_pfn(sg_page(s)) << PAGE_SHIFT) + s->offset + s->length;
        last_entry_len = s->length;
        if (page_to_pfn(pages[0]) == paddr >> PAGE_SHIFT) {
            page *prev = nullptr;
            while (n_pages && s->length + PAGE_SIZE <= max_segment && (!prev || pages_are_mergeable(pages[0], prev))) {
                s->length += PAGE_SIZE;
                prev = pages[0];
                pages++;
                n_pages--;
            }
            if (!n_pages)
                goto out;
        }
    }

    {
        unsigned int chunks = 1;
        unsigned long seg_len = 0;
        for (unsigned int i = 1; i < n_pages; i++) {
            seg_len += PAGE_SIZE;
            if (seg_len >= max_segment || !pages_are_mergeable(pages[i], pages[i - 1])) {
                chunks++;
                seg_len = 0;
            }
        }
        unsigned int cur_page = 0;
        for (unsigned int i = 0; i < chunks; i++) {
            unsigned long chunk_size;
            unsigned int j;
            seg_len = 0;
            for (j = cur_page + 1; j < n_pages; j++) {
                seg_len += PAGE_SIZE;
                if (seg_len >= max_segment || !pages_are_mergeable(pages[j], pages[j - 1]))
                    break;
            }
            s = get_next_sg(sgt_append, s, chunks - i + left_pages, gfp_mask);
            if (IS_ERR(s)) {
                if (sgt_append->last_entry)
                    sgt_append->last_entry->length = last_entry_len;
                return static_cast<int>(PTR_ERR(s));
            }
            chunk_size = ((j - cur_page) << PAGE_SHIFT) - offset;
            sg_set_page(s, pages[cur_page], static_cast<unsigned int>(min(size, chunk_size)), offset);
            added_nents++;
            size -= chunk_size;
            offset = 0;
            cur_page = j;
        }
    }
    sgt_append->sgt.nents += added_nents;
    sgt_append->sgt.list_nents = sgt_append->sgt.nents;
    sgt_append->last_entry = s;
out:
    if (!left_pages)
        sg_mark_end(s);
    return 0;
}

int sg_alloc_table_from_pages_segment(scatterlist_table *sgt, page **pages, unsigned int n_pages, unsigned int offset,
                                      unsigned long size, unsigned int max_segment, gfp_t gfp_mask)
{
    scatterlist_append_table append = {};
    int err = sg_alloc_append_table_from_pages(&append, pages, n_pages, offset, size, max_segment, 0, gfp_mask);
    if (err) {
        sg_free_append_table(&append);
        return err;
    }
    *sgt = append.sgt;
    WARN_ON(append.slot_nents != sgt->list_nents);
    return 0;
}

scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order, bool chainable, gfp_t gfp,
                             unsigned int *nent_p)
{
    unsigned long long chunk = static_cast<unsigned long long>(PAGE_SIZE) << order;
    unsigned int nent = static_cast<unsigned int>((length + chunk - 1) / chunk);
    // The count is 32 bits: refuse a length it cannot cover.
    if (static_cast<unsigned long long>(static_cast<u32>(nent << (PAGE_SHIFT + order))) < length)
        return nullptr;
    unsigned int nalloc = nent;
    if (chainable) {
        if (nalloc + 1 < nalloc)
            return nullptr;
        nalloc++;
    }
    auto *sgl = static_cast<scatterlist *>(kmalloc_array(nalloc, sizeof(scatterlist), gfp & ~GFP_DMA));
    if (!sgl)
        return nullptr;
    sg_init_table(sgl, nalloc);
    scatterlist *sg = sgl;
    while (length) {
        unsigned int elem_len = static_cast<unsigned int>(min(length, chunk));
        page *pg = alloc_pages(gfp, order);
        if (!pg) {
            sgl_free_order(sgl, static_cast<int>(order));
            return nullptr;
        }
        sg_set_page(sg, pg, elem_len, 0);
        length -= elem_len;
        sg = sg_next(sg);
    }
    WARN_ONCE(length, "length = %lld\n", length);
    if (nent_p)
        *nent_p = nent;
    return sgl;
}

scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p)
{
    return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

void sgl_free_n_order(scatterlist *sgl, int nents, int order)
{
    scatterlist *sg = sgl;
    for (int i = 0; i < nents && sg; i++, sg = sg_next(sg)) {
        page *pg = sg_page(sg);
        if (!pg)
            break;
        __free_pages(pg, static_cast<unsigned>(order));
    }
    kfree(sgl);
}

void sgl_free_order(scatterlist *sgl, int order) { sgl_free_n_order(sgl, 0x7FFFFFFF, order); }
void sgl_free(scatterlist *sgl) { sgl_free_order(sgl, 0); }
