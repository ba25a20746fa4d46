// Boot-time check of SRCU with the scheduler and workqueues running, when
// the command line holds "kovra_srcu_test": expedited grace periods and
// polled cookies, a reader holding back a callback, a build-time domain set
// up on first use, and cleanup that refuses a domain with a reader inside.

#include <kovra/delay.h>
#include <kovra/init.h>
#include <kovra/printk.h>
#include <kovra/srcu.h>
#include <kovra/timekeeping.h>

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
    if (ok)
        report_cost(&domain);
    ok = ok && check_cleanup(&domain);
    pr_info("srcu test: %s\n", ok ? "PASS" : "FAIL");
    return 0;
}
late_initcall(srcu_selftest);
