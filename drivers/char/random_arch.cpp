// The machine's random sources for the generator: the Arm TRNG firmware
// call, the Armv8.5 RNDR/RNDRRS instructions, and the architected counter.

#include <kovra/arm-smccc.h>
#include <kovra/arm_arch_timer.h>
#include <kovra/compiler.h>
#include <kovra/percpu-defs.h>
#include <kovra/preempt.h>

#include <asm/ptrace.h>

#include "random_internal.h"

// The firmware layer owns both of these; until it probes the TRNG the weak
// defaults say "not offered".
__attribute__((weak)) bool smccc_trng_available = false;
__attribute__((weak)) fw_conduit_kind arm_smccc_1_1_get_conduit()
{
    return SMCCC_CONDUIT_NONE;
}

DECLARE_PER_CPU(pt_regs *, irq_regs);

namespace {

constexpr unsigned long ARM_SMCCC_TRNG_RND64 = 0xC4000053UL;
constexpr unsigned int ID_AA64ISAR0_EL1_RNDR_SHIFT = 60;

// Whether the CPU implements RNDR/RNDRRS, from its ID register; read once
// at start-up and then the capability every later call tests.
bool cpu_has_rng;
bool cpu_has_rng_known;

bool read_rndr_field()
{
    unsigned long isar0;
    __asm__("mrs %0, id_aa64isar0_el1" : "=r"(isar0));
    return (isar0 >> ID_AA64ISAR0_EL1_RNDR_SHIFT) & 0xf;
}

bool rng_capable()
{
    if (!__atomic_load_n(&cpu_has_rng_known, __ATOMIC_ACQUIRE)) {
        cpu_has_rng = read_rndr_field();
        __atomic_store_n(&cpu_has_rng_known, true, __ATOMIC_RELEASE);
    }
    return cpu_has_rng;
}

// RNDR and RNDRRS report failure through PSTATE.Z (NZCV = 0b0100).
bool read_rndr(unsigned long *v)
{
    unsigned long ok;
    __asm__ volatile("mrs %0, s3_3_c2_c4_0\n\tcset %w1, ne" : "=r"(*v), "=r"(ok) : : "cc");
    return ok;
}

bool read_rndrrs(unsigned long *v)
{
    unsigned long ok;
    __asm__ volatile("mrs %0, s3_3_c2_c4_1\n\tcset %w1, ne" : "=r"(*v), "=r"(ok) : : "cc");
    return ok;
}

// Up to three words per call, taken from the highest result registers.
size_t trng_get_seed_longs(unsigned long *v, size_t max_longs)
{
    if (!smccc_trng_available)
        return 0;
    const fw_conduit_kind conduit = arm_smccc_1_1_get_conduit();
    if (conduit == SMCCC_CONDUIT_NONE)
        return 0;
    const size_t n = max_longs < 3 ? max_longs : 3;
    arm_smccc_res res;
    if (conduit == SMCCC_CONDUIT_HVC)
        __arm_smccc_hvc(ARM_SMCCC_TRNG_RND64, n * 64, 0, 0, 0, 0, 0, 0, &res);
    else
        __arm_smccc_smc(ARM_SMCCC_TRNG_RND64, n * 64, 0, 0, 0, 0, 0, 0, &res);
    if (static_cast<int>(res.a0) < 0)
        return 0;
    const unsigned long words[3] = {res.a1, res.a2, res.a3};
    for (size_t i = 0; i < n; i++)
        v[i] = words[3 - n + i];
    return n;
}

} // namespace

size_t arch_get_random_seed_longs(unsigned long *v, size_t max_longs)
{
    if (!max_longs)
        return 0;
    if (const size_t n = trng_get_seed_longs(v, max_longs))
        return n;
    return rng_capable() && read_rndrrs(v) ? 1 : 0;
}

size_t arch_get_random_longs(unsigned long *v, size_t max_longs)
{
    if (!max_longs)
        return 0;
    return rng_capable() && read_rndr(v) ? 1 : 0;
}

size_t arch_get_random_seed_longs_early(unsigned long *v, size_t max_longs)
{
    if (!max_longs)
        return 0;
    if (const size_t n = trng_get_seed_longs(v, max_longs))
        return n;
    return read_rndr_field() && read_rndr(v) ? 1 : 0;
}

size_t arch_get_random_longs_early(unsigned long *v, size_t max_longs)
{
    if (!max_longs)
        return 0;
    return rng_capable() && read_rndr(v) ? 1 : 0;
}

unsigned long random_get_entropy()
{
    return arch_timer_read_counter();
}

unsigned long random_irq_ip(unsigned long caller)
{
    if (const pt_regs *regs = this_cpu_read(irq_regs))
        return regs->pc;
    // Kernel addresses have every bit above the 48-bit range set; a
    // pointer-authentication code sits in those bits.
    return caller | 0xFFFF000000000000UL;
}
