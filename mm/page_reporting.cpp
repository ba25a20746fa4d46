// Free page reporting: a background pass takes unreported free blocks out of
// the buddy allocator in batches, hands them to the registered driver and
// puts them back marked reported, so they are not reported again until they
// are allocated or merged.

#include "internal.h"

#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/log2.h>
#include <kovra/mm.h>
#include <kovra/mmzone.h>
#include <kovra/page-isolation.h>
#include <kovra/page_reporting.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>
#include <kovra/scatterlist.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>

#ifndef KOVRA_HOST
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "page_reporting."
#include <kovra/moduleparam.h>
#endif

// No order qualifies until a driver registers.
unsigned int page_reporting_order = MAX_PAGE_ORDER + 1;
#ifndef KOVRA_HOST
module_param_cb(page_reporting_order, &param_ops_uint, &page_reporting_order, 0644);
#endif

DEFINE_STATIC_KEY_FALSE(page_reporting_enabled);

namespace {

DEFINE_MUTEX(page_reporting_mutex);
page_reporting_dev_info *pr_dev_info;

// One list step walks at most this many blocks per budget unit.
constexpr unsigned long PAGE_REPORTING_BUDGET_BLOCKS = PAGE_REPORTING_CAPACITY * 16;

void page_reporting_timer_fn(wheel_timer *timer)
{
    page_reporting_dev_info *prdev = container_of(timer, &page_reporting_dev_info::timer);
    queue_work(system_wq, &prdev->work);
}

void schedule_pass(page_reporting_dev_info *prdev)
{
    if (!timer_pending(&prdev->timer))
        mod_timer(&prdev->timer, jiffies + PAGE_REPORTING_DELAY);
}

void __page_reporting_request(page_reporting_dev_info *prdev)
{
    if (atomic_read(&prdev->state) == PAGE_REPORTING_REQUESTED)
        return;
    // A running pass sees the change and schedules the next one itself.
    if (atomic_xchg(&prdev->state, PAGE_REPORTING_REQUESTED) != PAGE_REPORTING_IDLE)
        return;
    schedule_pass(prdev);
}

// Makes entry the first of list.
void rotate_to_front(list_head *entry, list_head *list)
{
    if (list->next != entry)
        list_move_tail(list, entry);
}

void page_reporting_drain(struct zone *zone, scatterlist *sgl, unsigned int nents, bool reported)
    KOVRA_REQUIRES(zone->lock)
{
    for (unsigned int i = 0; i < nents; i++) {
        scatterlist *sg = &sgl[i];
        struct page *page = sg_page(sg);
        const unsigned int order = static_cast<unsigned int>(ilog2(sg->length)) - PAGE_SHIFT;
        __putback_isolated_page(page, order, get_pageblock_migratetype(page));
        if (!reported)
            continue;
        // A block that merged with its buddy is a new, larger block: it is
        // reported on its own later.
        if (PageBuddy(page) && buddy_order(page) == order)
            __set_page_flag(page, PG_reported);
    }
    sg_init_table(sgl, nents);
}

int page_reporting_cycle(page_reporting_dev_info *prdev, struct zone *zone, unsigned int order,
                         int mt, scatterlist *sgl, unsigned int *offset)
{
    free_area *area = &zone->free_area[order];
    list_head *list = &area->free_list[mt];
    const unsigned int page_len = static_cast<unsigned int>(PAGE_SIZE << order);
    int err = 0;

    if (list_empty(list))
        return 0;

    spin_lock_irq(&zone->lock);
    // Bounded work per list and pass, so no list is walked over and over
    // while blocks keep arriving.
    long budget = static_cast<long>(DIV_ROUND_UP(area->nr_free, PAGE_REPORTING_BUDGET_BLOCKS));
    list_head *pos = list->next;
    while (pos != list) {
        struct page *blk = list_entry(pos, page, buddy_list);
        list_head *next = pos->next;
        if (PageReported(blk)) {
            pos = next;
            continue;
        }
        if (budget < 0) {
            atomic_set(&prdev->state, PAGE_REPORTING_REQUESTED);
            break;
        }
        if (*offset) {
            if (!__isolate_free_page(blk, order))
                break;
            --*offset;
            sg_set_page(&sgl[*offset], blk, page_len, 0);
            pos = next;
            continue;
        }
        // The batch is full: report it with the lock dropped, starting again
        // from this block afterwards.
        rotate_to_front(pos, list);
        spin_unlock_irq(&zone->lock);
        err = prdev->report(prdev, sgl, PAGE_REPORTING_CAPACITY);
        *offset = PAGE_REPORTING_CAPACITY;
        budget--;
        spin_lock_irq(&zone->lock);
        page_reporting_drain(zone, sgl, PAGE_REPORTING_CAPACITY, !err);
        pos = list->next;
        if (err)
            break;
    }
    // The next pass starts where this one stopped.
    if (pos != list)
        rotate_to_front(pos, list);
    spin_unlock_irq(&zone->lock);
    return err;
}

int page_reporting_process_zone(page_reporting_dev_info *prdev, scatterlist *sgl, struct zone *zone)
{
    // Reporting takes blocks out of the allocator for a while: only zones
    // with plenty to spare take part.
    const unsigned long watermark =
        low_wmark_pages(zone) + (static_cast<unsigned long>(PAGE_REPORTING_CAPACITY) << page_reporting_order);
    if (!zone_watermark_ok(zone, 0, watermark, 0, AM_CMA))
        return 0;

    unsigned int offset = PAGE_REPORTING_CAPACITY;
    int err = 0;
    for (unsigned int order = page_reporting_order; order <= MAX_PAGE_ORDER && !err; order++) {
        for (int mt = 0; mt < MIGRATE_TYPES && !err; mt++) {
            if (is_migrate_isolate(mt))
                continue;
            err = page_reporting_cycle(prdev, zone, order, mt, sgl, &offset);
        }
    }
    if (err)
        return err;

    const unsigned int leftover = PAGE_REPORTING_CAPACITY - offset;
    if (leftover) {
        scatterlist *tail = sgl + offset;
        err = prdev->report(prdev, tail, leftover);
        spin_lock_irq(&zone->lock);
        page_reporting_drain(zone, tail, leftover, !err);
        spin_unlock_irq(&zone->lock);
    }
    return err;
}

} // namespace

void page_reporting_process(work_item *work)
{
    page_reporting_dev_info *prdev = container_of(work, &page_reporting_dev_info::work);
    atomic_set(&prdev->state, PAGE_REPORTING_ACTIVE);

    auto *sgl = static_cast<scatterlist *>(kmalloc_array(PAGE_REPORTING_CAPACITY, sizeof(scatterlist), GFP_KERNEL));
    if (sgl) {
        sg_init_table(sgl, PAGE_REPORTING_CAPACITY);
        struct zone *zone;
        for_each_zone(zone) {
            if (page_reporting_process_zone(prdev, sgl, zone))
                break;
        }
        kfree(sgl);
    }

    // A request made during the pass (or a budget that ran out) asks for
    // another one; a device on its way out gets none.
    const int state = atomic_cmpxchg(&prdev->state, PAGE_REPORTING_ACTIVE, PAGE_REPORTING_IDLE);
    if (state == PAGE_REPORTING_REQUESTED && rcu_access_pointer(pr_dev_info) == prdev)
        schedule_pass(prdev);
}

void __page_reporting_notify()
{
    rcu_read_guard g;
    page_reporting_dev_info *prdev = rcu_dereference(pr_dev_info);
    if (likely(prdev))
        __page_reporting_request(prdev);
}

int page_reporting_register(page_reporting_dev_info *prdev)
{
    mutex_guard g(&page_reporting_mutex);
    if (rcu_access_pointer(pr_dev_info))
        return -EBUSY;

    page_reporting_order = prdev->order ? prdev->order : pageblock_order;
    atomic_set(&prdev->state, PAGE_REPORTING_IDLE);
    INIT_WORK(&prdev->work, page_reporting_process);
    timer_setup(&prdev->timer, page_reporting_timer_fn, 0);
    // Blocks freed before registration get their first pass too.
    __page_reporting_request(prdev);
    rcu_assign_pointer(pr_dev_info, prdev);

    if (!static_key_enabled(&page_reporting_enabled.key)) {
        static_branch_enable(&page_reporting_enabled);
        pr_info("Free page reporting enabled\n");
    }
    return 0;
}

void page_reporting_unregister(page_reporting_dev_info *prdev)
{
    mutex_guard g(&page_reporting_mutex);
    if (prdev != rcu_access_pointer(pr_dev_info))
        return;
    RCU_INIT_POINTER(pr_dev_info, nullptr);
    // No freeing path still holds the pointer after this.
    synchronize_rcu();
    // A pass that was already running may arm the timer once more before it
    // sees the device gone.
    do {
        timer_delete_sync(&prdev->timer);
        flush_work(&prdev->work);
    } while (timer_pending(&prdev->timer) || work_pending(&prdev->work));
}
