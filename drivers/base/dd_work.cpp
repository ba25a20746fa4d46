// Deferred probing retries from the unbound system workqueue, never from
// the probe that made them possible.
#include "base.h"

#include <kovra/workqueue.h>

void deferred_probe_work_func();

namespace {

void deferred_probe_work(work_item *) { deferred_probe_work_func(); }

work_item deferred_probe_item;
bool deferred_probe_item_ready;

work_item *item()
{
    if (!deferred_probe_item_ready) {
        INIT_WORK(&deferred_probe_item, deferred_probe_work);
        deferred_probe_item_ready = true;
    }
    return &deferred_probe_item;
}

} // namespace

void deferred_probe_schedule() { queue_work(system_unbound_wq, item()); }

void deferred_probe_flush() { flush_work(item()); }
