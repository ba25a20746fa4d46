// Memory hot-add and hot-remove: registering a range as system RAM, its
// entry in the boot memory map, the linear mapping and the sections of its
// page descriptors, and tearing all of it down again once every block of
// the range is offline.
//
// One memory block is one section. There are no memory block devices here,
// so a block's state is its section's online flag, and onlining a block
// after an add goes straight to online_pages.

#include <kovra/bug.h>
#include <kovra/device.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/ioport.h>
#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/memory.h>
#include <kovra/memory_hotplug.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/topology.h>

u64 max_mem_size = U64_MAX;

namespace {

constexpr const char system_ram_name[] = "System RAM";

// Bit flags of __request_region: the tree gives the memory type and busy.
resource *register_memory_resource(u64 start, u64 size, const char *resource_name)
{
    u64 flags = RES_SYSRAM;
    if (strcmp(resource_name, system_ram_name))
        flags |= RES_SYSRAM_DRIVER_MANAGED;
    if (!mhp_range_allowed(start, size, true))
        return ERR_PTR<resource>(-E2BIG);
    if (start + size > max_mem_size && system_state < SYSTEM_RUNNING)
        return ERR_PTR<resource>(-E2BIG);
    resource *res = __request_region(&iomem_resource, start, size, resource_name, static_cast<int>(flags));
    if (!res) {
        pr_debug("Unable to reserve System RAM region: %016llx->%016llx\n",
                 static_cast<unsigned long long>(start), static_cast<unsigned long long>(start + size));
        return ERR_PTR<resource>(-EEXIST);
    }
    return res;
}

void release_memory_resource(resource *res)
{
    if (res)
        __release_region(&iomem_resource, res->start, resource_size(res));
}

void reset_node_managed_pages(pg_data_t *pgdat)
{
    for (struct zone &z : pgdat->node_zones)
        atomic_long_set(&z.managed_pages, 0);
}

// 0 when the node is (or is set) online, 1 for a new node left offline.
int __try_online_node(int nid, bool set_online)
{
    if (node_online(nid))
        return 0;
    pg_data_t *pgdat = NODE_DATA(nid);
    if (!pgdat) {
        pr_err("Cannot online node %d due to NULL pgdat\n", nid);
        return -ENOMEM;
    }
    reset_node_managed_pages(pgdat);
    if (!set_online)
        return 1;
    node_set_online(nid);
    return 0;
}

bool check_pfn_span(unsigned long pfn, unsigned long nr_pages)
{
    return !IS_ALIGNED(pfn, PAGES_PER_SUBSECTION) || !IS_ALIGNED(nr_pages, PAGES_PER_SUBSECTION);
}

unsigned long section_step(unsigned long pfn, unsigned long end_pfn)
{
    return min(end_pfn - pfn, ALIGN_UP(pfn + 1, PAGES_PER_SECTION) - pfn);
}

int try_remove_memory(u64 start, u64 size)
{
    BUG_ON(check_hotplug_memory_range(start, size));
    const u64 block = memory_block_size_bytes();
    int nid = NUMA_NO_NODE;
    // Nothing changes unless every block is offline.
    for (u64 addr = start; addr < start + size; addr += block) {
        const unsigned long pfn = PHYS_PFN(addr);
        nid = early_pfn_to_nid(pfn);
        if (online_section(__pfn_to_section(pfn))) {
            const phys_addr_t first = addr, last = addr + block - 1;
            pr_warn("removing memory fails, because memory [%pa-%pa] is onlined\n", &first, &last);
            return -EBUSY;
        }
    }
    mem_hotplug_begin();
    arch_remove_memory(start, size, nullptr);
    memblock_phys_free(start, size);
    memblock_remove(start, size);
    __release_region(&iomem_resource, start, size);
    if (nid != NUMA_NO_NODE)
        try_offline_node(nid);
    mem_hotplug_done();
    return 0;
}

int add_memory_with_name(int nid, u64 start, u64 size, const char *name, unsigned int mhp_flags)
{
    resource *res = register_memory_resource(start, size, name);
    if (IS_ERR(res))
        return static_cast<int>(PTR_ERR(res));
    const int ret = add_memory_resource(nid, res, mhp_flags);
    if (ret < 0)
        release_memory_resource(res);
    return ret;
}

} // namespace

int try_online_node(int nid)
{
    mem_hotplug_begin();
    const int ret = __try_online_node(nid, true);
    mem_hotplug_done();
    return ret;
}

void try_offline_node(int nid)
{
    pg_data_t *pgdat = NODE_DATA(nid);
    if (!pgdat || pgdat->node_spanned_pages)
        return;
    unsigned int cpu;
    for_each_present_cpu(cpu)
        if (cpu_to_node(cpu) == nid)
            return;
    node_clear_state(nid, N_ONLINE);
}

int memory_block_online(unsigned long start_pfn, int online_type, int nid)
{
    const struct mem_section *ms = __pfn_to_section(start_pfn);
    if (!valid_section(ms))
        return -EINVAL;
    if (online_section(ms))
        return 1;
    struct zone *zone = zone_for_pfn_range(online_type, nid, start_pfn, PAGES_PER_SECTION);
    mem_hotplug_begin();
    const int ret = online_pages(start_pfn, PAGES_PER_SECTION, zone);
    mem_hotplug_done();
    return ret;
}

int memory_block_offline(unsigned long start_pfn)
{
    const struct mem_section *ms = __pfn_to_section(start_pfn);
    if (!valid_section(ms))
        return -EINVAL;
    if (!online_section(ms))
        return 1;
    mem_hotplug_begin();
    const int ret = offline_pages(start_pfn, PAGES_PER_SECTION, page_zone(pfn_to_page(start_pfn)));
    mem_hotplug_done();
    return ret;
}

int __add_pages(int nid, unsigned long pfn, unsigned long nr_pages, struct mhp_params *params)
{
    const unsigned long start_pfn = pfn, end_pfn = pfn + nr_pages;
    struct vmem_altmap *altmap = params->altmap;
    int err = 0;

    if (WARN_ON_ONCE(!params->pgprot))
        return -EINVAL;
    if (altmap) {
        if (altmap->base_pfn != pfn) {
            pr_warn_once("memory add fail, invalid altmap\n");
            return -EINVAL;
        }
        altmap->alloc = 0;
    }
    if (check_pfn_span(pfn, nr_pages)) {
        WARN(1, "Misaligned %s start: %#lx end: #%lx\n", "__add_pages", pfn, pfn + nr_pages - 1);
        return -EINVAL;
    }
    for (unsigned long cur; pfn < end_pfn; pfn += cur) {
        cur = section_step(pfn, end_pfn);
        err = sparse_add_section(nid, pfn, cur, altmap, params->pgmap);
        if (err)
            break;
    }
    // Sections added before the failure would otherwise stay valid with
    // nothing mapped behind them.
    if (err && pfn > start_pfn)
        __remove_pages(start_pfn, pfn - start_pfn, altmap);
    return err;
}

void __remove_pages(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap)
{
    const unsigned long end_pfn = pfn + nr_pages;
    if (check_pfn_span(pfn, nr_pages)) {
        WARN(1, "Misaligned %s start: %#lx end: #%lx\n", "__remove_pages", pfn, pfn + nr_pages - 1);
        return;
    }
    for (unsigned long cur; pfn < end_pfn; pfn += cur) {
        cur = section_step(pfn, end_pfn);
        struct mem_section *ms = __pfn_to_section(pfn);
        if (WARN_ON_ONCE(!valid_section(ms)))
            continue;
        sparse_remove_section(ms, pfn, cur, 0, altmap);
    }
}

int add_memory_resource(int nid, struct resource *res, unsigned int mhp_flags)
{
    struct mhp_params params = {nullptr, PROT_NORMAL, nullptr};
    const u64 start = res->start, size = resource_size(res);

    int ret = check_hotplug_memory_range(start, size);
    if (ret)
        return ret;
    // Memory groups do not exist in this system.
    if (mhp_flags & HOTADD_NID_IS_GROUP)
        return -EINVAL;
    if (nid < 0 || nid >= MAX_NUMNODES || !node_state(nid, N_POSSIBLE)) {
        WARN(1, "node %d was absent from the node_possible_map\n", nid);
        return -EINVAL;
    }

    mem_hotplug_begin();
    const auto mb_flags = (res->flags & RES_SYSRAM_DRIVER_MANAGED) ? MEMBLOCK_DRIVER_MANAGED : MEMBLOCK_NONE;
    ret = memblock_add_node(start, size, nid, mb_flags);
    if (ret) {
        mem_hotplug_done();
        return ret;
    }
    ret = __try_online_node(nid, false);
    if (ret < 0)
        goto error;
    {
        const bool new_node = ret == 1;
        // Descriptors on the range itself would need the block devices to
        // keep them out of onlining: not offered.
        if (mhp_flags & HOTADD_MEMMAP_ON_MEMORY) {
            ret = -EINVAL;
            goto error;
        }
        ret = arch_add_memory(nid, start, size, &params);
        if (ret < 0)
            goto error;
        if (new_node)
            node_set_online(nid);
    }
    mem_hotplug_done();

    if (memhp_default_online_type != MMOP_OFFLINE)
        for (u64 addr = start; addr < start + size; addr += memory_block_size_bytes())
            memory_block_online(PHYS_PFN(addr), memhp_default_online_type, nid);
    return 0;

error:
    memblock_remove(start, size);
    mem_hotplug_done();
    return ret;
}

int __add_memory(int nid, u64 start, u64 size, unsigned int mhp_flags)
{
    return add_memory_with_name(nid, start, size, system_ram_name, mhp_flags);
}

int add_memory(int nid, u64 start, u64 size, unsigned int mhp_flags)
{
    lock_device_hotplug();
    const int rc = __add_memory(nid, start, size, mhp_flags);
    unlock_device_hotplug();
    return rc;
}

int add_memory_driver_managed(int nid, u64 start, u64 size, const char *resource_name,
                              unsigned int mhp_flags)
{
    constexpr const char prefix[] = "System RAM (";
    if (!resource_name || strncmp(resource_name, prefix, sizeof(prefix) - 1) ||
        resource_name[strlen(resource_name) - 1] != ')')
        return -EINVAL;
    lock_device_hotplug();
    const int rc = add_memory_with_name(nid, start, size, resource_name, mhp_flags);
    unlock_device_hotplug();
    return rc;
}

int remove_memory(u64 start, u64 size)
{
    lock_device_hotplug();
    const int rc = try_remove_memory(start, size);
    unlock_device_hotplug();
    return rc;
}

void __remove_memory(u64 start, u64 size)
{
    WARN_ON(try_remove_memory(start, size));
}

int offline_and_remove_memory(u64 start, u64 size)
{
    const u64 mb_size = memory_block_size_bytes();
    if (!IS_ALIGNED(start, mb_size) || !IS_ALIGNED(size, mb_size) || !size)
        return -EINVAL;
    const unsigned long nr_blocks = size / mb_size;
    auto *online_types = static_cast<u8 *>(kzalloc(nr_blocks, GFP_KERNEL));
    if (!online_types)
        return -ENOMEM;

    lock_device_hotplug();
    int rc = 0;
    for (unsigned long i = 0; i < nr_blocks; i++) {
        const unsigned long pfn = PHYS_PFN(start) + i * PAGES_PER_SECTION;
        const bool movable = online_section(__pfn_to_section(pfn)) &&
                             zone_idx(page_zone(pfn_to_page(pfn))) == ZONE_MOVABLE;
        const int r = memory_block_offline(pfn);
        if (r == 0)
            online_types[i] = static_cast<u8>(movable ? MMOP_ONLINE_MOVABLE : MMOP_ONLINE_KERNEL);
        if (r < 0) {
            rc = r;
            break;
        }
    }
    if (!rc) {
        rc = try_remove_memory(start, size);
        if (rc)
            pr_err("%s: Failed to remove memory: %d", "offline_and_remove_memory", rc);
    }
    if (rc) {
        for (unsigned long i = 0; i < nr_blocks; i++) {
            if (online_types[i] == MMOP_OFFLINE)
                continue;
            const unsigned long pfn = PHYS_PFN(start) + i * PAGES_PER_SECTION;
            const int r = memory_block_online(pfn, online_types[i], page_to_nid(pfn_to_page(pfn)));
            if (r < 0)
                pr_warn("%s: Failed to re-online memory: %d", "try_reonline_memory_block", r);
        }
    }
    unlock_device_hotplug();
    kfree(online_types);
    return rc;
}

// The firmware tells nothing about the node of memory added later.
int memory_add_physaddr_to_nid(u64 start)
{
    printk_once(KERN_INFO "Unknown online node for memory at 0x%llx, assuming node 0\n",
                 static_cast<unsigned long long>(start));
    return 0;
}

int phys_to_target_node(u64 start)
{
    printk_once(KERN_INFO "Unknown target node for memory at 0x%llx, assuming node 0\n",
                 static_cast<unsigned long long>(start));
    return 0;
}
