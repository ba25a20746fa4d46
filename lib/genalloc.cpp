// Bitmap pools over special memory. Chunks are found under RCU and bits are
// set per word with compare-and-swap, so allocation and freeing take no
// lock and may run in any context.

#include <kovra/genalloc.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/rcupdate.h>
#include <kovra/slab.h>
#include <kovra/string.h>

#include <kovra/bug.h>
#include <kovra/printk.h>

#define BITS_PER_LONG 64

static unsigned long first_word_mask(unsigned long start) { return ~0ul << (start % BITS_PER_LONG); }
static unsigned long last_word_mask(unsigned long nbits) { return ~0ul >> (-nbits % BITS_PER_LONG); }

// First bit at or after start below size that is set (want_set) or clear.
// Other CPUs change the map with atomic operations while we scan it without
// the lock, so each word is read once, whole.
static unsigned long find_next(const unsigned long *map, unsigned long size, unsigned long start, bool want_set)
{
    if (start >= size)
        return size;
    unsigned long idx = start / BITS_PER_LONG;
    unsigned long w = (want_set ? READ_ONCE(map[idx]) : ~READ_ONCE(map[idx])) & first_word_mask(start);
    while (!w) {
        if (++idx * BITS_PER_LONG >= size)
            return size;
        w = want_set ? READ_ONCE(map[idx]) : ~READ_ONCE(map[idx]);
    }
    return min(idx * BITS_PER_LONG + __builtin_ctzl(w), size);
}

static unsigned long find_next_zero_area_off(const unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, unsigned long align_mask, unsigned long align_offset)
{
    for (;;) {
        unsigned long index = find_next(map, size, start, false);
        index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
        const unsigned long end = index + nr;
        if (end > size || end < index)
            return size;
        const unsigned long i = find_next(map, end, index, true);
        if (i >= end)
            return index;
        start = i + 1;
    }
}

// Set bits of one word unless any of them is already set.
static int set_bits_ll(unsigned long *addr, unsigned long mask_to_set)
{
    unsigned long val = READ_ONCE(*addr);
    do {
        if (val & mask_to_set)
            return -EBUSY;
    } while (!__atomic_compare_exchange_n(addr, &val, val | mask_to_set, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    return 0;
}

static int clear_bits_ll(unsigned long *addr, unsigned long mask_to_clear)
{
    unsigned long val = READ_ONCE(*addr);
    do {
        if ((val & mask_to_clear) != mask_to_clear)
            return -EBUSY;
    } while (!__atomic_compare_exchange_n(addr, &val, val & ~mask_to_clear, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    return 0;
}

// Both return the number of bits left unchanged (0 on success).
static unsigned long bitmap_change_ll(unsigned long *map, unsigned long start, unsigned long nr,
                                      int (*op)(unsigned long *, unsigned long))
{
    unsigned long *p = map + start / BITS_PER_LONG;
    const unsigned long size = start + nr;
    long bits = static_cast<long>(BITS_PER_LONG - start % BITS_PER_LONG);
    unsigned long mask = first_word_mask(start);
    long left = static_cast<long>(nr);
    while (left - bits >= 0) {
        if (op(p, mask))
            return static_cast<unsigned long>(left);
        left -= bits;
        bits = BITS_PER_LONG;
        mask = ~0ul;
        p++;
    }
    if (left) {
        mask &= last_word_mask(size);
        if (op(p, mask))
            return static_cast<unsigned long>(left);
    }
    return 0;
}

static unsigned long chunk_size(const pool_chunk *chunk)
{
    return chunk->end_addr - chunk->start_addr + 1;
}

static unsigned long size_to_bits(size_t size, int order)
{
    return (size >> order) + ((size & ((1ul << order) - 1)) != 0);
}

gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
    auto *pool = static_cast<gen_pool *>(kmalloc(sizeof(gen_pool), GFP_KERNEL));
    if (!pool)
        return nullptr;
    spin_lock_init(&pool->lock);
    INIT_LIST_HEAD(&pool->chunks);
    pool->min_alloc_order = min_alloc_order;
    pool->algo = gen_pool_first_fit;
    pool->data = nullptr;
    pool->name = nullptr;
    return pool;
}

int gen_pool_add_owner(gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int nid, void *owner)
{
    // An allocation result of 0 means failure, so memory at address 0 (or
    // a range that wraps) could be handed out but never given back.
    if (!virt || !size || virt + size - 1 < virt)
        return -EINVAL;
    const unsigned long nbits = size >> pool->min_alloc_order;
    const size_t nbytes = sizeof(pool_chunk) + DIV_ROUND_UP(nbits, BITS_PER_LONG) * sizeof(long);
    auto *chunk = static_cast<pool_chunk *>(kvzalloc(nbytes, GFP_KERNEL));
    if (!chunk)
        return -ENOMEM;
    chunk->phys_addr = phys;
    chunk->start_addr = virt;
    chunk->end_addr = virt + size - 1;
    chunk->owner = owner;
    atomic_long_set(&chunk->avail, static_cast<long>(size));

    spin_guard g(&pool->lock);
    chunk->next_chunk.next = pool->chunks.next;
    chunk->next_chunk.prev = &pool->chunks;
    // Readers walk forward only: the chunk is complete before it is linked.
    rcu_assign_pointer(pool->chunks.next, &chunk->next_chunk);
    chunk->next_chunk.next->prev = &chunk->next_chunk;
    return 0;
}

// Walk the chunks in list order under RCU; stop when fn returns true.
template <typename F>
static void for_each_chunk_rcu(gen_pool *pool, F fn)
{
    rcu_read_guard g;
    for (list_head *pos = rcu_dereference(pool->chunks.next); pos != &pool->chunks;
         pos = rcu_dereference(pos->next)) {
        if (fn(container_of(pos, &pool_chunk::next_chunk)))
            return;
    }
}

phys_addr_t gen_pool_virt_to_phys(gen_pool *pool, unsigned long addr)
{
    phys_addr_t paddr = ~static_cast<phys_addr_t>(0);
    for_each_chunk_rcu(pool, [&](pool_chunk *chunk) {
        if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
            paddr = chunk->phys_addr + (addr - chunk->start_addr);
            return true;
        }
        return false;
    });
    return paddr;
}

unsigned long gen_pool_alloc_algo_owner(gen_pool *pool, size_t size, genpool_algo_t algo, void *data,
                                        void **owner)
{
    const int order = pool->min_alloc_order;
    unsigned long addr = 0;
    if (owner)
        *owner = nullptr;
    if (size == 0)
        return 0;
    const unsigned long nbits = size_to_bits(size, order);
    if (nbits > ~0u)
        return 0;

    for_each_chunk_rcu(pool, [&](pool_chunk *chunk) {
        if (size > static_cast<size_t>(atomic_long_read(&chunk->avail)))
            return false;
        const unsigned long end_bit = chunk_size(chunk) >> order;
        for (;;) {
            const unsigned long start_bit =
                algo(chunk->bits, end_bit, 0, static_cast<unsigned int>(nbits), data, pool, chunk->start_addr);
            if (start_bit >= end_bit)
                return false;
            unsigned long remain = bitmap_change_ll(chunk->bits, start_bit, nbits, set_bits_ll);
            if (remain) {
                // Lost a race for part of the area: give back what we took.
                remain = bitmap_change_ll(chunk->bits, start_bit, nbits - remain, clear_bits_ll);
                BUG_ON(remain);
                continue;
            }
            addr = chunk->start_addr + (start_bit << order);
            atomic_long_sub(static_cast<long>(nbits << order), &chunk->avail);
            if (owner)
                *owner = chunk->owner;
            return true;
        }
    });
    return addr;
}

void gen_pool_free_owner(gen_pool *pool, unsigned long addr, size_t size, void **owner)
{
    const int order = pool->min_alloc_order;
    bool found = false;
    if (owner)
        *owner = nullptr;
    const unsigned long nbits = size_to_bits(size, order);
    for_each_chunk_rcu(pool, [&](pool_chunk *chunk) {
        if (addr < chunk->start_addr || addr > chunk->end_addr)
            return false;
        BUG_ON(size && addr + size - 1 > chunk->end_addr);
        BUG_ON(size && addr + size - 1 < addr);
        const unsigned long start_bit = (addr - chunk->start_addr) >> order;
        const unsigned long remain = bitmap_change_ll(chunk->bits, start_bit, nbits, clear_bits_ll);
        BUG_ON(remain);
        atomic_long_add(static_cast<long>(nbits << order), &chunk->avail);
        if (owner)
            *owner = chunk->owner;
        found = true;
        return true;
    });
    BUG_ON(!found);
}

void *gen_pool_dma_alloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data)
{
    if (!pool)
        return nullptr;
    const unsigned long vaddr = gen_pool_alloc_algo(pool, size, algo, data);
    if (!vaddr)
        return nullptr;
    if (dma)
        *dma = gen_pool_virt_to_phys(pool, vaddr);
    return reinterpret_cast<void *>(vaddr);
}

void *gen_pool_dma_alloc(gen_pool *pool, size_t size, dma_addr_t *dma)
{
    if (!pool)
        return nullptr;
    return gen_pool_dma_alloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_alloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
    pool_align_arg data = {.align = align};
    return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void *gen_pool_dma_zalloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data)
{
    void *vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);
    if (vaddr)
        memset(vaddr, 0, size);
    return vaddr;
}

void *gen_pool_dma_zalloc(gen_pool *pool, size_t size, dma_addr_t *dma)
{
    if (!pool)
        return nullptr;
    return gen_pool_dma_zalloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_zalloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
    pool_align_arg data = {.align = align};
    return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void gen_pool_for_each_chunk(gen_pool *pool, void (*func)(gen_pool *pool, pool_chunk *chunk, void *data),
                             void *data)
{
    for_each_chunk_rcu(pool, [&](pool_chunk *chunk) {
        func(pool, chunk, data);
        return false;
    });
}

bool gen_pool_has_addr(gen_pool *pool, unsigned long start, size_t size)
{
    bool found = false;
    const unsigned long end = start + size - 1;
    for_each_chunk_rcu(pool, [&](pool_chunk *chunk) {
        if (start >= chunk->start_addr && start <= chunk->end_addr) {
            found = end >= start && end <= chunk->end_addr;
            return true;
        }
        return false;
    });
    return found;
}

size_t gen_pool_avail(gen_pool *pool)
{
    size_t avail = 0;
    for_each_chunk_rcu(pool, [&](pool_chunk *chunk) {
        avail += static_cast<size_t>(atomic_long_read(&chunk->avail));
        return false;
    });
    return avail;
}

size_t gen_pool_size(gen_pool *pool)
{
    size_t size = 0;
    for_each_chunk_rcu(pool, [&](pool_chunk *chunk) {
        size += chunk_size(chunk);
        return false;
    });
    return size;
}

void gen_pool_set_algo(gen_pool *pool, genpool_algo_t algo, void *data)
{
    rcu_read_guard g;
    pool->algo = algo ? algo : gen_pool_first_fit;
    pool->data = data;
}

void gen_pool_destroy(gen_pool *pool)
{
    const int order = pool->min_alloc_order;
    list_head *pos, *n;
    list_for_each_safe(pos, n, &pool->chunks) {
        pool_chunk *chunk = container_of(pos, &pool_chunk::next_chunk);
        list_del(&chunk->next_chunk);
        const unsigned long end_bit = chunk_size(chunk) >> order;
        // Destroying a pool with live allocations would hand them to nobody.
        BUG_ON(find_next(chunk->bits, end_bit, 0, true) < end_bit);
        kvfree(chunk);
    }
    kfree(pool);
}

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                 void *data, gen_pool *pool, unsigned long start_addr)
{
    return find_next_zero_area_off(map, size, start, nr, 0, 0);
}

unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
                                       unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr)
{
    const auto *alignment = static_cast<pool_align_arg *>(data);
    const int order = pool->min_alloc_order;
    const unsigned long align = static_cast<unsigned long>(alignment->align);
    if (!align)
        return find_next_zero_area_off(map, size, start, nr, 0, 0);
    const unsigned long align_mask = DIV_ROUND_UP(align, 1ul << order) - 1;
    const unsigned long align_off = (start_addr & (align - 1)) >> order;
    return find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
                                   unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr)
{
    const auto *fixed_data = static_cast<pool_fixed_arg *>(data);
    const int order = pool->min_alloc_order;
    const unsigned long offset_bit = fixed_data->offset >> order;
    if (WARN_ON_ONCE(fixed_data->offset & ((1ul << order) - 1)))
        return size;
    const unsigned long start_bit = find_next_zero_area_off(map, size, start + offset_bit, nr, 0, 0);
    return start_bit == start + offset_bit ? start_bit : size;
}

unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, void *data, gen_pool *pool,
                                             unsigned long start_addr)
{
    const unsigned long align_mask = nr <= 1 ? 0 : (1ul << (64 - __builtin_clzl(nr - 1ul))) - 1;
    return find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                void *data, gen_pool *pool, unsigned long start_addr)
{
    unsigned long start_bit = size;
    unsigned long len = size + 1;
    unsigned long index = find_next_zero_area_off(map, size, start, nr, 0, 0);
    while (index < size) {
        const unsigned long next_bit = find_next(map, size, index + nr, true);
        if (next_bit - index < len) {
            len = next_bit - index;
            start_bit = index;
            if (len == nr)
                return start_bit;
        }
        index = find_next_zero_area_off(map, size, next_bit + 1, nr, 0, 0);
    }
    return start_bit;
}
