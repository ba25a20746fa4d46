// The vDSO from a program's side: it is mapped and announced in the
// auxiliary vector, its clocks agree with the system calls, and a signal
// handler installed without a restorer returns through its trampoline.
#include "kv.h"

#include <abi/signal.h>

namespace {

bool ok = true;

void expect(bool cond, const char *what)
{
    if (!cond) {
        printf("vdso: %s\n", what);
        ok = false;
    }
}

// Just enough of the ELF dynamic format to find a symbol by name.
struct elf_sym {
    uint32_t name;
    uint8_t info, other;
    uint16_t shndx;
    uint64_t value, size;
};
struct elf_dyn {
    int64_t tag;
    uint64_t val;
};

uintptr_t find_symbol(uintptr_t base, const char *want)
{
    const auto *ehdr = reinterpret_cast<const uint8_t *>(base);
    const uint64_t phoff = *reinterpret_cast<const uint64_t *>(ehdr + 32);
    const uint16_t phnum = *reinterpret_cast<const uint16_t *>(ehdr + 56);
    const elf_dyn *dyn = nullptr;
    for (uint16_t i = 0; i < phnum; i++) {
        const auto *ph = reinterpret_cast<const uint32_t *>(ehdr + phoff + i * 56u);
        if (ph[0] == 2) // PT_DYNAMIC
            dyn = reinterpret_cast<const elf_dyn *>(base + *reinterpret_cast<const uint64_t *>(ph + 4));
    }
    if (!dyn)
        return 0;
    const elf_sym *syms = nullptr;
    const char *strs = nullptr;
    const uint32_t *hash = nullptr;
    for (; dyn->tag; dyn++) {
        if (dyn->tag == 4) // DT_HASH
            hash = reinterpret_cast<const uint32_t *>(base + dyn->val);
        else if (dyn->tag == 5) // DT_STRTAB
            strs = reinterpret_cast<const char *>(base + dyn->val);
        else if (dyn->tag == 6) // DT_SYMTAB
            syms = reinterpret_cast<const elf_sym *>(base + dyn->val);
    }
    if (!syms || !strs || !hash)
        return 0;
    for (uint32_t i = 0; i < hash[1]; i++)
        if (syms[i].shndx && !strcmp(strs + syms[i].name, want))
            return base + syms[i].value;
    return 0;
}

using clock_fn = int (*)(int, __kernel_timespec *);

int64_t ns_of(const __kernel_timespec &t)
{
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

volatile int handled;

void on_usr1(int)
{
    handled = handled + 1;
}

} // namespace

int main(int, char **, char **)
{
    const uintptr_t base = getauxval(AT_SYSINFO_EHDR);
    expect(base && !(base & 4095), "AT_SYSINFO_EHDR is missing or not page aligned");
    if (base)
        expect(!memcmp(reinterpret_cast<const void *>(base), "\177ELF", 4), "no ELF header at the vDSO");

    const auto gettime = reinterpret_cast<clock_fn>(base ? find_symbol(base, "__kernel_clock_gettime") : 0);
    const auto getres = reinterpret_cast<clock_fn>(base ? find_symbol(base, "__kernel_clock_getres") : 0);
    expect(gettime && getres && base && find_symbol(base, "__kernel_rt_sigreturn"), "symbols missing");
    if (gettime && getres) {
        // Each clock read through the vDSO lies between two system-call reads.
        static const int clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_MONOTONIC_RAW};
        for (int clk : clocks) {
            __kernel_timespec a, b, c;
            syscall2(__NR_clock_gettime, clk, (long)&a);
            expect(gettime(clk, &b) == 0, "vDSO clock_gettime failed");
            syscall2(__NR_clock_gettime, clk, (long)&c);
            if (!(ns_of(a) <= ns_of(b) && ns_of(b) <= ns_of(c))) {
                printf("vdso: clock %d: %ld.%09ld not within %ld.%09ld..%ld.%09ld\n", clk,
                       (long)b.tv_sec, (long)b.tv_nsec, (long)a.tv_sec, (long)a.tv_nsec,
                       (long)c.tv_sec, (long)c.tv_nsec);
                ok = false;
            }
        }
        __kernel_timespec res;
        expect(getres(CLOCK_REALTIME_COARSE, &res) == 0 && res.tv_sec == 0 && res.tv_nsec == 4000000,
               "coarse resolution is not 4 ms");
        expect(gettime(16, &res) == -EINVAL, "clock 16 is not refused");
    }

    // No SA_RESTORER: the handler must come back through the vDSO.
    sigaction_k sa = {};
    sa.handler = reinterpret_cast<uint64_t>(on_usr1);
    expect(syscall4(__NR_rt_sigaction, SIGUSR1, (long)&sa, 0, 8) == 0, "rt_sigaction failed");
    syscall2(__NR_kill, getpid(), SIGUSR1);
    expect(handled == 1, "handler did not run once");
    kv_result(ok, "vdso");
    reboot(REBOOT_CMD_POWER_OFF);
    return ok ? 0 : 1;
}
