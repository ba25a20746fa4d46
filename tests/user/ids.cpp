// Identity, limits, clocks, the random pool, futexes and scheduling
// policies from a program's side. Privilege is given up in forked children
// so the checks on both sides of it run in one boot.
#include "kv.h"

#include <abi/futex.h>
#include <abi/resource.h>
#include <abi/signal.h>

namespace {

bool ok = true;

void expect(long got, long want, const char *what)
{
    if (got != want) {
        printf("ids: %s: got %ld, want %ld\n", what, got, want);
        ok = false;
    }
}

void expect_true(bool cond, const char *what)
{
    if (!cond) {
        printf("ids: %s\n", what);
        ok = false;
    }
}

template <typename T> long P(T *p) { return (long)p; }

// Runs fn in a child and reports its verdict (exit status 0 = all fine).
template <typename Fn> void in_child(const char *what, Fn fn)
{
    const long pid = fork();
    if (pid == 0)
        exit_group(fn() ? 0 : 1);
    int status = 0;
    expect(wait4((int)pid, &status, 0, nullptr), pid, what);
    expect_true(WIFEXITED(status) && WEXITSTATUS(status) == 0, what);
}

int64_t ns(const __kernel_timespec &t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

int64_t now(int clock)
{
    __kernel_timespec t{};
    sys(__NR_clock_gettime, clock, P(&t));
    return ns(t);
}

void identity()
{
    expect(sys(__NR_getuid) | sys(__NR_geteuid) | sys(__NR_getgid) | sys(__NR_getegid), 0, "root ids");
    unsigned r = 1, e = 1, s = 1;
    expect(sys(__NR_getresuid, P(&r), P(&e), P(&s)), 0, "getresuid");
    expect(r | e | s, 0, "getresuid values");
    expect(sys(__NR_getresuid, P(&r), 16, P(&s)), -EFAULT, "getresuid fault");

    const unsigned groups[3] = {30, 10, 20};
    unsigned got[3] = {};
    expect(sys(__NR_setgroups, 3, P(groups)), 0, "setgroups");
    expect(sys(__NR_getgroups, 0, 0), 3, "getgroups count");
    expect(sys(__NR_getgroups, 1, P(got)), -EINVAL, "getgroups too small");
    expect(sys(__NR_getgroups, 3, P(got)), 3, "getgroups");
    expect_true(got[0] == 10 && got[1] == 20 && got[2] == 30, "groups stored sorted");

    const char name[] = "kovra-test";
    expect(sys(__NR_sethostname, P(name), sizeof(name) - 1), 0, "sethostname");
    expect(sys(__NR_sethostname, P(name), 65), -EINVAL, "sethostname too long");
    struct new_utsname u;
    uname(&u);
    expect(strcmp(u.nodename, "kovra-test"), 0, "nodename");

    in_child("giving up root", [] {
        bool good = true;
        auto check = [&](long got, long want, const char *what) {
            if (got != want) {
                printf("ids: child: %s: got %ld, want %ld\n", what, got, want);
                good = false;
            }
        };
        check(sys(__NR_setresuid, -1, -1, -1), 0, "setresuid nothing");
        check(sys(__NR_setresuid, 1000, 1000, 0), 0, "keep root as saved id");
        check(sys(__NR_setuid, 0), 0, "setuid to the saved id");
        check(sys(__NR_geteuid), 0, "effective root again");
        check(sys(__NR_getuid), 1000, "real id kept");
        check(sys(__NR_setuid, 1000), 0, "setuid drops everything");
        unsigned a = 0, b = 0, c = 0;
        sys(__NR_getresuid, P(&a), P(&b), P(&c));
        check(a + b + c, 3000, "all ids 1000");
        check(sys(__NR_setuid, 0), -EPERM, "no way back");
        check(sys(__NR_setfsuid, 0), 1000, "setfsuid refused, old id returned");
        check(sys(__NR_setfsuid, -1), 1000, "setfsuid probe");
        check(sys(__NR_sethostname, P("x"), 1), -EPERM, "sethostname needs privilege");
        const rlimit64 up = {1024, 1ULL << 40};
        check(sys(__NR_prlimit64, 0, RLIMIT_NOFILE, P(&up), 0), -EPERM, "raising the hard limit");
        const rlimit64 down = {64, 128};
        check(sys(__NR_prlimit64, 0, RLIMIT_NOFILE, P(&down), 0), 0, "lowering is free");
        rlimit64 cur{};
        check(sys(__NR_getrlimit, RLIMIT_NOFILE, P(&cur)), 0, "getrlimit");
        check((long)(cur.rlim_cur + cur.rlim_max), 192, "limits stored");
        check(sys(__NR_prlimit64, 1, RLIMIT_NOFILE, 0, P(&cur)), -EPERM, "another user's limits");
        check(sys(__NR_setgroups, 0, 0), -EPERM, "setgroups needs privilege");
        return good;
    });
}

void sessions()
{
    in_child("new session", [] {
        const long me = getpid();
        bool good = sys(__NR_setsid) == me && sys(__NR_getsid, 0) == me && sys(__NR_getpgid, 0) == me;
        good = good && sys(__NR_setsid) == -EPERM;
        good = good && sys(__NR_setpgid, 0, 0) == -EPERM; // a session leader stays put
        good = good && sys(__NR_getpgid, 99999) == -ESRCH;
        return good;
    });
}

void limits_and_usage()
{
    rlimit64 lim{};
    expect(sys(__NR_prlimit64, 0, RLIMIT_STACK, 0, P(&lim)), 0, "prlimit64 read");
    const rlimit64 bad = {2, 1};
    expect(sys(__NR_prlimit64, 0, RLIMIT_STACK, P(&bad), 0), -EINVAL, "soft above hard");
    expect(sys(__NR_prlimit64, 0, RLIM_NLIMITS, 0, P(&lim)), -EINVAL, "unknown resource");
    expect(sys(__NR_prlimit64, 0, RLIMIT_NOFILE, 0, 16), -EFAULT, "bad old pointer");

    struct rusage ru;
    expect(sys(__NR_getrusage, 2, P(&ru)), -EINVAL, "getrusage who");
    expect(sys(__NR_getrusage, RUSAGE_SELF, P(&ru)), 0, "getrusage");
    struct tms t;
    expect_true(sys(__NR_times, P(&t)) > 0, "times");
    struct sysinfo si;
    expect(sys(__NR_sysinfo, P(&si)), 0, "sysinfo");
    expect_true(si.procs >= 1 && si.totalram > si.freeram && si.freeram > 0 && si.mem_unit == 1, "sysinfo figures");
}

void clocks()
{
    int64_t last = now(CLOCK_MONOTONIC);
    for (int i = 0; i < 1000; i++) {
        const int64_t t = now(CLOCK_MONOTONIC);
        if (t < last) {
            expect(t, last, "monotonic clock went back");
            break;
        }
        last = t;
    }
    __kernel_timespec res{};
    expect(sys(__NR_clock_getres, CLOCK_MONOTONIC_COARSE, P(&res)), 0, "getres coarse");
    expect(res.tv_nsec, 4000000, "coarse resolution");
    expect(sys(__NR_clock_gettime, 10, P(&res)), -EINVAL, "clock 10");
    expect(sys(__NR_clock_settime, CLOCK_MONOTONIC, P(&res)), -EINVAL, "monotonic cannot be set");
    expect_true(now(CLOCK_PROCESS_CPUTIME_ID) > 0, "process CPU time");
    // The boot-time clock runs ahead of the monotonic one by the time slept
    // in suspend: read later, it can never be behind (a preemption between
    // the two reads only widens the gap).
    const int64_t mono = now(CLOCK_MONOTONIC);
    expect_true(now(CLOCK_REALTIME) > 0 && now(CLOCK_BOOTTIME) >= mono, "other clocks");

    const __kernel_timespec ten_ms = {0, 10000000};
    const int64_t before = now(CLOCK_MONOTONIC);
    expect(nanosleep(&ten_ms, nullptr), 0, "nanosleep");
    expect_true(now(CLOCK_MONOTONIC) - before >= 10000000, "slept long enough");
    const __kernel_timespec bad = {0, 1000000000};
    expect(nanosleep(&bad, nullptr), -EINVAL, "nanosleep nsec range");
    const __kernel_timespec past = {0, 1};
    expect(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, P(&past), 0), 0, "absolute sleep in the past");
    expect(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC_RAW, 0, P(&ten_ms), 0), -EOPNOTSUPP, "raw clock cannot sleep");

    __kernel_old_timeval tv{};
    expect(sys(__NR_gettimeofday, P(&tv), 0), 0, "gettimeofday");
    const int64_t real_sec = now(CLOCK_REALTIME) / 1000000000;
    expect_true(tv.tv_usec >= 0 && tv.tv_usec < 1000000 && tv.tv_sec <= real_sec && tv.tv_sec + 1 >= real_sec,
                "time of day agrees with the real-time clock");
    const __kernel_old_timeval bad_tv = {1, 1000000};
    expect(sys(__NR_settimeofday, P(&bad_tv), 0), -EINVAL, "settimeofday usec range");
}

void random_pool()
{
    unsigned char buf[64] = {};
    expect(sys(__NR_getrandom, P(buf), sizeof(buf), 0), sizeof(buf), "getrandom");
    expect(sys(__NR_getrandom, P(buf), sizeof(buf), 6), -EINVAL, "insecure with random");
    expect(sys(__NR_getrandom, P(buf), sizeof(buf), 8), -EINVAL, "unknown flag");
    expect(sys(__NR_getrandom, P(buf), 16, 4), 16, "insecure never waits");
    expect(sys(__NR_getrandom, 16, 16, 0), -EFAULT, "unwritable buffer");
    int nonzero = 0;
    for (unsigned char c : buf)
        nonzero += c != 0;
    expect_true(nonzero > 32, "random bytes look random");
}

void futexes()
{
    static unsigned word = 1, other = 5;
    const long priv = FUTEX_PRIVATE_FLAG;
    expect(sys(__NR_futex, P(&word), FUTEX_WAIT | priv, 2, 0, 0, 0), -EAGAIN, "wait on a changed word");
    expect(sys(__NR_futex, P(&word), FUTEX_WAKE | priv, 1, 0, 0, 0), 0, "wake nobody");
    const __kernel_timespec ten_ms = {0, 10000000};
    const int64_t before = now(CLOCK_MONOTONIC);
    expect(sys(__NR_futex, P(&word), FUTEX_WAIT | priv, 1, P(&ten_ms), 0, 0), -ETIMEDOUT, "timed wait");
    expect_true(now(CLOCK_MONOTONIC) - before >= 10000000, "timed wait lasted");
    expect(sys(__NR_futex, P(&word), FUTEX_WAIT, 1, P(&ten_ms), 0, 0), -ETIMEDOUT, "shared timed wait");
    expect(sys(__NR_futex, P(&word) + 2, FUTEX_WAKE | priv, 1, 0, 0, 0), -EINVAL, "misaligned word");
    expect(sys(__NR_futex, P(&word), FUTEX_WAKE_OP | priv, 1, 1, P(&other), FUTEX_OP(FUTEX_OP_ADD, 3, FUTEX_OP_CMP_GT, 4)),
           0, "wake-op");
    expect(other, 8, "wake-op changed the second word");
    expect(sys(__NR_futex, P(&word), FUTEX_WAKE_OP | priv, 1, 1, 16, 0), -EFAULT, "wake-op on a bad word");
    expect(sys(__NR_futex, P(&word), FUTEX_CMP_REQUEUE | priv, 1, 1, P(&other), 7), -EAGAIN, "stale requeue");
    expect(sys(__NR_futex, P(&word), 2, 0, 0, 0, 0), -ENOSYS, "unknown command");

    static robust_list_head head = {{&head.list}, 0, nullptr};
    expect(sys(__NR_set_robust_list, P(&head), 16), -EINVAL, "robust list length");
    expect(sys(__NR_set_robust_list, P(&head), sizeof(head)), 0, "set_robust_list");
    robust_list_head *got = nullptr;
    unsigned long len = 0;
    expect(sys(__NR_get_robust_list, 0, P(&got), P(&len)), 0, "get_robust_list");
    expect_true(got == &head && len == sizeof(head), "registered head");
    expect(sys(__NR_get_robust_list, 99999, P(&got), P(&len)), -ESRCH, "unknown thread");
}

volatile int usr1_seen;
void on_usr1(int) { usr1_seen = usr1_seen + 1; }

// A child that signals us after a short while, for sleeps to be cut short.
long signal_me_later(int sig, int64_t after_ns, int second_sig = 0)
{
    const long parent = getpid();
    const long pid = fork();
    if (pid == 0) {
        const __kernel_timespec t = {0, after_ns};
        nanosleep(&t, nullptr);
        sys(__NR_kill, parent, sig);
        if (second_sig) {
            nanosleep(&t, nullptr);
            sys(__NR_kill, parent, second_sig);
        }
        exit_group(0);
    }
    return pid;
}

void reap(long pid)
{
    int status = 0;
    wait4((int)pid, &status, 0, nullptr);
}

void interrupted_sleeps()
{
    expect(kv_sigaction(SIGUSR1, (unsigned long)&on_usr1, 0), 0, "handler");

    const __kernel_timespec long_sleep = {0, 400000000};
    __kernel_timespec rem = {};
    long child = signal_me_later(SIGUSR1, 20000000);
    expect(nanosleep(&long_sleep, &rem), -EINTR, "handled signal ends a sleep");
    expect_true(usr1_seen == 1, "handler ran");
    expect_true(rem.tv_sec == 0 && rem.tv_nsec > 100000000 && rem.tv_nsec < 400000000, "time left reported");
    reap(child);

    static unsigned word = 0;
    child = signal_me_later(SIGUSR1, 20000000);
    expect(sys(__NR_futex, P(&word), FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, P(&long_sleep), 0, 0), -EINTR,
           "handled signal ends a timed futex wait");
    reap(child);

    // Stopped and continued, the sleep resumes on its own and still ends
    // at the time first asked for.
    const __kernel_timespec sleep = {0, 100000000};
    const int64_t before = now(CLOCK_MONOTONIC);
    child = signal_me_later(SIGSTOP, 20000000, SIGCONT);
    expect(nanosleep(&sleep, nullptr), 0, "sleep across stop and continue");
    const int64_t slept = now(CLOCK_MONOTONIC) - before;
    expect_true(slept >= 100000000 && slept < 300000000, "restarted sleep keeps its end");
    reap(child);
}

void policies()
{
    expect(sys(__NR_sched_getscheduler, 0), 0, "normal policy");
    expect(sys(__NR_sched_get_priority_max, 1), 99, "FIFO max");
    expect(sys(__NR_sched_get_priority_min, 2), 1, "RR min");
    expect(sys(__NR_sched_get_priority_max, 4), -EINVAL, "policy 4");
    int prio = 10;
    expect(sys(__NR_sched_setscheduler, 0, 1, P(&prio)), 0, "become FIFO");
    expect(sys(__NR_sched_getscheduler, 0), 1, "FIFO now");
    prio = 0;
    expect(sys(__NR_sched_getparam, 0, P(&prio)), 0, "getparam");
    expect(prio, 10, "FIFO priority");
    expect(sys(__NR_sched_setscheduler, 0, 0, P(&prio)), -EINVAL, "normal with a priority");
    prio = 0;
    expect(sys(__NR_sched_setscheduler, 0, 0, P(&prio)), 0, "back to normal");
    expect(sys(__NR_sched_yield), 0, "yield");
    unsigned long mask[4] = {};
    expect(sys(__NR_sched_getaffinity, 0, 4, P(mask)), -EINVAL, "affinity length");
    expect(sys(__NR_sched_getaffinity, 0, sizeof(mask), P(mask)), sizeof(mask), "getaffinity");
    expect(mask[0] & 1, 1, "CPU 0 allowed");
}

} // namespace

int main(int, char **, char **)
{
    identity();
    sessions();
    limits_and_usage();
    clocks();
    random_pool();
    futexes();
    interrupted_sleeps();
    policies();
    kv_result(ok, "ids");
    reboot(REBOOT_CMD_POWER_OFF);
    return ok ? 0 : 1;
}
