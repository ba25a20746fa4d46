// ID allocation: the IDR on an ID radix tree (tag 0 = free slot) and the IDA
// on an allocating xarray holding 1024-id chunks.

#include <kovra/idr.h>
#include <kovra/kernel.h>
#include <kovra/slab.h>

#include "xarray_internal.h"

// ---- IDR ---------------------------------------------------------------

int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
    radix_tree_iter iter;
    unsigned int base = idr->idr_base;
    unsigned int id = *nextid;

    if (xa_warn_once(!(idr->idr_rt.flags & RADIX_ROOT_IS_IDR), "idr: root is not an ID tree"))
        idr->idr_rt.flags |= IDR_RT_MARKER;
    if (max < base)
        return -ENOSPC;

    id = id < base ? 0 : id - base;
    radix_tree_iter_init(&iter, id);
    void **slot = idr_get_free(&idr->idr_rt, &iter, gfp, max - base);
    if (IS_ERR(slot))
        return static_cast<int>(PTR_ERR(slot));

    *nextid = static_cast<u32>(iter.index + base);
    radix_tree_iter_replace(&idr->idr_rt, &iter, slot, ptr);
    radix_tree_iter_tag_clear(&idr->idr_rt, &iter, ID_FREE_TAG);
    return 0;
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
    u32 id = static_cast<u32>(start);

    if (xa_warn_once(start < 0, "idr_alloc: negative start"))
        return -EINVAL;
    int ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? static_cast<unsigned long>(end - 1) : INT_MAX, gfp);
    if (ret)
        return ret;
    return static_cast<int>(id);
}

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
    u32 id = idr->idr_next;
    unsigned long max = end > 0 ? static_cast<unsigned long>(end - 1) : INT_MAX;

    if (xa_warn_once(start < 0, "idr_alloc_cyclic: negative start"))
        return -EINVAL;
    if (static_cast<int>(id) < start)
        id = static_cast<u32>(start);
    int err = idr_alloc_u32(idr, ptr, &id, max, gfp);
    if (err == -ENOSPC && id > static_cast<u32>(start)) {
        id = static_cast<u32>(start);
        err = idr_alloc_u32(idr, ptr, &id, max, gfp);
    }
    if (err)
        return err;
    idr->idr_next = id + 1;
    return static_cast<int>(id);
}

void *idr_remove(struct idr *idr, unsigned long id)
{
    return radix_tree_delete_item(&idr->idr_rt, id - idr->idr_base, nullptr);
}

void *idr_find(const struct idr *idr, unsigned long id)
{
    return radix_tree_lookup(&idr->idr_rt, id - idr->idr_base);
}

int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
    radix_tree_iter iter;
    void **slot;
    unsigned long base = idr->idr_base;

    radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, 0) {
        unsigned long id = iter.index + base;
        if (xa_warn_once(id > INT_MAX, "idr_for_each: id above INT_MAX"))
            break;
        int ret = fn(static_cast<int>(id), __atomic_load_n(slot, __ATOMIC_ACQUIRE), data);
        if (ret)
            return ret;
    }
    return 0;
}

void *idr_get_next_ul(struct idr *idr, unsigned long *nextid)
{
    radix_tree_iter iter;
    void **slot;
    void *entry = nullptr;
    unsigned long base = idr->idr_base;
    unsigned long id = *nextid;

    id = id < base ? 0 : id - base;
    radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, id) {
        entry = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (!entry)
            continue;
        if (!xa_is_internal(entry))
            break;
        if (slot != &idr->idr_rt.head && !xa_is_retry(entry))
            break;
        slot = radix_tree_iter_retry(&iter);
    }
    if (!slot)
        return nullptr;
    *nextid = iter.index + base;
    return entry;
}

void *idr_get_next(struct idr *idr, int *nextid)
{
    unsigned long id = static_cast<unsigned long>(*nextid);
    void *entry = idr_get_next_ul(idr, &id);
    if (xa_warn_once(id > INT_MAX, "idr_get_next: id above INT_MAX"))
        return nullptr;
    *nextid = static_cast<int>(id);
    return entry;
}

void *idr_replace(struct idr *idr, void *ptr, unsigned long id)
{
    radix_tree_node *node;
    void **slot = nullptr;

    id -= idr->idr_base;
    void *entry = __radix_tree_lookup(&idr->idr_rt, id, &node, &slot);
    if (!slot || radix_tree_tag_get(&idr->idr_rt, id, ID_FREE_TAG))
        return ERR_PTR<void>(-ENOENT);
    __radix_tree_replace(&idr->idr_rt, node, slot, ptr);
    return entry;
}

static void idr_free_nodes(radix_tree_node *top)
{
    radix_tree_node *node = top;
    unsigned int offset = 0;

    for (;;) {
        void *entry = node->slots[offset];
        if (node->shift && xa_is_node(entry)) {
            node = xa_to_node(entry);
            offset = 0;
            continue;
        }
        offset++;
        while (offset == RADIX_TREE_MAP_SIZE) {
            radix_tree_node *parent = node->parent;
            offset = node->offset + 1;
            radix_tree_node_free_rcu(node);
            if (node == top)
                return;
            node = parent;
        }
    }
}

void idr_destroy(struct idr *idr)
{
    void *head = idr->idr_rt.head;
    // Unpublish first: readers still inside see the old nodes until the
    // grace period ends.
    rcu_assign_pointer(idr->idr_rt.head, nullptr);
    xa_mark_set(&idr->idr_rt, ID_FREE_TAG);
    if (xa_is_node(head))
        idr_free_nodes(xa_to_node(head));
}

// ---- IDA ---------------------------------------------------------------

namespace {

constexpr unsigned int BITS_PER_XA_VALUE = BITS_PER_LONG - 1;

unsigned int find_next_zero(const unsigned long *map, unsigned int size, unsigned int start)
{
    for (unsigned int i = start / BITS_PER_LONG; i * BITS_PER_LONG < size; i++) {
        unsigned long word = ~map[i];
        if (i == start / BITS_PER_LONG)
            word &= ~0UL << (start % BITS_PER_LONG);
        if (word) {
            unsigned int bit = i * BITS_PER_LONG + static_cast<unsigned int>(__builtin_ctzl(word));
            return bit < size ? bit : size;
        }
    }
    return size;
}

bool bitmap_full(const ida_chunk_bitmap *b)
{
    for (unsigned long w : b->bitmap)
        if (~w)
            return false;
    return true;
}

bool bitmap_empty(const ida_chunk_bitmap *b)
{
    for (unsigned long w : b->bitmap)
        if (w)
            return false;
    return true;
}

ida_chunk_bitmap *ida_bitmap_alloc(ida_chunk_bitmap **spare)
{
    ida_chunk_bitmap *bitmap = *spare;
    if (bitmap) {
        *spare = nullptr;
        return bitmap;
    }
    return static_cast<ida_chunk_bitmap *>(kzalloc(sizeof(*bitmap), GFP_NOWAIT));
}

enum class ida_step { done, nospc, need_bitmap };

// One attempt under the lock; on success *id holds the id taken.
ida_step ida_try_alloc(xarray_cursor *xas, unsigned int min, unsigned int max, ida_chunk_bitmap **spare,
                       unsigned int *id)
{
    unsigned int bit = min % IDA_BITMAP_BITS;

    for (;;) {
        void *entry = xas_find_marked(xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
        if (xas->index > min / IDA_BITMAP_BITS)
            bit = 0;
        if (xas->index * IDA_BITMAP_BITS + bit > max)
            return ida_step::nospc;

        ida_chunk_bitmap *bitmap = nullptr;
        if (xa_is_value(entry)) {
            unsigned long tmp = xa_to_value(entry);
            if (bit < BITS_PER_XA_VALUE) {
                bit = find_next_zero(&tmp, BITS_PER_XA_VALUE, bit);
                if (xas->index * IDA_BITMAP_BITS + bit > max)
                    return ida_step::nospc;
                if (bit < BITS_PER_XA_VALUE) {
                    xas_store(xas, xa_mk_value(tmp | (1UL << bit)));
                    *id = static_cast<unsigned int>(xas->index * IDA_BITMAP_BITS + bit);
                    return ida_step::done;
                }
            }
            bitmap = ida_bitmap_alloc(spare);
            if (!bitmap)
                return ida_step::need_bitmap;
            bitmap->bitmap[0] = tmp;
            xas_store(xas, bitmap);
            if (xas_error(xas)) {
                // Keep the cleared bitmap for the retry after xas_nomem.
                bitmap->bitmap[0] = 0;
                *spare = bitmap;
                return ida_step::done;
            }
        } else {
            bitmap = static_cast<ida_chunk_bitmap *>(entry);
        }

        if (bitmap) {
            bit = find_next_zero(bitmap->bitmap, IDA_BITMAP_BITS, bit);
            if (xas->index * IDA_BITMAP_BITS + bit > max)
                return ida_step::nospc;
            if (bit == IDA_BITMAP_BITS)
                continue;
            bitmap->bitmap[bit / BITS_PER_LONG] |= 1UL << (bit % BITS_PER_LONG);
            if (bitmap_full(bitmap))
                xas_clear_mark(xas, XA_FREE_MARK);
        } else if (bit < BITS_PER_XA_VALUE) {
            xas_store(xas, xa_mk_value(1UL << bit));
        } else {
            bitmap = ida_bitmap_alloc(spare);
            if (!bitmap)
                return ida_step::need_bitmap;
            bitmap->bitmap[bit / BITS_PER_LONG] |= 1UL << (bit % BITS_PER_LONG);
            xas_store(xas, bitmap);
            if (xas_error(xas)) {
                // The bitmap was not published: clean it for the retry.
                bitmap->bitmap[bit / BITS_PER_LONG] = 0;
                *spare = bitmap;
                return ida_step::done;
            }
        }
        *id = static_cast<unsigned int>(xas->index * IDA_BITMAP_BITS + bit);
        return ida_step::done;
    }
}

} // namespace

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
    xarray_cursor xas = XA_CURSOR(&ida->xa, min / IDA_BITMAP_BITS);
    ida_chunk_bitmap *spare = nullptr;
    unsigned int id = 0;

    if (static_cast<int>(min) < 0)
        return -ENOSPC;
    if (static_cast<int>(max) < 0)
        max = INT_MAX;

    for (;;) {
        ida_step step;
        {
            xa_lock_irq(&ida->xa);
            step = ida_try_alloc(&xas, min, max, &spare, &id);
            xa_unlock_irq(&ida->xa);
        }
        if (step == ida_step::nospc) {
            kfree(spare);
            return -ENOSPC;
        }
        if (step == ida_step::need_bitmap) {
            spare = static_cast<ida_chunk_bitmap *>(kzalloc(sizeof(*spare), gfp));
            if (!spare)
                return -ENOMEM;
            xas_set(&xas, min / IDA_BITMAP_BITS);
            continue;
        }
        if (xas_nomem(&xas, gfp)) {
            xas_set(&xas, min / IDA_BITMAP_BITS);
            continue;
        }
        break;
    }
    kfree(spare);
    if (xas_error(&xas))
        return xas_error(&xas);
    return static_cast<int>(id);
}

void ida_free(struct ida *ida, unsigned int id)
{
    xarray_cursor xas = XA_CURSOR(&ida->xa, id / IDA_BITMAP_BITS);
    unsigned int bit = id % IDA_BITMAP_BITS;
    bool ok = false;

    if (static_cast<int>(id) < 0)
        return;

    xa_lock_irq(&ida->xa);
    void *entry = xas_load(&xas);
    if (xa_is_value(entry)) {
        unsigned long v = xa_to_value(entry);
        if (bit < BITS_PER_XA_VALUE && (v & (1UL << bit))) {
            v &= ~(1UL << bit);
            xas_store(&xas, v ? xa_mk_value(v) : nullptr);
            ok = true;
        }
    } else if (entry) {
        auto *bitmap = static_cast<ida_chunk_bitmap *>(entry);
        unsigned long mask = 1UL << (bit % BITS_PER_LONG);
        if (bitmap->bitmap[bit / BITS_PER_LONG] & mask) {
            bitmap->bitmap[bit / BITS_PER_LONG] &= ~mask;
            xas_set_mark(&xas, XA_FREE_MARK);
            if (bitmap_empty(bitmap)) {
                xas_store(&xas, nullptr);
                kfree(bitmap);
            }
            ok = true;
        }
    }
    xa_unlock_irq(&ida->xa);
    if (!ok)
        pr_warn("ida_free called for id=%d which is not allocated.\n", static_cast<int>(id));
}

void ida_destroy(struct ida *ida)
{
    xarray_cursor xas = XA_CURSOR(&ida->xa, 0);

    xa_lock_irq(&ida->xa);
    for (void *entry = xas_find(&xas, ULONG_MAX); entry; entry = xas_find(&xas, ULONG_MAX)) {
        unsigned long index = xas.index;
        if (!xa_is_value(entry))
            kfree(entry);
        xas_store(&xas, nullptr);
        // Erasing may free nodes under the cursor: look again from the next
        // chunk.
        xas_set(&xas, index + 1);
    }
    xa_unlock_irq(&ida->xa);
}
