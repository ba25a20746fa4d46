// Boot-time check of SRCU with the scheduler and workqueues running, when
// the command line holds "kovra_srcu_test": expedited grace periods and
// polled cookies, a reader holding back a callback, a build-time domain set
// up on first use, the conversion to the big layout with callbacks from
// every CPU, and cleanup that refuses a domain with a reader inside.

#include "srcutree.h"

#include <kovra/cpumask.h>
#include <kovra/delay.h>
#include <kovra/init.h>
#include <kovra/percpu-defs.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/sched_api.h>
#include <kovra/srcu.h>
#include <kovra/timekeeping.h>
#include <kovra/workqueue.h>

namespace {

bool srcu_test_wanted;
DEFINE_STATIC_SRCU(test_static_srcu);

int srcu_test_setup(char *)
{
    srcu_test_wanted = true;
    return 1;
}

struct flagged_callback {
    rcu_callback head;
    bool ran;
};

void mark_ran(rcu_callback *head)
{
    WRITE_ONCE(container_of(head, &flagged_callback::head)->ran, true);
}

// A reader inside its section holds back a callback and a cookie taken
// before it, for as long as it stays, while the work steps meanwhile.
bool check_reader_holds_back(srcu_struct *ssp)
{
    flagged_callback cb = {};
    const int idx = srcu_read_lock(ssp);
    const unsigned long cookie = get_state_synchronize_srcu(ssp);
    call_srcu(ssp, &cb.head, mark_ran);
    udelay(40000); // ten ticks: the grace-period work gets the CPU
    bool ok = !READ_ONCE(cb.ran) && !poll_state_synchronize_srcu(ssp, cookie);
    srcu_read_unlock(ssp, idx);
    srcu_barrier(ssp);
    return ok && READ_ONCE(cb.ran) && poll_state_synchronize_srcu(ssp, cookie);
}

bool check_expedited_and_polling(srcu_struct *ssp)
{
    const unsigned long cookie = get_state_synchronize_srcu(ssp);
    bool ok = !poll_state_synchronize_srcu(ssp, cookie);
    synchronize_srcu_expedited(ssp);
    ok = ok && poll_state_synchronize_srcu(ssp, cookie);
    const unsigned long flips = srcu_batches_completed(ssp);
    synchronize_srcu_expedited(ssp);
    return ok && srcu_batches_completed(ssp) == flips + 1;
}

// A build-time domain sets itself up on first use.
bool check_static_domain()
{
    const bool uninitialised = test_static_srcu.srcu_gp_seq_needed == ~0UL;
    const unsigned long cookie = get_state_synchronize_srcu(&test_static_srcu);
    synchronize_srcu_expedited(&test_static_srcu);
    return uninitialised && test_static_srcu.srcu_gp_seq_needed != ~0UL &&
           poll_state_synchronize_srcu(&test_static_srcu, cookie);
}

bool check_cleanup(srcu_struct *ssp)
{
    const int idx = srcu_read_lock(ssp);
    cleanup_srcu_struct(ssp); // warns and leaves the domain as it is
    bool ok = ssp->sda != nullptr;
    srcu_read_unlock(ssp, idx);
    srcu_barrier(ssp);
    srcu_barrier(ssp);
    cleanup_srcu_struct(ssp);
    return ok && ssp->sda == nullptr && ssp->srcu_size_state == SRCU_SIZE_SMALL;
}

// Every online CPU queues a callback on its own record (the big layout's
// requests funnel from there).
struct cpu_request {
    work_item work;
    flagged_callback cb;
    srcu_struct *ssp;
};
DEFINE_PER_CPU(cpu_request, cpu_requests);

void queue_from_cpu(work_item *w)
{
    cpu_request *r = container_of(w, &cpu_request::work);
    call_srcu(r->ssp, &r->cb.head, mark_ran);
}

bool callbacks_from_every_cpu(srcu_struct *ssp)
{
    int cpu;
    for_each_online_cpu(cpu) {
        cpu_request *r = per_cpu_ptr(&cpu_requests, cpu);
        r->cb.ran = false;
        r->ssp = ssp;
        INIT_WORK(&r->work, queue_from_cpu);
        queue_work_on(cpu, system_wq, &r->work);
    }
    for_each_online_cpu(cpu)
        flush_work(&per_cpu_ptr(&cpu_requests, cpu)->work);
    srcu_barrier(ssp);
    bool ok = true;
    for_each_online_cpu(cpu)
        ok = ok && READ_ONCE(per_cpu_ptr(&cpu_requests, cpu)->cb.ran);
    return ok;
}

// Requested once, the big layout arrives over seven grace-period ends, one
// state each; a callback queued in every state is invoked.
bool check_conversion(srcu_struct *ssp)
{
    if (srcu_size_state_acquire(ssp) == SRCU_SIZE_BIG)
        return callbacks_from_every_cpu(ssp); // built at init
    srcu_transition_to_big(ssp);
    bool ok = srcu_size_state_acquire(ssp) == SRCU_SIZE_ALLOC;
    for (int gp = 1; gp <= 7 && ok; gp++) {
        flagged_callback cb = {};
        call_srcu(ssp, &cb.head, mark_ran); // one grace period, waited for below
        srcu_barrier(ssp);
        // The work takes the size step after the callbacks are queued.
        schedule_timeout_uninterruptible(2);
        const int state = srcu_size_state_acquire(ssp);
        if (!READ_ONCE(cb.ran) || state != SRCU_SIZE_ALLOC + gp) {
            pr_info("srcu test: size state %d after %d grace periods\n", state, gp);
            ok = false;
        }
    }
    return ok && callbacks_from_every_cpu(ssp);
}

void report_cost(srcu_struct *ssp)
{
    constexpr int pairs = 100000;
    u64 t0 = ktime_get_ns();
    for (int i = 0; i < pairs; i++)
        srcu_read_unlock(ssp, srcu_read_lock(ssp));
    u64 t1 = ktime_get_ns();
    synchronize_srcu_expedited(ssp);
    u64 t2 = ktime_get_ns();
    pr_info("srcu cost: %llu ns per read pair, expedited grace period %llu us\n",
            (unsigned long long)((t1 - t0) / pairs), (unsigned long long)((t2 - t1) / 1000));
}

} // namespace

__setup("kovra_srcu_test", srcu_test_setup);

extern "C" int srcu_selftest()
{
    if (!srcu_test_wanted)
        return 0;
    static srcu_struct domain;
    bool ok = init_srcu_struct(&domain) == 0;
    ok = ok && check_expedited_and_polling(&domain) && check_reader_holds_back(&domain) &&
         check_static_domain();
    const int initial_size = domain.srcu_size_state;
    ok = ok && check_conversion(&domain) && check_expedited_and_polling(&domain) &&
         check_reader_holds_back(&domain);
    if (ok)
        report_cost(&domain);
    ok = ok && check_cleanup(&domain);
    pr_info("srcu test: size state %d at init, big layout %s\n", initial_size, ok ? "reached" : "not reached");
    pr_info("srcu test: %s\n", ok ? "PASS" : "FAIL");
    return 0;
}
late_initcall(srcu_selftest);
