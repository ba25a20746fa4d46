// The boot memory block allocator: sorted lists of the physical ranges that
// exist ("memory") and that are in use ("reserved").
#pragma once

#include <kovra/mmzone.h>
#include <kovra/types.h>

enum memblock_flags : u32 {
    MEMBLOCK_NONE = 0x0,
    MEMBLOCK_HOTPLUG = 0x1,
    MEMBLOCK_MIRROR = 0x2,
    MEMBLOCK_NOMAP = 0x4,
    MEMBLOCK_DRIVER_MANAGED = 0x8,
};

struct memblock_region {
    phys_addr_t base;
    phys_addr_t size;
    enum memblock_flags flags;
    int nid;
};

struct memblock_type {
    unsigned long cnt;
    unsigned long max;
    phys_addr_t total_size;
    struct memblock_region *regions;
    const char *name;
};

struct memblock {
    bool bottom_up;
    phys_addr_t current_limit;
    struct memblock_type memory;
    struct memblock_type reserved;
};

extern struct memblock memblock;
extern int memblock_debug;

#define INIT_MEMBLOCK_REGIONS 128
#define INIT_MEMBLOCK_MEMORY_REGIONS 1024
#define MEMBLOCK_POSSIBLE_CPUS 256
#define INIT_MEMBLOCK_RESERVED_REGIONS (INIT_MEMBLOCK_REGIONS + MEMBLOCK_POSSIBLE_CPUS + 1)

#define MEMBLOCK_ALLOC_ANYWHERE (~(phys_addr_t)0)
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define MEMBLOCK_ALLOC_NOLEAKTRACE 1
#define PHYS_ADDR_MAX (~(phys_addr_t)0)
#define SMP_CACHE_BYTES 64

// Range editing.
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, enum memblock_flags flags);
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_phys_free(phys_addr_t base, phys_addr_t size);
void memblock_free(void *ptr, size_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid);
void memblock_trim_memory(phys_addr_t align);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit();
void memblock_allow_resize();
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
void memblock_mem_limit_remove_map(phys_addr_t limit);
static inline void memblock_set_bottom_up(bool enable) { memblock.bottom_up = enable; }
static inline bool memblock_bottom_up() { return memblock.bottom_up; }

// Allocation.
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                     phys_addr_t end, int nid, bool exact_nid);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                      phys_addr_t end);
phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                             phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid);
void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                   phys_addr_t align);
static inline void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_alloc_try_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}
static inline void *memblock_alloc_node(phys_addr_t size, phys_addr_t align, int nid)
{
    return memblock_alloc_try_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}
static inline phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
}

// Iteration. A cursor starts at 0 (forward) or all-ones (backward); all-ones
// on return ends the walk.
void __next_mem_range(u64 *idx, int nid, enum memblock_flags flags, struct memblock_type *type_a,
                      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                      int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, enum memblock_flags flags,
                          struct memblock_type *type_a, struct memblock_type *type_b,
                          phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
                          unsigned long *out_end_pfn, int *out_nid);

#define for_each_mem_range_type(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)          \
    for (i = 0, __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid);       \
         i != (u64)ULLONG_MAX;                                                                 \
         __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))
#define for_each_mem_range_type_rev(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)      \
    for (i = (u64)ULLONG_MAX,                                                                  \
        __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid);           \
         i != (u64)ULLONG_MAX;                                                                 \
         __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))
// Free memory: "memory" minus "reserved".
#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid)                          \
    for_each_mem_range_type(i, &memblock.memory, &memblock.reserved, nid, flags, p_start,     \
                            p_end, p_nid)
#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end, p_nid)                  \
    for_each_mem_range_type_rev(i, &memblock.memory, &memblock.reserved, nid, flags, p_start, \
                                p_end, p_nid)
#define for_each_mem_range(i, p_start, p_end)                                                  \
    for_each_mem_range_type(i, &memblock.memory, nullptr, NUMA_NO_NODE, MEMBLOCK_HOTPLUG,     \
                            p_start, p_end, nullptr)
#define for_each_reserved_mem_range(i, p_start, p_end)                                         \
    for_each_mem_range_type(i, &memblock.reserved, nullptr, NUMA_NO_NODE, MEMBLOCK_NONE,      \
                            p_start, p_end, nullptr)
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                                  \
    for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0;                 \
         __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))
#define for_each_mem_region(region)                                                            \
    for (region = memblock.memory.regions;                                                     \
         region < (memblock.memory.regions + memblock.memory.cnt); region++)
#define for_each_reserved_mem_region(region)                                                   \
    for (region = memblock.reserved.regions;                                                   \
         region < (memblock.reserved.regions + memblock.reserved.cnt); region++)

// Queries.
phys_addr_t memblock_phys_mem_size();
phys_addr_t memblock_reserved_size();
phys_addr_t memblock_start_of_DRAM();
phys_addr_t memblock_end_of_DRAM();
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
void memblock_dump_all();

static inline bool memblock_is_hotpluggable(const struct memblock_region *m)
{
    return m->flags & MEMBLOCK_HOTPLUG;
}
static inline bool memblock_is_mirror(const struct memblock_region *m)
{
    return m->flags & MEMBLOCK_MIRROR;
}
static inline bool memblock_is_nomap(const struct memblock_region *m)
{
    return m->flags & MEMBLOCK_NOMAP;
}
static inline bool memblock_is_driver_managed(const struct memblock_region *m)
{
    return m->flags & MEMBLOCK_DRIVER_MANAGED;
}
static inline unsigned long memblock_region_memory_base_pfn(const struct memblock_region *r)
{
    return (r->base + 4095) >> 12;
}
static inline unsigned long memblock_region_memory_end_pfn(const struct memblock_region *r)
{
    return (r->base + r->size) >> 12;
}

// Boot-memory release to the buddy allocator.
void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order);
void memblock_free_late(phys_addr_t base, phys_addr_t size);
void reset_all_zones_managed_pages();
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end);

// Settings owned elsewhere that the walks and allocations read.
extern bool movable_node_enabled;
extern bool mirrored_kernelcore;

// The "memblock" early boot parameter.
int early_memblock(char *p);

#ifdef KOVRA_HOST
// Host tests: return the allocator to its image-load state.
void memblock_host_reset();
#endif
