// Memory hot-plug policy: the checks on ranges, the online types and the
// zone a block joins.

#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/memblock.h>
#include <kovra/memory_hotplug.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <kovra/string.h>

int memhp_default_online_type = MMOP_OFFLINE;
bool memmap_on_memory;
int online_policy = ONLINE_POLICY_CONTIG_ZONES;
unsigned int auto_movable_ratio = 301;
bool auto_movable_numa_aware = true;

namespace {

constexpr const char *online_type_to_str[] = {"offline", "online", "online_kernel",
                                              "online_movable"};
constexpr u64 max_pluggable = (1ULL << MAX_PHYSMEM_BITS) - 1;

int setup_memhp_default_state(char *str)
{
    const int online_type = mhp_online_type_from_str(str);
    if (online_type >= 0)
        memhp_default_online_type = online_type;
    return 1;
}

int cmdline_parse_movable_node(char *)
{
    movable_node_enabled = true;
    return 0;
}

} // namespace

__setup("memhp_default_state=", setup_memhp_default_state);
early_param("movable_node", cmdline_parse_movable_node);

int mhp_online_type_from_str(const char *str)
{
    for (int i = 0; i < static_cast<int>(ARRAY_SIZE(online_type_to_str)); i++)
        if (sysfs_streq(str, online_type_to_str[i]))
            return i;
    return -EINVAL;
}

int check_hotplug_memory_range(u64 start, u64 size)
{
    const unsigned long block_sz = memory_block_size_bytes();
    if (!size || (start & (block_sz - 1)) || (size & (block_sz - 1))) {
        pr_err("Block size [%#lx] unaligned hotplug range: start %#llx, size %#llx", block_sz,
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(size));
        return -EINVAL;
    }
    return 0;
}

struct range mhp_get_pluggable_range(bool need_mapping)
{
    struct range r = {0, max_pluggable};
    if (need_mapping) {
        r = arch_get_mappable_range();
        if (r.start > max_pluggable)
            return {0, 0};
        if (r.end > max_pluggable)
            r.end = max_pluggable;
    }
    return r;
}

bool mhp_range_allowed(u64 start, u64 size, bool need_mapping)
{
    const struct range r = mhp_get_pluggable_range(need_mapping);
    const u64 end = start + size;
    if (start < end && start >= r.start && end - 1 <= r.end)
        return true;
    pr_warn("Hotplug memory [%#llx-%#llx] exceeds maximum addressable range [%#llx-%#llx]\n",
            static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
            static_cast<unsigned long long>(r.start), static_cast<unsigned long long>(r.end));
    return false;
}

bool mhp_supports_memmap_on_memory(unsigned long size)
{
    const unsigned long vmemmap_size = (size >> PAGE_SHIFT) * sizeof(struct page);
    const unsigned long remaining = size - vmemmap_size;
    constexpr unsigned long pmd_size = 2UL << 20;
    return memmap_on_memory && size == memory_block_size_bytes() &&
           !(vmemmap_size & (pmd_size - 1)) &&
           !(remaining & ((pageblock_nr_pages << PAGE_SHIFT) - 1));
}

// ---- Zone choice ----

namespace {

bool zone_intersects(const struct zone *z, unsigned long start_pfn, unsigned long nr_pages)
{
    if (!z->spanned_pages)
        return false;
    return start_pfn < zone_end_pfn(z) && start_pfn + nr_pages > z->zone_start_pfn;
}

struct zone *default_kernel_zone_for_pfn(int nid, unsigned long start_pfn, unsigned long nr_pages)
{
    pg_data_t *pgdat = NODE_DATA(nid);
    for (int zid = ZONE_DMA; zid < ZONE_NORMAL; zid++)
        if (zone_intersects(&pgdat->node_zones[zid], start_pfn, nr_pages))
            return &pgdat->node_zones[zid];
    return &pgdat->node_zones[ZONE_NORMAL];
}

// Whether nr_pages more movable pages keep the movable-to-kernel ratio, on
// one node or (NUMA_NO_NODE) on all of them. Memory groups do not exist
// here, so no group accounting applies.
bool auto_movable_can_online_movable(int nid, unsigned long nr_pages)
{
    u64 kernel_early_pages = 0, movable_pages = 0;
    for (int n = 0; n < MAX_NUMNODES; n++) {
        if (!node_online(n) || (nid != NUMA_NO_NODE && n != nid))
            continue;
        for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
            const struct zone *z = &NODE_DATA(n)->node_zones[zid];
            if (!populated_zone(z))
                continue;
            if (zid == ZONE_MOVABLE) {
                movable_pages += z->present_pages;
            } else {
                kernel_early_pages += z->present_early_pages - z->cma_pages;
                movable_pages += z->cma_pages;
            }
        }
    }
    if (!kernel_early_pages)
        return false;
    return movable_pages + nr_pages <= u64{auto_movable_ratio} * kernel_early_pages / 100;
}

struct zone *auto_movable_zone_for_pfn(int nid, unsigned long pfn, unsigned long nr_pages)
{
    if (auto_movable_ratio && auto_movable_can_online_movable(NUMA_NO_NODE, nr_pages) &&
        (!auto_movable_numa_aware || auto_movable_can_online_movable(nid, nr_pages)))
        return &NODE_DATA(nid)->node_zones[ZONE_MOVABLE];
    return default_kernel_zone_for_pfn(nid, pfn, nr_pages);
}

} // namespace

struct zone *zone_for_pfn_range(int online_type, int nid, unsigned long start_pfn,
                                unsigned long nr_pages)
{
    if (online_type == MMOP_ONLINE_KERNEL)
        return default_kernel_zone_for_pfn(nid, start_pfn, nr_pages);
    struct zone *movable = &NODE_DATA(nid)->node_zones[ZONE_MOVABLE];
    if (online_type == MMOP_ONLINE_MOVABLE)
        return movable;
    if (online_policy == ONLINE_POLICY_AUTO_MOVABLE)
        return auto_movable_zone_for_pfn(nid, start_pfn, nr_pages);

    struct zone *kernel = default_kernel_zone_for_pfn(nid, start_pfn, nr_pages);
    const bool in_kernel = zone_intersects(kernel, start_pfn, nr_pages);
    const bool in_movable = zone_intersects(movable, start_pfn, nr_pages);
    if (in_kernel != in_movable)
        return in_kernel ? kernel : movable;
    return movable_node_enabled ? movable : kernel;
}

// ---- Offline sections ----

#ifdef KOVRA_HOST
// The host tests have no section records: a bitmap stands in for their
// online flags, 4 TiB worth.
namespace {

constexpr unsigned long tracked_sections = 32768;
unsigned long offline_sections[tracked_sections / 64];

} // namespace

void mark_sections(unsigned long pfn, unsigned long nr, bool offline)
{
    for (unsigned long s = pfn / PAGES_PER_SECTION; s < (pfn + nr) / PAGES_PER_SECTION; s++) {
        if (s >= tracked_sections)
            break;
        if (offline)
            offline_sections[s / 64] |= 1UL << (s % 64);
        else
            offline_sections[s / 64] &= ~(1UL << (s % 64));
    }
}

bool pfn_section_offline(unsigned long pfn)
{
    const unsigned long s = pfn / PAGES_PER_SECTION;
    return s < tracked_sections && (offline_sections[s / 64] >> (s % 64)) & 1;
}
#else
void mark_sections(unsigned long pfn, unsigned long nr, bool offline)
{
    if (offline)
        offline_mem_sections(pfn, pfn + nr);
    else
        online_mem_sections(pfn, pfn + nr);
}

bool pfn_section_offline(unsigned long pfn)
{
    return !online_section(__pfn_to_section(pfn));
}
#endif
