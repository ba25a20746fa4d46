// The boot memory block allocator. Everything here runs single-threaded at
// boot, or later under the memory hot-plug lock: memblock takes no lock.

#include <kovra/bug.h>
#include <kovra/dump_stack.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

static memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_MEMORY_REGIONS] = {
    {0, 0, MEMBLOCK_NONE, MAX_NUMNODES}};
static memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_RESERVED_REGIONS] = {
    {0, 0, MEMBLOCK_NONE, MAX_NUMNODES}};

struct memblock memblock = {
    .bottom_up = false,
    .current_limit = MEMBLOCK_ALLOC_ANYWHERE,
    .memory = {1, INIT_MEMBLOCK_MEMORY_REGIONS, 0, memblock_memory_init_regions, "memory"},
    .reserved = {1, INIT_MEMBLOCK_RESERVED_REGIONS, 0, memblock_reserved_init_regions,
                 "reserved"},
};

int memblock_debug;
static int memblock_can_resize;
static bool system_has_some_mirror;
// Owned by memory hot-plug; read here to keep hot-pluggable ranges free.
bool movable_node_enabled;

#define memblock_dbg(fmt, ...)                                                                 \
    do {                                                                                       \
        if (memblock_debug)                                                                    \
            pr_info(fmt, ##__VA_ARGS__);                                                       \
    } while (0)

static inline bool numa_valid_node(int nid)
{
    return nid >= 0 && nid < MAX_NUMNODES;
}

static enum memblock_flags choose_memblock_flags()
{
    return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
}

// Cut a size so that base + size does not wrap past the top.
static inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
    return *size = min(*size, PHYS_ADDR_MAX - base);
}

static inline bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2,
                                          phys_addr_t size2)
{
    return base1 < base2 + size2 && base2 < base1 + size1;
}

static void memblock_remove_region(memblock_type *type, unsigned long r)
{
    type->total_size -= type->regions[r].size;
    memmove(&type->regions[r], &type->regions[r + 1],
            (type->cnt - (r + 1)) * sizeof(type->regions[r]));
    type->cnt--;
    if (type->cnt == 0) {
        WARN_ON(type->total_size != 0);
        type->cnt = 1;
        type->regions[0] = {0, 0, MEMBLOCK_NONE, MAX_NUMNODES};
    }
}

static void memblock_insert_region(memblock_type *type, unsigned long idx, phys_addr_t base,
                                   phys_addr_t size, int nid, enum memblock_flags flags)
{
    BUG_ON(type->cnt >= type->max);
    memblock_region *rgn = &type->regions[idx];
    memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
    *rgn = {base, size, flags, nid};
    type->cnt++;
    type->total_size += size;
}

static void memblock_merge_regions(memblock_type *type)
{
    unsigned long i = 0;
    while (i < type->cnt - 1) {
        memblock_region *cur = &type->regions[i];
        memblock_region *next = &type->regions[i + 1];
        if (cur->base + cur->size != next->base || cur->nid != next->nid ||
            cur->flags != next->flags) {
            BUG_ON(cur->base + cur->size > next->base);
            i++;
            continue;
        }
        cur->size += next->size;
        memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
        type->cnt--;
    }
}

static phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align,
                                               phys_addr_t start, phys_addr_t end, int nid,
                                               enum memblock_flags flags);

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                   phys_addr_t align)
{
    enum memblock_flags flags = choose_memblock_flags();
    for (;;) {
        const phys_addr_t ret =
            memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
        if (ret || !(flags & MEMBLOCK_MIRROR))
            return ret;
        flags = static_cast<memblock_flags>(flags & ~MEMBLOCK_MIRROR);
        pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
    }
}

// Grow a list's array to twice its entries, in boot memory away from the
// range that is being added.
static int memblock_double_array(memblock_type *type, phys_addr_t new_area_start,
                                 phys_addr_t new_area_size)
{
    if (!memblock_can_resize)
        return -1;

    const phys_addr_t old_size = type->max * sizeof(memblock_region);
    const phys_addr_t new_size = old_size << 1;
    const phys_addr_t old_alloc_size = PFN_ALIGN(old_size);
    const phys_addr_t new_alloc_size = PFN_ALIGN(new_size);

    // Only the reserved list must keep clear of the range: a new memory range
    // is not free memory yet, so the search cannot land on it.
    if (type != &memblock.reserved)
        new_area_start = new_area_size = 0;

    phys_addr_t addr = memblock_find_in_range(new_area_start + new_area_size,
                                              memblock.current_limit, new_alloc_size, PAGE_SIZE);
    if (!addr && new_area_size)
        addr = memblock_find_in_range(0, min(new_area_start, memblock.current_limit),
                                      new_alloc_size, PAGE_SIZE);
    if (!addr) {
        pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
               static_cast<long>(type->max), static_cast<long>(type->max * 2));
        return -1;
    }

    const phys_addr_t new_end = addr + new_size - 1;
    memblock_dbg("memblock: %s is doubled to %ld at [%pa-%pa]", type->name,
                 static_cast<long>(type->max * 2), &addr, &new_end);

    auto *new_array = static_cast<memblock_region *>(phys_to_virt(addr));
    memcpy(new_array, type->regions, old_size);
    memset(new_array + type->max, 0, old_size);
    memblock_region *old_array = type->regions;
    type->regions = new_array;
    type->max <<= 1;

    if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
        memblock_free(old_array, old_alloc_size);

    BUG_ON(memblock_reserve(addr, new_alloc_size));
    return 0;
}

static int memblock_add_range(memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
                              enum memblock_flags flags)
{
    const phys_addr_t obase = base;
    const phys_addr_t end = base + memblock_cap_size(base, &size);

    if (!size)
        return 0;

    if (type->regions[0].size == 0) {
        WARN_ON(type->cnt != 1 || type->total_size);
        type->regions[0] = {base, size, flags, nid};
        type->total_size = size;
        return 0;
    }

    // Each pass inserts the pieces of [base, end) not yet covered. When the
    // array may be too small the first pass only counts them.
    bool insert = type->cnt * 2 + 1 < type->max;
    for (;;) {
        base = obase;
        int nr_new = 0;
        unsigned long idx;
        for (idx = 0; idx < type->cnt; idx++) {
            const memblock_region *rgn = &type->regions[idx];
            const phys_addr_t rbase = rgn->base;
            const phys_addr_t rend = rbase + rgn->size;
            if (rbase >= end)
                break;
            if (rend <= base)
                continue;
            if (rbase > base) {
                WARN_ON(nid != rgn->nid);
                WARN_ON(flags != rgn->flags);
                nr_new++;
                if (insert)
                    memblock_insert_region(type, idx++, base, rbase - base, nid, flags);
            }
            base = min(rend, end);
        }
        if (base < end) {
            nr_new++;
            if (insert)
                memblock_insert_region(type, idx, base, end - base, nid, flags);
        }

        if (!nr_new)
            return 0;
        if (insert) {
            memblock_merge_regions(type);
            return 0;
        }
        while (type->cnt + static_cast<unsigned long>(nr_new) > type->max)
            if (memblock_double_array(type, obase, size) < 0)
                return -ENOMEM;
        insert = true;
    }
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, enum memblock_flags flags)
{
    const phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] nid=%d flags=%x %pS\n", __func__, &base, &end, nid,
                 static_cast<unsigned int>(flags), __builtin_return_address(0));
    return memblock_add_range(&memblock.memory, base, size, nid, flags);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
    const phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
    return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    const phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
    return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

// Split entries so that [base, base + size) is covered by whole entries
// [*start_rgn, *end_rgn).
static int memblock_isolate_range(memblock_type *type, phys_addr_t base, phys_addr_t size,
                                  int *start_rgn, int *end_rgn)
{
    const phys_addr_t end = base + memblock_cap_size(base, &size);
    *start_rgn = *end_rgn = 0;
    if (!size)
        return 0;

    while (type->cnt + 2 > type->max)
        if (memblock_double_array(type, base, size) < 0)
            return -ENOMEM;

    for (int idx = 0; idx < static_cast<int>(type->cnt); idx++) {
        memblock_region *rgn = &type->regions[idx];
        const phys_addr_t rbase = rgn->base;
        const phys_addr_t rend = rbase + rgn->size;
        if (rbase >= end)
            break;
        if (rend <= base)
            continue;
        if (rbase < base) {
            // Split off the part below base; the loop then looks at the
            // upper part at the next index.
            rgn->base = base;
            rgn->size -= base - rbase;
            type->total_size -= base - rbase;
            memblock_insert_region(type, idx, rbase, base - rbase, rgn->nid, rgn->flags);
        } else if (rend > end) {
            // Split off the part below end and look at it again.
            rgn->base = end;
            rgn->size -= end - rbase;
            type->total_size -= end - rbase;
            memblock_insert_region(type, idx--, rbase, end - rbase, rgn->nid, rgn->flags);
        } else {
            if (!*end_rgn)
                *start_rgn = idx;
            *end_rgn = idx + 1;
        }
    }
    return 0;
}

static int memblock_remove_range(memblock_type *type, phys_addr_t base, phys_addr_t size)
{
    int start_rgn, end_rgn;
    const int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (int i = end_rgn - 1; i >= start_rgn; i--)
        memblock_remove_region(type, static_cast<unsigned long>(i));
    return 0;
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
    const phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
    return memblock_remove_range(&memblock.memory, base, size);
}

int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
    const phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
    return memblock_remove_range(&memblock.reserved, base, size);
}

void memblock_free(void *ptr, size_t size)
{
    if (ptr)
        memblock_phys_free(virt_to_phys(ptr), size);
}

static int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, bool set,
                                enum memblock_flags flag)
{
    memblock_type *type = &memblock.memory;
    int start_rgn, end_rgn;
    const int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (int i = start_rgn; i < end_rgn; i++) {
        memblock_region *r = &type->regions[i];
        r->flags = static_cast<memblock_flags>(set ? (r->flags | flag) : (r->flags & ~flag));
    }
    memblock_merge_regions(type);
    return 0;
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, true, MEMBLOCK_HOTPLUG);
}

int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, false, MEMBLOCK_HOTPLUG);
}

int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
    if (!mirrored_kernelcore)
        return 0;
    system_has_some_mirror = true;
    return memblock_setclr_flag(base, size, true, MEMBLOCK_MIRROR);
}

int memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, true, MEMBLOCK_NOMAP);
}

int memblock_clear_nomap(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, false, MEMBLOCK_NOMAP);
}

int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_type *type, int nid)
{
    int start_rgn, end_rgn;
    const int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (int i = start_rgn; i < end_rgn; i++)
        type->regions[i].nid = nid;
    memblock_merge_regions(type);
    return 0;
}

void memblock_trim_memory(phys_addr_t align)
{
    memblock_type *type = &memblock.memory;
    for (unsigned long i = 0; i < type->cnt; i++) {
        memblock_region *r = &type->regions[i];
        if (!r->size)
            continue;
        const phys_addr_t orig_start = r->base;
        const phys_addr_t orig_end = r->base + r->size;
        const phys_addr_t start = ALIGN_UP(orig_start, align);
        const phys_addr_t end = ALIGN_DOWN(orig_end, align);
        if (start == orig_start && end == orig_end)
            continue;
        if (start < end) {
            // Keep total_size the sum of the sizes.
            type->total_size -= r->size - (end - start);
            r->base = start;
            r->size = end - start;
        } else {
            memblock_remove_region(type, i);
            i--;
        }
    }
}

void memblock_set_current_limit(phys_addr_t limit)
{
    memblock.current_limit = limit;
}

phys_addr_t memblock_get_current_limit()
{
    return memblock.current_limit;
}

void memblock_allow_resize()
{
    memblock_can_resize = 1;
}

// The address below which the first limit bytes of RAM lie; all-ones when
// RAM is not larger than the limit.
static phys_addr_t __find_max_addr(phys_addr_t limit)
{
    if (limit >= memblock.memory.total_size)
        return PHYS_ADDR_MAX;
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        const memblock_region *r = &memblock.memory.regions[i];
        if (limit <= r->size)
            return r->base + limit;
        limit -= r->size;
    }
    return PHYS_ADDR_MAX;
}

void memblock_enforce_memory_limit(phys_addr_t limit)
{
    if (!limit)
        return;
    const phys_addr_t max_addr = __find_max_addr(limit);
    if (max_addr == PHYS_ADDR_MAX)
        return;
    memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
    memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
    if (!size)
        return;
    if (!memblock.memory.total_size) {
        pr_warn("%s: No memory registered yet\n", __func__);
        return;
    }
    int start_rgn, end_rgn;
    if (memblock_isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn))
        return;

    // Not-mapped ranges are kept wherever they lie.
    for (int i = static_cast<int>(memblock.memory.cnt) - 1; i >= end_rgn; i--)
        if (!memblock_is_nomap(&memblock.memory.regions[i]))
            memblock_remove_region(&memblock.memory, static_cast<unsigned long>(i));
    for (int i = start_rgn - 1; i >= 0; i--)
        if (!memblock_is_nomap(&memblock.memory.regions[i]))
            memblock_remove_region(&memblock.memory, static_cast<unsigned long>(i));

    memblock_remove_range(&memblock.reserved, 0, base);
    memblock_remove_range(&memblock.reserved, base + size, PHYS_ADDR_MAX);
}

void memblock_mem_limit_remove_map(phys_addr_t limit)
{
    if (!limit)
        return;
    const phys_addr_t max_addr = __find_max_addr(limit);
    if (max_addr == PHYS_ADDR_MAX)
        return;
    memblock_cap_memory_range(0, max_addr);
}

// Which "memory" entries a walk leaves out.
static bool should_skip_region(const memblock_type *type, const memblock_region *m, int nid,
                               int flags)
{
    if (type != &memblock.memory)
        return false;
    if (numa_valid_node(nid) && nid != m->nid)
        return true;
    if (movable_node_enabled && memblock_is_hotpluggable(m) && !(flags & MEMBLOCK_HOTPLUG))
        return true;
    if ((flags & MEMBLOCK_MIRROR) && !memblock_is_mirror(m))
        return true;
    if (!(flags & MEMBLOCK_NOMAP) && memblock_is_nomap(m))
        return true;
    if (!(flags & MEMBLOCK_DRIVER_MANAGED) && memblock_is_driver_managed(m))
        return true;
    return false;
}

static int memblock_check_nid(int nid)
{
    if (WARN_ONCE(nid == MAX_NUMNODES,
                  "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
        return NUMA_NO_NODE;
    return nid;
}

// A cursor of -1 in the low half reads back as an exhausted walk.
static inline u64 memblock_cursor(unsigned long idx_a, unsigned long idx_b)
{
    return static_cast<u32>(idx_a) | (static_cast<u64>(idx_b) << 32);
}

void __next_mem_range(u64 *idx, int nid, enum memblock_flags flags, memblock_type *type_a,
                      memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                      int *out_nid)
{
    unsigned long idx_a = *idx & 0xffffffff;
    unsigned long idx_b = *idx >> 32;
    nid = memblock_check_nid(nid);

    for (; idx_a < type_a->cnt; idx_a++) {
        const memblock_region *m = &type_a->regions[idx_a];
        const phys_addr_t m_start = m->base;
        const phys_addr_t m_end = m->base + m->size;
        if (should_skip_region(type_a, m, nid, flags))
            continue;

        if (!type_b) {
            if (out_start)
                *out_start = m_start;
            if (out_end)
                *out_end = m_end;
            if (out_nid)
                *out_nid = m->nid;
            *idx = memblock_cursor(idx_a + 1, idx_b);
            return;
        }

        // The gaps between type_b's entries, in order: gap i lies between
        // entry i-1 and entry i.
        for (; idx_b < type_b->cnt + 1; idx_b++) {
            const memblock_region *r = &type_b->regions[idx_b];
            const phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
            const phys_addr_t r_end = idx_b < type_b->cnt ? r->base : PHYS_ADDR_MAX;
            if (r_start >= m_end)
                break;
            if (m_start < r_end) {
                if (out_start)
                    *out_start = max(m_start, r_start);
                if (out_end)
                    *out_end = min(m_end, r_end);
                if (out_nid)
                    *out_nid = m->nid;
                if (m_end <= r_end)
                    idx_a++;
                else
                    idx_b++;
                *idx = memblock_cursor(idx_a, idx_b);
                return;
            }
        }
    }
    *idx = ULLONG_MAX;
}

void __next_mem_range_rev(u64 *idx, int nid, enum memblock_flags flags, memblock_type *type_a,
                          memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                          int *out_nid)
{
    long idx_a = static_cast<int>(*idx & 0xffffffff);
    long idx_b = static_cast<int>(*idx >> 32);
    nid = memblock_check_nid(nid);

    if (*idx == ULLONG_MAX) {
        idx_a = static_cast<long>(type_a->cnt) - 1;
        idx_b = type_b ? static_cast<long>(type_b->cnt) : 0;
    }

    for (; idx_a >= 0; idx_a--) {
        const memblock_region *m = &type_a->regions[idx_a];
        const phys_addr_t m_start = m->base;
        const phys_addr_t m_end = m->base + m->size;
        if (should_skip_region(type_a, m, nid, flags))
            continue;

        if (!type_b) {
            if (out_start)
                *out_start = m_start;
            if (out_end)
                *out_end = m_end;
            if (out_nid)
                *out_nid = m->nid;
            *idx = memblock_cursor(static_cast<unsigned long>(idx_a - 1),
                                   static_cast<unsigned long>(idx_b));
            return;
        }

        for (; idx_b >= 0; idx_b--) {
            const memblock_region *r = &type_b->regions[idx_b];
            const phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
            const phys_addr_t r_end =
                idx_b < static_cast<long>(type_b->cnt) ? r->base : PHYS_ADDR_MAX;
            if (r_end <= m_start)
                break;
            if (m_end > r_start) {
                if (out_start)
                    *out_start = max(m_start, r_start);
                if (out_end)
                    *out_end = min(m_end, r_end);
                if (out_nid)
                    *out_nid = m->nid;
                if (m_start >= r_start)
                    idx_a--;
                else
                    idx_b--;
                *idx = memblock_cursor(static_cast<unsigned long>(idx_a),
                                       static_cast<unsigned long>(idx_b));
                return;
            }
        }
    }
    *idx = ULLONG_MAX;
}

void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
                          unsigned long *out_end_pfn, int *out_nid)
{
    memblock_type *type = &memblock.memory;
    const memblock_region *r = nullptr;
    while (++*idx < static_cast<int>(type->cnt)) {
        r = &type->regions[*idx];
        if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size))
            continue;
        if (nid == MAX_NUMNODES || nid == r->nid)
            break;
    }
    if (*idx >= static_cast<int>(type->cnt)) {
        *idx = -1;
        return;
    }
    if (out_start_pfn)
        *out_start_pfn = PFN_UP(r->base);
    if (out_end_pfn)
        *out_end_pfn = PFN_DOWN(r->base + r->size);
    if (out_nid)
        *out_nid = r->nid;
}

static phys_addr_t __memblock_find_range_bottom_up(phys_addr_t start, phys_addr_t end,
                                                   phys_addr_t size, phys_addr_t align, int nid,
                                                   enum memblock_flags flags)
{
    u64 i;
    phys_addr_t this_start, this_end;
    for_each_free_mem_range(i, nid, flags, &this_start, &this_end, nullptr) {
        this_start = min(max(this_start, start), end);
        this_end = min(max(this_end, start), end);
        const phys_addr_t cand = ALIGN_UP(this_start, align);
        if (cand < this_end && this_end - cand >= size)
            return cand;
    }
    return 0;
}

static phys_addr_t __memblock_find_range_top_down(phys_addr_t start, phys_addr_t end,
                                                  phys_addr_t size, phys_addr_t align, int nid,
                                                  enum memblock_flags flags)
{
    u64 i;
    phys_addr_t this_start, this_end;
    for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, nullptr) {
        this_start = min(max(this_start, start), end);
        this_end = min(max(this_end, start), end);
        if (this_end < size)
            continue;
        const phys_addr_t cand = ALIGN_DOWN(this_end - size, align);
        if (cand >= this_start)
            return cand;
    }
    return 0;
}

static phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align,
                                               phys_addr_t start, phys_addr_t end, int nid,
                                               enum memblock_flags flags)
{
    if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_NOLEAKTRACE)
        end = memblock.current_limit;
    // Page 0 is never handed out: 0 means failure.
    start = max(start, static_cast<phys_addr_t>(PAGE_SIZE));
    end = max(start, end);
    if (memblock_bottom_up())
        return __memblock_find_range_bottom_up(start, end, size, align, nid, flags);
    return __memblock_find_range_top_down(start, end, size, align, nid, flags);
}

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                     phys_addr_t end, int nid, bool exact_nid)
{
    enum memblock_flags flags = choose_memblock_flags();
    nid = memblock_check_nid(nid);
    if (!align) {
        dump_stack();
        align = SMP_CACHE_BYTES;
    }

    for (;;) {
        phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid, flags);
        if (found && !memblock_reserve(found, size))
            return found;
        if (numa_valid_node(nid) && !exact_nid) {
            found = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
            if (found && !memblock_reserve(found, size))
                return found;
        }
        if (!(flags & MEMBLOCK_MIRROR))
            return 0;
        flags = static_cast<memblock_flags>(flags & ~MEMBLOCK_MIRROR);
        pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
    }
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                      phys_addr_t end)
{
    memblock_dbg("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", __func__, size,
                 align, &start, &end, __builtin_return_address(0));
    return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, false);
}

static void *memblock_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                     phys_addr_t max_addr, int nid, bool exact_nid)
{
    if (max_addr > memblock.current_limit)
        max_addr = memblock.current_limit;
    phys_addr_t alloc = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, exact_nid);
    // Retry without the lower bound: the hint was a preference only.
    if (!alloc && min_addr)
        alloc = memblock_alloc_range_nid(size, align, 0, max_addr, nid, exact_nid);
    return alloc ? phys_to_virt(alloc) : nullptr;
}

void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__,
                 size, align, nid, &min_addr, &max_addr, __builtin_return_address(0));
    return memblock_alloc_internal(size, align, min_addr, max_addr, nid, true);
}

void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__,
                 size, align, nid, &min_addr, &max_addr, __builtin_return_address(0));
    return memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                             phys_addr_t max_addr, int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__,
                 size, align, nid, &min_addr, &max_addr, __builtin_return_address(0));
    void *ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
    if (ptr)
        memset(ptr, 0, size);
    return ptr;
}

phys_addr_t memblock_phys_mem_size()
{
    return memblock.memory.total_size;
}

phys_addr_t memblock_reserved_size()
{
    return memblock.reserved.total_size;
}

phys_addr_t memblock_start_of_DRAM()
{
    return memblock.memory.regions[0].base;
}

phys_addr_t memblock_end_of_DRAM()
{
    const memblock_region *r = &memblock.memory.regions[memblock.memory.cnt - 1];
    return r->base + r->size;
}

static int memblock_search(const memblock_type *type, phys_addr_t addr)
{
    unsigned long left = 0, right = type->cnt;
    while (left < right) {
        const unsigned long mid = (left + right) / 2;
        const memblock_region *r = &type->regions[mid];
        if (addr < r->base)
            right = mid;
        else if (addr >= r->base + r->size)
            left = mid + 1;
        else
            return static_cast<int>(mid);
    }
    return -1;
}

bool memblock_is_reserved(phys_addr_t addr)
{
    return memblock_search(&memblock.reserved, addr) != -1;
}

bool memblock_is_memory(phys_addr_t addr)
{
    return memblock_search(&memblock.memory, addr) != -1;
}

bool memblock_is_map_memory(phys_addr_t addr)
{
    const int i = memblock_search(&memblock.memory, addr);
    return i != -1 && !memblock_is_nomap(&memblock.memory.regions[i]);
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
    const int mid = memblock_search(&memblock.memory, PFN_PHYS(pfn));
    if (mid == -1)
        return -1;
    const memblock_region *r = &memblock.memory.regions[mid];
    *start_pfn = PFN_DOWN(r->base);
    *end_pfn = PFN_DOWN(r->base + r->size);
    return r->nid;
}

bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
    const int idx = memblock_search(&memblock.memory, base);
    const phys_addr_t end = base + memblock_cap_size(base, &size);
    if (idx == -1)
        return false;
    const memblock_region *r = &memblock.memory.regions[idx];
    return r->base <= base && r->base + r->size >= end;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
    for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
        const memblock_region *r = &memblock.reserved.regions[i];
        if (memblock_addrs_overlap(base, size, r->base, r->size))
            return true;
    }
    return false;
}

static void memblock_dump(const memblock_type *type)
{
    pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
    for (unsigned long idx = 0; idx < type->cnt; idx++) {
        const memblock_region *rgn = &type->regions[idx];
        const phys_addr_t base = rgn->base;
        const phys_addr_t size = rgn->size;
        const phys_addr_t end = base + size - 1;
        char nid_buf[32] = "";
        if (rgn->nid != MAX_NUMNODES)
            snprintf(nid_buf, sizeof(nid_buf), " on node %d", rgn->nid);
        pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", type->name,
                static_cast<unsigned int>(idx), &base, &end, &size, nid_buf,
                static_cast<unsigned int>(rgn->flags));
    }
}

void memblock_dump_all()
{
    pr_info("MEMBLOCK configuration:\n");
    pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total_size,
            &memblock.reserved.total_size);
    memblock_dump(&memblock.memory);
    memblock_dump(&memblock.reserved);
}

int early_memblock(char *p)
{
    if (p && strstr(p, "debug"))
        memblock_debug = 1;
    return 0;
}
early_param("memblock", early_memblock);

#ifdef KOVRA_HOST
void memblock_host_reset()
{
    memset(memblock_memory_init_regions, 0, sizeof(memblock_memory_init_regions));
    memset(memblock_reserved_init_regions, 0, sizeof(memblock_reserved_init_regions));
    memblock_memory_init_regions[0].nid = MAX_NUMNODES;
    memblock_reserved_init_regions[0].nid = MAX_NUMNODES;
    memblock.bottom_up = false;
    memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
    memblock.memory = {1, INIT_MEMBLOCK_MEMORY_REGIONS, 0, memblock_memory_init_regions, "memory"};
    memblock.reserved = {1, INIT_MEMBLOCK_RESERVED_REGIONS, 0, memblock_reserved_init_regions,
                         "reserved"};
    memblock_can_resize = 0;
    system_has_some_mirror = false;
    memblock_debug = 0;
    movable_node_enabled = false;
}
#endif
