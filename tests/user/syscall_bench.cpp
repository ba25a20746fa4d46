// Measures the round trip of the cheapest system calls with the virtual
// counter, prints one line per call and powers the machine off. As /init
// it also marks the moment user space first speaks, for boot timing.
#include "kv.h"

namespace {

inline unsigned long counter()
{
    unsigned long v;
    asm volatile("isb; mrs %0, cntvct_el0" : "=r"(v));
    return v;
}

inline unsigned long counter_hz()
{
    unsigned long v;
    asm volatile("mrs %0, cntfrq_el0" : "=r"(v));
    return v;
}

// An unknown number: the kernel's cheapest path in and out.
inline long null_syscall()
{
    register long x8 asm("x8") = 450 + 1;
    register long x0 asm("x0");
    asm volatile("svc #0" : "=r"(x0) : "r"(x8) : "memory");
    return x0;
}

template <typename Call> void measure(const char *name, Call call)
{
    constexpr int rounds = 200000;
    for (int i = 0; i < 1000; i++)
        call();
    const unsigned long start = counter();
    for (int i = 0; i < rounds; i++)
        call();
    const unsigned long ticks = counter() - start;
    const unsigned long ps = ticks * (1000000000000UL / counter_hz()) / rounds;
    printf("bench: %s %lu.%03lu us\n", name, ps / 1000000, (ps / 1000) % 1000);
}

} // namespace

int main(int, char **, char **)
{
    printf("bench: first line from /init\n");
    measure("getpid", [] { getpid(); });
    measure("enosys", [] { null_syscall(); });
    kv_result(true, "syscall_bench");
    reboot(REBOOT_CMD_POWER_OFF);
    return 0;
}
