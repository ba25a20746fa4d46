// EL0 reads of the CPU identification registers: the kernel answers them
// from its system-wide view, hiding what programs must not rely on, and an
// identification register outside that space stays undefined.
#include "kv.h"

namespace {

#define MRS(name)                                                                                  \
    ({                                                                                             \
        unsigned long v_;                                                                          \
        __asm__ volatile("mrs %0, " #name : "=r"(v_));                                             \
        v_;                                                                                        \
    })

constexpr unsigned long HWCAP_AES = 1UL << 3, HWCAP_CPUID = 1UL << 11, HWCAP_SVE = 1UL << 22;

bool check(bool ok, const char *what, unsigned long value)
{
    printf("mrs-emul: %-28s 0x%lx%s\n", what, value, ok ? "" : "  <- wrong");
    return ok;
}

unsigned long field(unsigned long reg, int shift) { return (reg >> shift) & 0xf; }

bool reads_sanitised_values()
{
    const unsigned long hwcap = getauxval(AT_HWCAP);
    const unsigned long midr = MRS(midr_el1);
    const unsigned long mpidr = MRS(mpidr_el1);
    const unsigned long revidr = MRS(revidr_el1);
    const unsigned long pfr0 = MRS(id_aa64pfr0_el1);
    const unsigned long isar0 = MRS(id_aa64isar0_el1);
    const unsigned long mmfr0 = MRS(id_aa64mmfr0_el1);
    const unsigned long zfr0 = MRS(s3_0_c0_c4_4);       // ID_AA64ZFR0_EL1
    const unsigned long unallocated = MRS(s3_0_c0_c7_7); // nothing lives here
    unsigned long into_xzr;
    // Rt = 31 discards the value; the instruction must still be stepped over.
    __asm__ volatile("mrs xzr, id_aa64isar1_el1\n\tmov %0, #1" : "=r"(into_xzr));

    bool ok = true;
    ok &= check(hwcap & HWCAP_CPUID, "AT_HWCAP has CPUID", hwcap);
    ok &= check(midr != 0 && (midr >> 32) == 0, "MIDR_EL1", midr);
    ok &= check(mpidr == 0x80000000UL, "MPIDR_EL1", mpidr);
    ok &= check(revidr == 0, "REVIDR_EL1", revidr);
    // EL0 and EL1 are hidden and read as "AArch64 only" (1), as are the
    // reserved and non-visible fields above them.
    ok &= check((pfr0 & 0xff) == 0x11, "ID_AA64PFR0_EL1 EL0/EL1", pfr0);
    ok &= check(field(pfr0, 28) == 0 && field(pfr0, 24) == 0, "ID_AA64PFR0_EL1 RAS/GIC hidden", pfr0);
    // No SVE state is kept for programs, so none is offered.
    ok &= check(field(pfr0, 32) == 0 && zfr0 == 0 && !(hwcap & HWCAP_SVE), "SVE hidden", pfr0);
    ok &= check(((hwcap & HWCAP_AES) != 0) == (field(isar0, 4) >= 1), "AES matches AT_HWCAP", isar0);
    ok &= check(field(isar0, 56) == 0, "ID_AA64ISAR0_EL1 TLB hidden", isar0);
    // Only ECV is visible; TGran*_2 read as 1 and TGran4/64 as -1 (not present).
    ok &= check((mmfr0 & 0x0fffffffffffffffUL) == 0x00000111ff000000UL, "ID_AA64MMFR0_EL1 safe values", mmfr0);
    ok &= check(unallocated == 0, "unallocated reads as zero", unallocated);
    ok &= check(into_xzr == 1, "MRS into XZR stepped over", into_xzr);
    return ok;
}

// Op1 = 1 is outside the emulated space: the read stays undefined. Needs a
// child to die of it; without fork there is nothing to report.
void outside_space_is_undefined()
{
    long pid = fork();
    if (pid == -ENOSYS) {
        printf("mrs-emul: no fork, undefined read not tried\n");
        return;
    }
    if (pid == 0) {
        unsigned long v = MRS(s3_1_c0_c0_0);
        printf("mrs-emul: CCSIDR_EL1 read gave 0x%lx\n", v);
        exit_group(0);
    }
    int status = 0;
    long r = wait4((int)pid, &status, 0, nullptr);
    const bool ok = r == pid && WIFSIGNALED(status) && WTERMSIG(status) == 4; // SIGILL
    printf("mrs-emul: fork %ld, wait4 %ld, status 0x%x\n", pid, r, status);
    kv_result(ok, "mrs-emul-sigill");
}

} // namespace

int main(int, char **, char **)
{
    kv_result(reads_sanitised_values(), "mrs-emul");
    outside_space_is_undefined();
    reboot(REBOOT_CMD_POWER_OFF);
    return 0;
}
