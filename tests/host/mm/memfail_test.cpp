// Poisoning pages: free pages leave the buddy lists for good, kernel pages
// are reported and kept, unpoison and soft offline undo or repeat the work
// with the right counts.

#include "page_alloc_fixture.h"

#include <kovra/memory.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

// The recovery-off path ends the system; here it ends the process with the
// message on stderr.
__attribute__((weak)) void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    abort();
}

// Finding the task's mapping needs page tables; here the call is recorded.
static int accessing_calls;
__attribute__((weak)) int kill_accessing_process(task_struct *, unsigned long, int)
{
    accessing_calls++;
    return -EHWPOISON;
}

namespace {

std::string to_hex(unsigned long v)
{
    char b[32];
    snprintf(b, sizeof(b), "%lx", v);
    return b;
}

class MemFail : public PageAlloc {
protected:
    void SetUp() override
    {
        boot();
        atomic_long_set(&poisoned_page_count, 0);
        hw_failure_seen = false;
        sysctl_memory_failure_recovery = 1;
    }
    static long poisoned() { return atomic_long_read(&poisoned_page_count); }

    // A free page in the middle of a large free block of Normal.
    static unsigned long free_pfn_in_block()
    {
        drain_all();
        zone *z = zone_of(ZONE_NORMAL);
        for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
            list_head *h = &z->free_area[MAX_PAGE_ORDER].free_list[mt];
            if (!list_empty(h))
                return page_to_pfn(list_entry(h->next, page, buddy_list)) + 333;
        }
        ADD_FAILURE() << "no order-10 block";
        return 0;
    }
};

TEST_F(MemFail, FreePageIsTakenOffForGood)
{
    const unsigned long pfn = free_pfn_in_block();
    const long free_before = zone_page_state(zone_of(ZONE_NORMAL), NR_FREE_PAGES);

    EXPECT_EQ(memory_failure(pfn, MFF_SIMULATED), 0);
    EXPECT_NE(kovra_take_log().find(
                  "Memory failure: 0x" + to_hex(pfn) + ": recovery action for free buddy page: Recovered"),
              std::string::npos);
    page *p = pfn_to_page(pfn);
    EXPECT_TRUE(PageHWPoison(p));
    EXPECT_FALSE(PageBuddy(p));
    EXPECT_EQ(page_ref_count(p), 1);
    EXPECT_EQ(poisoned(), 1);
    EXPECT_EQ(zone_page_state(zone_of(ZONE_NORMAL), NR_FREE_PAGES), free_before - 1);
    // The rest of the block is still free and consistent.
    EXPECT_EQ(check_free_lists(), static_cast<unsigned long>(free_before - 1) +
                                      zone_page_state(zone_of(ZONE_DMA), NR_FREE_PAGES) +
                                      zone_page_state(zone_of(ZONE_DMA32), NR_FREE_PAGES));

    // Draining the allocator never hands the page out.
    std::vector<page *> got;
    while (page *q = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0)) {
        EXPECT_NE(q, p);
        got.push_back(q);
    }
    for (page *q : got)
        __free_pages(q, 0);

    // A second report of the same page; with the action-required flag the
    // current task is signalled through its mapping.
    EXPECT_EQ(memory_failure(pfn, MFF_SIMULATED), -EHWPOISON);
    EXPECT_NE(kovra_take_log().find("already hardware poisoned"), std::string::npos);
    EXPECT_EQ(accessing_calls, 0);
    EXPECT_EQ(memory_failure(pfn, MFF_SIMULATED | MFF_ACTION_REQUIRED), -EHWPOISON);
    EXPECT_EQ(accessing_calls, 1);
    EXPECT_EQ(poisoned(), 1);
}

TEST_F(MemFail, UnpoisonReturnsAnInjectedFreePage)
{
    const unsigned long pfn = free_pfn_in_block();
    const unsigned long free_before = check_free_lists();
    ASSERT_EQ(memory_failure(pfn, MFF_SIMULATED), 0);
    kovra_take_log();

    EXPECT_EQ(unpoison_memory(pfn), 0);
    EXPECT_NE(kovra_take_log().find("Unpoison: Software-unpoisoned page 0x" + to_hex(pfn)),
              std::string::npos);
    EXPECT_FALSE(PageHWPoison(pfn_to_page(pfn)));
    EXPECT_EQ(poisoned(), 0);
    EXPECT_EQ(check_free_lists(), free_before);
    // Merged back: the block is whole again.
    EXPECT_EQ(unpoison_memory(pfn), -EBUSY);
    EXPECT_NE(kovra_take_log().find("Page was already unpoisoned"), std::string::npos);
}

// The owner's reference became the poison's; unpoisoning drops it, and the
// page is free again with no reference left over or taken twice.
TEST_F(MemFail, UnpoisonReleasesAPageTheOwnerGaveUp)
{
    page *busy = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(busy, nullptr);
    const unsigned long pfn = page_to_pfn(busy);
    EXPECT_EQ(memory_failure(pfn, MFF_COUNT_HELD | MFF_SIMULATED), -EBUSY);
    kovra_take_log();
    ASSERT_TRUE(PageHWPoison(busy));
    EXPECT_EQ(page_ref_count(busy), 1);

    EXPECT_EQ(unpoison_memory(pfn), 0);
    EXPECT_FALSE(PageHWPoison(busy));
    EXPECT_EQ(page_ref_count(busy), 0);
    EXPECT_EQ(poisoned(), 0);
}

TEST_F(MemFail, UnpoisonRefusedAfterRealError)
{
    const unsigned long pfn = free_pfn_in_block();
    ASSERT_EQ(memory_failure(pfn, 0), 0);
    kovra_take_log();
    EXPECT_EQ(unpoison_memory(pfn), -EOPNOTSUPP);
    EXPECT_NE(kovra_take_log().find("Unpoison: Disabled after HW memory failure"), std::string::npos);
    EXPECT_TRUE(PageHWPoison(pfn_to_page(pfn)));
    EXPECT_EQ(poisoned(), 1);
}

TEST_F(MemFail, KernelPages)
{
    // An allocated page: not handlable, nothing is taken away.
    page *busy = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(busy, nullptr);
    const unsigned long pfn = page_to_pfn(busy);
    EXPECT_EQ(memory_failure(pfn, MFF_SIMULATED), -EBUSY);
    std::string log = kovra_take_log();
    EXPECT_NE(log.find("unhandlable page."), std::string::npos) << log;
    EXPECT_NE(log.find("recovery action for unknown page: Ignored"), std::string::npos) << log;
    EXPECT_EQ(page_ref_count(busy), 1);

    // A reserved page whose reference the caller holds is classified.
    page *res = pfn_to_page(BASE_PFN + 3);
    ASSERT_TRUE(PageReserved(res));
    get_page(res);
    EXPECT_EQ(memory_failure(BASE_PFN + 3, MFF_COUNT_HELD | MFF_SIMULATED), -EBUSY);
    EXPECT_NE(kovra_take_log().find("recovery action for reserved kernel page: Ignored"),
              std::string::npos);
    EXPECT_EQ(poisoned(), 2);

    // Outside the memory map.
    EXPECT_EQ(memory_failure(END_PFN + (1UL << 30), MFF_SIMULATED), -ENXIO);
    EXPECT_NE(kovra_take_log().find(": memory outside kernel control"), std::string::npos);
}

TEST_F(MemFail, SoftOffline)
{
    const unsigned long pfn = free_pfn_in_block();
    EXPECT_EQ(soft_offline_page(pfn, 0), 0);
    EXPECT_TRUE(PageHWPoison(pfn_to_page(pfn)));
    EXPECT_EQ(poisoned(), 1);
    // Again: already poisoned, nothing changes.
    EXPECT_EQ(soft_offline_page(pfn, 0), 0);
    EXPECT_NE(kovra_take_log().find("soft_offline_page: 0x" + to_hex(pfn) + " page already poisoned"),
              std::string::npos);
    EXPECT_EQ(poisoned(), 1);

    // A page in use cannot be moved: it stays as it was.
    page *busy = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(busy, nullptr);
    EXPECT_LT(soft_offline_page(page_to_pfn(busy), 0), 0);
    EXPECT_FALSE(PageHWPoison(busy));
    EXPECT_EQ(page_ref_count(busy), 1);
    EXPECT_EQ(soft_offline_page(END_PFN + (1UL << 30), 0), -ENXIO);
}

TEST_F(MemFail, FilterRejects)
{
    hwpoison_filter_enable = 1;
    hwpoison_filter_flags_mask = 1UL << PG_slab;
    hwpoison_filter_flags_value = 1UL << PG_slab;
    page *busy = alloc_pages(GFP_KERNEL, 0);
    get_page(busy);
    EXPECT_EQ(memory_failure(page_to_pfn(busy), MFF_COUNT_HELD | MFF_SIMULATED), -EOPNOTSUPP);
    EXPECT_FALSE(PageHWPoison(busy));
    hwpoison_filter_enable = 0;
    hwpoison_filter_flags_mask = hwpoison_filter_flags_value = 0;
    __free_pages(busy, 0);
}

TEST_F(MemFail, RecoveryOffPanics)
{
    sysctl_memory_failure_recovery = 0;
    EXPECT_DEATH(memory_failure(BASE_PFN + 4096, MFF_SIMULATED), "Memory failure on page");
}

} // namespace
