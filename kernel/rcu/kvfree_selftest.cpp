// Boot-time check of the deferred-free batching under memory pressure, when
// the command line holds "kovra_kvfree_shrink_test": objects queued with
// kfree_rcu wait up to five seconds for their batch, but a shrinker pass
// hands the batch off at once and they are freed a grace period later.

#include "kvfree_rcu.h"

#include <kovra/delay.h>
#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/printk.h>
#include <kovra/shrinker.h>
#include <kovra/slab.h>
#include <kovra/timer.h>

namespace {

bool kvfree_test_wanted;

int kvfree_test_setup(char *)
{
    kvfree_test_wanted = true;
    return 1;
}

struct test_object {
    long payload[6];
    rcu_callback rh;
};

constexpr long NR_OBJECTS = 300;

} // namespace

__setup("kovra_kvfree_shrink_test", kvfree_test_setup);

extern "C" int kvfree_shrink_selftest()
{
    if (!kvfree_test_wanted)
        return 0;
    const long before = atomic_long_read(&kfree_rcu_objects_freed);
    long queued = 0;
    for (long i = 0; i < NR_OBJECTS; i++) {
        auto *obj = static_cast<test_object *>(kmalloc(sizeof(test_object), GFP_KERNEL));
        if (!obj)
            break;
        kfree_rcu(obj, rh);
        queued++;
    }
    // Every queued object (and any spare block pages) is reported.
    const unsigned long freeable = kfree_rcu_shrink_count();
    const unsigned long t0 = jiffies;
    const unsigned long freed = shrink_slab(GFP_KERNEL, 0, 0);
    long done = 0;
    while (time_before(jiffies, t0 + HZ)) {
        done = atomic_long_read(&kfree_rcu_objects_freed) - before;
        if (done >= queued)
            break;
        msleep(5);
    }
    const bool ok = queued == NR_OBJECTS && freeable >= static_cast<unsigned long>(queued) &&
                    freed != SHRINK_STOP && freed >= static_cast<unsigned long>(queued) && done >= queued;
    pr_info("kvfree shrink test: %ld queued, count %lu, scan %lu, %ld freed after %lu ms\n", queued, freeable,
            freed, done, (jiffies - t0) * 1000 / HZ);
    pr_info("kvfree shrink test: %s\n", ok ? "PASS" : "FAIL");
    return 0;
}
late_initcall(kvfree_shrink_selftest);
