// Free page reporting: one registered driver learns, in the background,
// which large blocks the buddy allocator holds free, so that it can tell the
// host their contents are no longer needed.
#pragma once

#include <kovra/atomic.h>
#include <kovra/static_key.h>
#include <kovra/timer.h>
#include <kovra/workqueue.h>

struct scatterlist;

// Blocks per report, and the pause before a requested pass.
#define PAGE_REPORTING_CAPACITY 32
#define PAGE_REPORTING_DELAY (2 * HZ)

enum {
    PAGE_REPORTING_IDLE = 0,
    PAGE_REPORTING_REQUESTED,
    PAGE_REPORTING_ACTIVE,
};

struct page_reporting_dev_info {
    // 0 when the blocks were reported, a negative error otherwise.
    int (*report)(page_reporting_dev_info *prdev, scatterlist *sg, unsigned int nents);
    // The pass runs as this work, queued when the timer fires.
    work_item work;
    wheel_timer timer;
    atomic_t state;
    // Smallest block order wanted; 0 means the pageblock order.
    unsigned int order;
};

extern static_key_false page_reporting_enabled;
extern unsigned int page_reporting_order;

int page_reporting_register(page_reporting_dev_info *prdev);
void page_reporting_unregister(page_reporting_dev_info *prdev);

// The freeing path, for a block of at least the reporting order.
void __page_reporting_notify();
static inline void page_reporting_notify_free(unsigned int order)
{
    if (!static_branch_unlikely(&page_reporting_enabled))
        return;
    if (order < page_reporting_order)
        return;
    __page_reporting_notify();
}

// The work function of a pass.
void page_reporting_process(work_item *work);
