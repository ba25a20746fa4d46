// Busy processes spread over the CPUs: as many spinning children as there
// are CPUs, each reporting in its exit status the CPUs it found itself on.
// With every CPU brought up and the scheduler placing new and waking tasks
// on idle CPUs, together they must have covered all of them. The children
// nap now and then: two that started on one CPU part at a wake-up, since
// running tasks are not moved between CPUs.
#include "kv.h"

namespace {

constexpr int NR_CHILDREN = 4;
constexpr long SPIN_NS = 400L * 1000 * 1000;
constexpr long NAP_EVERY_NS = 20L * 1000 * 1000;

long now_ns()
{
    __kernel_timespec ts{};
    syscall2(__NR_clock_gettime, 1 /* CLOCK_MONOTONIC */, (long)&ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

// Spins for a while, noting every CPU it ran on (bit per CPU, CPUs 0-7).
[[noreturn]] void spin_and_report()
{
    unsigned int seen = 0;
    const long end = now_ns() + SPIN_NS;
    long next_nap = now_ns() + NAP_EVERY_NS;
    while (now_ns() < end) {
        if (now_ns() >= next_nap) {
            const __kernel_timespec nap{0, 1000 * 1000};
            nanosleep(&nap, nullptr);
            next_nap = now_ns() + NAP_EVERY_NS;
        }
        const long cpu = sched_getcpu();
        if (cpu < 0 || cpu >= 8)
            exit(0xff);
        seen |= 1u << cpu;
    }
    exit((int)seen);
}

} // namespace

int main(int, char **, char **)
{
    bool ok = true;
    long pids[NR_CHILDREN];
    for (int i = 0; i < NR_CHILDREN; i++) {
        pids[i] = fork();
        if (pids[i] == 0)
            spin_and_report();
        if (pids[i] < 0) {
            printf("smp-cpus: fork %d failed: %ld\n", i, pids[i]);
            ok = false;
        }
    }
    unsigned int all = 0;
    for (int i = 0; i < NR_CHILDREN; i++) {
        if (pids[i] <= 0)
            continue;
        int status = 0;
        const long r = wait4((int)pids[i], &status, 0, nullptr);
        const int seen = WEXITSTATUS(status);
        printf("smp-cpus: child %d ran on CPUs mask 0x%x\n", i, seen);
        if (r != pids[i] || seen == 0xff || seen == 0)
            ok = false;
        else
            all |= (unsigned int)seen;
    }
    printf("smp-cpus: CPUs used 0x%x\n", all);
    ok &= all == (1u << NR_CHILDREN) - 1;
    kv_result(ok, "smp-cpus");
    reboot(REBOOT_CMD_POWER_OFF);
    return 0;
}
