// Address-space accounting from a program's side, under the strict
// overcommit policy ("kovra_overcommit_never" on the command line): private
// writable memory is charged and read-only or shared memory is not, munmap
// gives the charge back, mprotect and fork charge what they make writable,
// brk and mmap stop at the data and address-space limits, and threads of
// one process fault their memory in side by side.
#include "kv.h"

extern "C" long thread_run(unsigned long flags, void *stack_top, int (*fn)(long), long arg);

// clone(flags, stack) with the new thread running fn(arg) on its stack and
// leaving with exit (the thread only).
__asm__(R"(
    .text
    .globl thread_run
    .p2align 2
thread_run:
    mov x10, x2
    mov x11, x3
    mov x2, #0
    mov x3, #0
    mov x4, #0
    mov x8, #220
    svc #0
    cbnz x0, 1f
    mov x29, #0
    mov x0, x11
    blr x10
    mov x8, #93
    svc #0
1:  ret
)");

namespace {

constexpr unsigned long PAGE = 4096;
constexpr unsigned long MiB = 1UL << 20;
// The strict limit is half of RAM: two of these fit in 1 GiB, three do not.
constexpr unsigned long S = 192 * MiB;
constexpr int RLIMIT_DATA = 2, RLIMIT_AS = 9;
constexpr unsigned long RLIM_INFINITY = ~0UL;

struct rlimit_k {
    unsigned long cur, max;
};

bool check(bool ok, const char *what, long value)
{
    printf("mm-acct: %-44s %ld%s\n", what, value, ok ? "" : "  <- wrong");
    return ok;
}

long map(unsigned long len, int prot, int flags)
{
    return (long)mmap(nullptr, len, prot, flags | MAP_ANONYMOUS, -1, 0);
}

bool mapped(long r) { return !kv_mmap_failed((const void *)r); }

long unmap(long addr, unsigned long len) { return munmap((void *)addr, len); }

long mprotect(long addr, unsigned long len, int prot) { return syscall3(__NR_mprotect, addr, (long)len, prot); }

long setrlimit(int res, unsigned long cur, unsigned long max)
{
    const rlimit_k r = {cur, max};
    return syscall2(__NR_setrlimit, res, (long)&r);
}

constexpr int RW = PROT_READ | PROT_WRITE;

bool strict_policy()
{
    bool ok = true;
    long r = map(4 * S, RW, MAP_PRIVATE);
    ok &= check(r == -ENOMEM, "private writable beyond the limit", r);
    r = map(4 * S, RW, MAP_PRIVATE | MAP_NORESERVE);
    ok &= check(r == -ENOMEM, "no-reserve is charged all the same", r);
    const long ro = map(4 * S, PROT_READ, MAP_PRIVATE);
    ok &= check(mapped(ro), "private read-only is not charged", ro);
    const long sh = map(4 * S, PROT_READ, MAP_SHARED);
    ok &= check(mapped(sh), "shared read-only is not charged", sh);
    if (mapped(ro))
        unmap(ro, 4 * S);
    if (mapped(sh))
        unmap(sh, 4 * S);
    return ok;
}

bool munmap_gives_back()
{
    const long a = map(S, RW, MAP_PRIVATE), b = map(S, RW, MAP_PRIVATE);
    bool ok = check(mapped(a) && mapped(b), "two charges within the limit", mapped(a) ? b : a);
    long c = map(S, RW, MAP_PRIVATE);
    ok &= check(c == -ENOMEM, "a third is refused", c);
    long r = unmap(a, S);
    c = map(S, RW, MAP_PRIVATE);
    ok &= check(r == 0 && mapped(c), "after munmap the third fits", c);
    // Unmapping half of a mapping gives back half of its charge.
    r = unmap(c, S / 2);
    long d = map(S / 2, RW, MAP_PRIVATE);
    ok &= check(r == 0 && mapped(d), "a partial munmap gives back its part", d);
    unmap(b, S);
    unmap(c + (long)(S / 2), S / 2);
    if (mapped(d))
        unmap(d, S / 2);
    return ok;
}

bool mprotect_charges()
{
    const long a = map(S, PROT_READ, MAP_PRIVATE);
    const long b = map(S, RW, MAP_PRIVATE), x = map(S, RW, MAP_PRIVATE);
    bool ok = check(mapped(a) && mapped(b) && mapped(x), "set-up", x);
    long r = mprotect(a, S, RW);
    ok &= check(r == -ENOMEM, "mprotect writable beyond the limit", r);
    unmap(x, S);
    r = mprotect(a, S, RW);
    ok &= check(r == 0, "mprotect writable within the limit", r);
    ((volatile char *)a)[S - 1] = 1;
    unmap(a, S);
    unmap(b, S);
    return ok;
}

bool fork_charges()
{
    const long a = map(S, RW, MAP_PRIVATE), b = map(S, RW, MAP_PRIVATE);
    bool ok = check(mapped(a) && mapped(b), "set-up", b);
    long pid = fork();
    if (pid == 0)
        exit_group(3); // the copy should not have fit
    ok &= check(pid == -ENOMEM, "fork refused: the copy does not fit", pid);
    unmap(b, S);
    pid = fork();
    if (pid == 0)
        exit_group(((volatile char *)a)[0] == 0 ? 0 : 1);
    int status = -1;
    if (pid > 0)
        wait4((int)pid, &status, 0, nullptr);
    ok &= check(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "fork within the limit", status);
    unmap(a, S);
    // The child's charge went with it.
    const long c = map(S, RW, MAP_PRIVATE), d = map(S, RW, MAP_PRIVATE);
    ok &= check(mapped(c) && mapped(d), "the child's exit gave its charge back", d);
    unmap(c, S);
    unmap(d, S);
    return ok;
}

bool data_and_address_space_limits()
{
    bool ok = true;
    const long start = brk(nullptr);
    long r = setrlimit(RLIMIT_DATA, MiB, RLIM_INFINITY);
    ok &= check(r == 0, "RLIMIT_DATA 1 MiB", r);
    r = brk((void *)(start + 2 * (long)MiB));
    ok &= check(r == start, "brk beyond RLIMIT_DATA refused", r - start);
    r = brk((void *)(start + 16 * (long)PAGE));
    ok &= check(r == start + 16 * (long)PAGE, "brk within RLIMIT_DATA", r - start);
    r = map(2 * MiB, RW, MAP_PRIVATE);
    ok &= check(r == -ENOMEM, "private writable mmap beyond RLIMIT_DATA", r);
    r = map(2 * MiB, PROT_READ, MAP_PRIVATE);
    ok &= check(mapped(r), "read-only mmap is no data", r);
    if (mapped(r))
        unmap(r, 2 * MiB);
    brk((void *)start);
    setrlimit(RLIMIT_DATA, RLIM_INFINITY, RLIM_INFINITY);

    r = setrlimit(RLIMIT_AS, 64 * MiB, RLIM_INFINITY);
    ok &= check(r == 0, "RLIMIT_AS 64 MiB", r);
    r = map(128 * MiB, PROT_NONE, MAP_PRIVATE);
    ok &= check(r == -ENOMEM, "mmap beyond RLIMIT_AS", r);
    r = map(MiB, PROT_NONE, MAP_PRIVATE);
    ok &= check(mapped(r), "mmap within RLIMIT_AS", r);
    if (mapped(r))
        unmap(r, MiB);
    setrlimit(RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY);
    return ok;
}

// ---- Threads faulting side by side ----

constexpr int NTHREADS = 4;
constexpr unsigned long TPAGES = 256;
constexpr unsigned long CLONE_THREAD_FLAGS = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000;

alignas(16) unsigned char stacks[NTHREADS][16384];
volatile unsigned char *region;
volatile unsigned char *zeroes;
int done[NTHREADS];
int bad[NTHREADS];

int toucher(long i)
{
    volatile unsigned char *mine = region + i * TPAGES * PAGE;
    for (int round = 0; round < 4; round++) {
        for (unsigned long p = 0; p < TPAGES; p++) {
            mine[p * PAGE + (unsigned long)round] = (unsigned char)(i * 16 + round + p);
            bad[i] += zeroes[(i * TPAGES + p) * PAGE + (unsigned long)round] != 0;
        }
    }
    for (unsigned long p = 0; p < TPAGES; p++)
        for (int round = 0; round < 4; round++)
            bad[i] += mine[p * PAGE + (unsigned long)round] != (unsigned char)(i * 16 + round + p);
    __atomic_store_n(&done[i], 1, __ATOMIC_RELEASE);
    return 0;
}

bool threads_fault_together()
{
    const unsigned long len = NTHREADS * TPAGES * PAGE;
    const long r = map(len, RW, MAP_PRIVATE), z = map(len, PROT_READ, MAP_PRIVATE);
    bool ok = check(mapped(r) && mapped(z), "thread regions", r);
    if (!ok)
        return false;
    region = (volatile unsigned char *)r;
    zeroes = (volatile unsigned char *)z;
    int started = 0;
    for (int i = 0; i < NTHREADS; i++)
        started += thread_run(CLONE_THREAD_FLAGS, stacks[i] + sizeof(stacks[i]), toucher, i) > 0;
    ok &= check(started == NTHREADS, "threads started", started);
    // Changes of the tree take turns with the threads' faults.
    int churn = 0;
    for (int all = 0; all < started;) {
        const long t = map(16 * PAGE, RW, MAP_PRIVATE);
        if (mapped(t)) {
            ((volatile char *)t)[0] = 1;
            churn += unmap(t, 16 * PAGE) == 0;
        }
        all = 0;
        for (int i = 0; i < NTHREADS; i++)
            all += __atomic_load_n(&done[i], __ATOMIC_ACQUIRE);
    }
    int wrong = 0;
    for (int i = 0; i < NTHREADS; i++)
        wrong += bad[i];
    ok &= check(wrong == 0, "every thread saw its own writes and zeroes", wrong);
    ok &= check(churn > 0, "mmap and munmap ran meanwhile", churn);
    unmap(r, len);
    unmap(z, len);
    return ok;
}

} // namespace

int main(int, char **, char **)
{
    bool ok = strict_policy();
    ok &= munmap_gives_back();
    ok &= mprotect_charges();
    ok &= fork_charges();
    ok &= data_and_address_space_limits();
    ok &= threads_fault_together();
    kv_result(ok, "mm-acct");
    reboot(REBOOT_CMD_POWER_OFF);
    return 0;
}
