// Taking a poisoned free page off the buddy lists and putting it back when
// the poison is withdrawn.

#include "internal.h"

#include <kovra/memory.h>

namespace {

// The head of the free block that holds the page, with its order.
struct page *free_block_of(struct page *page, unsigned int *order_out)
{
    const unsigned long pfn = page_to_pfn(page);
    for (unsigned int order = 0; order < NR_ORDERS; order++) {
        const unsigned long head_pfn = pfn & ~((1UL << order) - 1);
        if (!pfn_valid(head_pfn))
            break;
        struct page *head = pfn_to_page(head_pfn);
        if (PageBuddy(head) && buddy_order(head) >= order) {
            *order_out = buddy_order(head);
            return head;
        }
    }
    return nullptr;
}

// Returns every half of the block except the one holding the target to the
// free lists, halving until only the target page is left.
void break_down_buddy_pages(struct zone *zone, struct page *head, struct page *target,
                            unsigned int high, int migratetype)
{
    unsigned long size = 1UL << high;
    while (high > 0) {
        high--;
        size >>= 1;
        struct page *upper = head + size;
        struct page *freed = head;
        if (target >= upper)
            head = upper;
        else
            freed = upper;
        add_to_free_list(freed, zone, high, migratetype, false);
        set_buddy_order(freed, high);
    }
}

} // namespace

bool take_page_off_buddy(struct page *page) KOVRA_NO_TSA
{
    struct zone *zone = page_zone(page);
    const unsigned long flags = spin_lock_irqsave(&zone->lock);
    unsigned int order;
    struct page *head = free_block_of(page, &order);
    if (head) {
        const int mt = get_pfnblock_migratetype(head, page_to_pfn(head));
        del_page_from_free_list(head, zone, order);
        break_down_buddy_pages(zone, head, page, order, mt);
        if (!is_migrate_isolate(mt))
            __mod_zone_freepage_state(zone, -1, mt);
        set_page_private(page, HWPOISON_TAKEN_OFF_MAGIC);
    }
    spin_unlock_irqrestore(&zone->lock, flags);
    return head != nullptr;
}

bool put_page_back_buddy(struct page *page) KOVRA_NO_TSA
{
    struct zone *zone = page_zone(page);
    const unsigned long pfn = page_to_pfn(page);
    const int mt = get_pfnblock_migratetype(page, pfn);
    bool ret = false;
    const unsigned long flags = spin_lock_irqsave(&zone->lock);
    if (put_page_testzero(page)) {
        // The marker goes only while the page is still poisoned, so the
        // free path's checks see a clean descriptor.
        set_page_private(page, 0);
        __clear_page_flag(page, PG_hwpoison);
        __free_one_page(page, pfn, zone, 0, mt, FPI_NONE);
        ret = true;
    }
    spin_unlock_irqrestore(&zone->lock, flags);
    return ret;
}
