// Boot-time check of memory hot-add and hot-remove, run when the command
// line holds "kovra_memhp_add_test". The machine is booted with "mem=" below
// its real size, so the hidden RAM right above the boot memory can be added:
// refused ranges leave nothing behind, the added blocks come up with
// descriptors but offline, onlining them sends the notifications and makes
// their pages allocatable, an online block cannot be removed, a notifier can
// refuse offlining, and offline-and-remove tears everything down so that the
// range can be added again.

#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/ioport.h>
#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/memory.h>
#include <kovra/memory_hotplug.h>
#include <kovra/mman.h>
#include <kovra/mm.h>
#include <kovra/page-isolation.h>
#include <kovra/printk.h>
#include <kovra/string.h>

namespace {

bool memhp_add_test_wanted;
constexpr u64 test_size = 256UL << 20;

int memhp_add_test_setup(char *)
{
    memhp_add_test_wanted = true;
    return 1;
}

bool check(bool ok, const char *what)
{
    if (!ok)
        pr_err("memhp add test: %s failed\n", what);
    return ok;
}

struct event_counts {
    unsigned long seen[6];
    struct memory_notify_record last;
    unsigned long refuse; // events to refuse
};
event_counts events;

int count_event(struct notifier_block *, unsigned long action, void *data)
{
    events.seen[__builtin_ctzl(action)]++;
    events.last = *static_cast<struct memory_notify_record *>(data);
    return (events.refuse & action) ? notifier_from_errno(-EBUSY) : NOTIFY_OK;
}

struct notifier_block counter_nb = {count_event, nullptr, 0};

unsigned long seen(unsigned long action) { return events.seen[__builtin_ctzl(action)]; }

// Nothing of the range may exist: no section, no resource, no memblock.
bool range_absent(u64 start)
{
    const unsigned long pfn = PHYS_PFN(start);
    return !pfn_valid(pfn) && !pfn_valid(pfn + PHYS_PFN(test_size) - 1) &&
           !present_section_nr(pfn_to_section_nr(pfn)) && !memblock_is_memory(start) &&
           region_intersects(start, test_size, RES_SYSTEM_RAM, RES_DESC_NONE) == REGION_DISJOINT;
}

bool refused_ranges(u64 start)
{
    const u64 block = memory_block_size_bytes();
    const u64 boot_start = ALIGN_UP(memblock_start_of_DRAM(), block);
    bool ok = check(add_memory(0, start, 64UL << 20, 0) == -EINVAL, "64 MiB range");
    ok &= check(add_memory(0, start + (64UL << 20), block, 0) == -EINVAL, "unaligned start");
    ok &= check(add_memory(0, 1ULL << 48, block, 0) == -E2BIG, "range above 2^48");
    ok &= check(add_memory(0, boot_start, block, 0) == -EEXIST, "boot RAM");
    ok &= check(add_memory(0, start, test_size, HOTADD_MEMMAP_ON_MEMORY) == -EINVAL,
                "descriptors on the range");
    constexpr const char *bad_names[] = {nullptr, "System RAM", "System RAM (kmem"};
    for (const char *name : bad_names)
        ok &= check(add_memory_driver_managed(0, start, test_size, name, 0) == -EINVAL,
                    "driver-managed name");
    ok &= check(range_absent(start), "nothing left of refused adds");
    return ok;
}

bool added_offline(u64 start)
{
    const unsigned long pfn = PHYS_PFN(start), nr = PHYS_PFN(test_size);
    const unsigned long before = totalram_pages();
    bool ok = check(add_memory(0, start, test_size, 0) == 0, "add the hidden range");
    ok &= check(pfn_valid(pfn) && pfn_valid(pfn + nr - 1) && !pfn_valid(pfn + nr), "descriptors");
    const struct mem_section *ms = __pfn_to_section(pfn);
    ok &= check(present_section(ms) && !early_section(ms) && !online_section(ms), "section state");
    ok &= check(pfn_to_page(pfn) == __section_mem_map_addr(ms) + pfn &&
                    page_to_pfn(pfn_to_page(pfn + nr - 1)) == pfn + nr - 1,
                "descriptor addresses");
    ok &= check(region_intersects(start, test_size, RES_SYSTEM_RAM, RES_DESC_NONE) == REGION_INTERSECTS,
                "System RAM resource");
    ok &= check(add_memory(0, start, test_size, 0) == -EEXIST, "second add");
    ok &= check(totalram_pages() == before, "no pages before onlining");
    ok &= check(!pfn_to_online_page(pfn), "no online page before onlining");
    return ok;
}

bool online_and_use(u64 start)
{
    const unsigned long pfn = PHYS_PFN(start), nr = PHYS_PFN(test_size);
    const unsigned long before = totalram_pages();
    const s32 batch = vm_committed_as_batch;
    bool ok = true;
    for (unsigned long p = pfn; p < pfn + nr; p += PAGES_PER_SECTION)
        ok &= check(memory_block_online(p, MMOP_ONLINE_KERNEL, 0) == 0, "online a block");
    ok &= check(seen(MEM_GOING_ONLINE) == 2 && seen(MEM_ONLINE) == 2, "online notifications");
    ok &= check(events.last.start_pfn == pfn + PAGES_PER_SECTION &&
                    events.last.nr_pages == PAGES_PER_SECTION,
                "notified range");
    ok &= check(totalram_pages() == before + nr, "pages after onlining");
    ok &= check(online_section(__pfn_to_section(pfn)) &&
                    pfn_to_online_page(pfn + nr - 1) == pfn_to_page(pfn + nr - 1),
                "sections online");
    ok &= check(vm_committed_as_batch > batch, "committed-memory batch follows RAM");

    // The last 4 MiB: write and read back through the linear map.
    const unsigned long last = pfn + nr - 1024;
    if (!check(alloc_contig_range(last, last + 1024, MIGRATE_MOVABLE, GFP_KERNEL) == 0,
               "allocate from the added range"))
        return false;
    auto *p = static_cast<unsigned char *>(page_address(pfn_to_page(last)));
    memset(p, 0x5a, 1024 * PAGE_SIZE);
    ok &= check(p[0] == 0x5a && p[1024 * PAGE_SIZE - 1] == 0x5a, "memory of the added range");
    free_contig_range(last, 1024);
    return ok;
}

bool remove_checks(u64 start)
{
    const unsigned long pfn = PHYS_PFN(start);
    bool ok = check(remove_memory(start, test_size) == -EBUSY, "online range stays");
    ok &= check(pfn_valid(pfn), "nothing removed from an online range");

    // A notifier refusing the first block: both blocks stay online.
    events.refuse = MEM_GOING_OFFLINE;
    ok &= check(offline_and_remove_memory(start, test_size) == -EBUSY, "refused offlining");
    events.refuse = 0;
    ok &= check(seen(MEM_CANCEL_OFFLINE) == 1, "cancel notification");
    ok &= check(online_section(__pfn_to_section(pfn)) &&
                    online_section(__pfn_to_section(pfn + PAGES_PER_SECTION)),
                "blocks online after the refusal");

    const unsigned long before = totalram_pages();
    ok &= check(offline_and_remove_memory(start, test_size) == 0, "offline and remove");
    ok &= check(seen(MEM_OFFLINE) == 2, "offline notifications");
    ok &= check(totalram_pages() == before - PHYS_PFN(test_size), "pages after removal");
    ok &= check(range_absent(start), "nothing left after removal");

    // Everything went: the same range comes and goes again.
    ok &= check(add_memory(0, start, test_size, 0) == 0, "add again");
    ok &= check(remove_memory(start, test_size) == 0, "remove the offline range");
    ok &= check(range_absent(start), "nothing left after the second removal");
    return ok;
}

} // namespace

__setup("kovra_memhp_add_test", memhp_add_test_setup);

extern "C" int memhp_add_selftest()
{
    if (!memhp_add_test_wanted)
        return 0;
    const u64 start = ALIGN_UP(memblock_end_of_DRAM(), memory_block_size_bytes());
    pr_info("memhp add test: hidden range [mem %#010llx-%#010llx]\n",
            static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(start + test_size - 1));
    register_memory_notifier(&counter_nb);
    bool ok = refused_ranges(start);
    ok = ok && added_offline(start);
    ok = ok && online_and_use(start);
    ok = ok && remove_checks(start);
    unregister_memory_notifier(&counter_nb);
    pr_info("memhp add test: %s\n", ok ? "PASS" : "FAIL");
    return 0;
}
late_initcall(memhp_add_selftest);
