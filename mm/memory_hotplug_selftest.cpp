// Boot-time check of memory onlining and offlining, run when the command
// line holds "kovra_memhp_test": the range checks refuse what they must, the
// block holding the kernel cannot be offlined, a free block is offlined (its
// pages leave the zone's counts) and onlined again, and its pages can then be
// allocated.

#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/memory_hotplug.h>
#include <kovra/mm.h>
#include <kovra/page-isolation.h>
#include <kovra/printk.h>
#include <asm/memory.h>

namespace {

bool memhp_test_wanted;

int memhp_test_setup(char *)
{
    memhp_test_wanted = true;
    return 1;
}

bool check(bool ok, const char *what)
{
    if (!ok)
        pr_err("memhp test: %s failed\n", what);
    return ok;
}

bool range_checks()
{
    const u64 block = memory_block_size_bytes();
    bool ok = check(check_hotplug_memory_range(0x40000000, 64UL << 20) == -EINVAL, "64 MiB range");
    ok &= check(check_hotplug_memory_range(0x44000000, block) == -EINVAL, "unaligned start");
    ok &= check(check_hotplug_memory_range(0x48000000, block) == 0, "aligned block");
    ok &= check(!mhp_range_allowed(1ULL << 48, block, false), "range above 2^48");
    ok &= check(mhp_range_allowed(0x48000000, block, true), "range in the linear map");
    return ok;
}

int offline_block(unsigned long pfn, struct zone *zone)
{
    mem_hotplug_begin();
    const int ret = offline_pages(pfn, PAGES_PER_SECTION, zone);
    mem_hotplug_done();
    return ret;
}

int online_block(unsigned long pfn, struct zone *zone)
{
    mem_hotplug_begin();
    const int ret = online_pages(pfn, PAGES_PER_SECTION, zone);
    mem_hotplug_done();
    return ret;
}

bool offline_online_cycle()
{
    const unsigned long kernel_pfn = PHYS_PFN(__pa_symbol(&memhp_test_wanted)) & ~(PAGES_PER_SECTION - 1);
    struct zone *kzone = page_zone(pfn_to_page(kernel_pfn));
    bool ok = check(offline_block(kernel_pfn, kzone) == -EBUSY, "kernel block stays online");

    // The highest block whose pages are all free; boot allocations sit at
    // the top of memory, so look from the top down.
    unsigned long pfn = (memmap_end_pfn & ~(PAGES_PER_SECTION - 1)) - PAGES_PER_SECTION;
    struct zone *zone = nullptr;
    long present = 0, managed = 0;
    for (; pfn > kernel_pfn; pfn -= PAGES_PER_SECTION) {
        zone = page_zone(pfn_to_page(pfn));
        present = static_cast<long>(zone->present_pages);
        managed = static_cast<long>(zone_managed_pages(zone));
        if (offline_block(pfn, zone) == 0)
            break;
    }
    if (!check(pfn > kernel_pfn, "offline a free block"))
        return false;
    pr_info("memhp test: offlined [mem %#010lx-%#010lx]\n", pfn << PAGE_SHIFT,
            ((pfn + PAGES_PER_SECTION) << PAGE_SHIFT) - 1);
    ok &= check(static_cast<long>(zone->present_pages) == present - long{PAGES_PER_SECTION} &&
                    static_cast<long>(zone_managed_pages(zone)) == managed - long{PAGES_PER_SECTION},
                "counts after offline");
    ok &= check(!PageBuddy(pfn_to_page(pfn)) && pfn_section_offline(pfn), "pages left the buddy lists");
    ok &= check(zone_for_pfn_range(MMOP_ONLINE_KERNEL, zone_to_nid(zone), pfn, PAGES_PER_SECTION) == zone,
                "kernel zone for the block");

    ok &= check(online_block(pfn, zone) == 0, "online the block");
    ok &= check(static_cast<long>(zone->present_pages) == present &&
                    static_cast<long>(zone_managed_pages(zone)) == managed,
                "counts after online");
    ok &= check(alloc_contig_range(pfn, pfn + 1024, MIGRATE_MOVABLE, GFP_KERNEL) == 0,
                "allocate from the onlined block");
    free_contig_range(pfn, 1024);
    return ok;
}

} // namespace

__setup("kovra_memhp_test", memhp_test_setup);

extern "C" int memhp_selftest()
{
    if (memhp_test_wanted) {
        const bool checks = range_checks();
        const bool cycle = offline_online_cycle();
        pr_info("memhp test: %s\n", checks && cycle ? "PASS" : "FAIL");
    }
    return 0;
}
late_initcall(memhp_selftest);
