// The hardware-capability words of the auxiliary vector, from the boot
// CPU's ID registers.

#include <kovra/types.h>
#include <asm/processor.h>
#include <asm/sysreg.h>

namespace {

enum id_reg : u8 { ISAR0, ISAR1, ISAR2, PFR0, PFR1, MMFR0, MMFR1, MMFR2, NR_ID_REGS };

struct hwcap_entry {
    id_reg reg;
    u8 shift;
    bool is_signed;
    s8 min;
    u8 bit; // 64 and up: AT_HWCAP2 bit - 64
};

// The SVE family is left out: the kernel does not hold SVE register state
// across a switch, so a program must not be told it can use it.
constexpr hwcap_entry hwcaps[] = {
    {ISAR0, 4, false, 2, 4},   {ISAR0, 4, false, 1, 3},   {ISAR0, 8, false, 1, 5},
    {ISAR0, 12, false, 1, 6},  {ISAR0, 12, false, 2, 21}, {ISAR0, 16, false, 1, 7},
    {ISAR0, 20, false, 2, 8},  {ISAR0, 28, false, 1, 12}, {ISAR0, 32, false, 1, 17},
    {ISAR0, 36, false, 1, 18}, {ISAR0, 40, false, 1, 19}, {ISAR0, 44, false, 1, 20},
    {ISAR0, 48, false, 1, 23}, {ISAR0, 52, false, 1, 27}, {ISAR0, 52, false, 2, 71},
    {ISAR0, 60, false, 1, 80}, {PFR0, 16, true, 0, 0},    {PFR0, 16, true, 1, 9},
    {PFR0, 20, true, 0, 1},    {PFR0, 20, true, 1, 10},   {PFR0, 48, false, 1, 24},
    {ISAR1, 0, false, 1, 16},  {ISAR1, 0, false, 2, 64},  {ISAR1, 12, false, 1, 13},
    {ISAR1, 16, false, 1, 14}, {ISAR1, 20, false, 1, 15}, {ISAR1, 20, false, 2, 26},
    {ISAR1, 32, false, 1, 72}, {ISAR1, 36, false, 1, 29}, {ISAR1, 44, false, 1, 78},
    {ISAR1, 44, false, 2, 96}, {ISAR1, 48, false, 1, 79}, {ISAR1, 52, false, 1, 77},
    {MMFR2, 32, false, 1, 25}, {PFR1, 4, false, 2, 28},   {PFR1, 0, false, 1, 81},
    {ISAR1, 4, false, 1, 30},  {ISAR2, 12, false, 1, 30}, {ISAR1, 8, false, 1, 30},
    {ISAR1, 24, false, 1, 31}, {ISAR2, 8, false, 1, 31},  {ISAR1, 28, false, 1, 31},
    {MMFR0, 60, false, 1, 83}, {MMFR1, 44, false, 1, 84}, {ISAR2, 4, false, 1, 85},
    {ISAR2, 0, false, 2, 95},
};

constexpr unsigned KERNEL_HWCAP_CPUID = 11;

void read_id_regs(u64 *r)
{
    r[ISAR0] = read_sysreg(id_aa64isar0_el1);
    r[ISAR1] = read_sysreg(id_aa64isar1_el1);
    r[ISAR2] = read_sysreg(s3_0_c0_c6_2); // ID_AA64ISAR2_EL1
    r[PFR0] = read_sysreg(id_aa64pfr0_el1);
    r[PFR1] = read_sysreg(id_aa64pfr1_el1);
    r[MMFR0] = read_sysreg(id_aa64mmfr0_el1);
    r[MMFR1] = read_sysreg(id_aa64mmfr1_el1);
    r[MMFR2] = read_sysreg(id_aa64mmfr2_el1);
}

void compute(u64 words[2])
{
    u64 regs[NR_ID_REGS];
    read_id_regs(regs);
    words[0] = 1UL << KERNEL_HWCAP_CPUID;
    words[1] = 0;
    for (const hwcap_entry &e : hwcaps) {
        const u64 raw = (regs[e.reg] >> e.shift) & 0xf;
        const int field = e.is_signed ? static_cast<int>(static_cast<s64>(raw << 60) >> 60) : static_cast<int>(raw);
        if (field >= e.min)
            words[e.bit / 64] |= 1UL << (e.bit % 64);
    }
}

} // namespace

unsigned long cpu_get_elf_hwcap()
{
    u64 w[2];
    compute(w);
    return w[0];
}

unsigned long cpu_get_elf_hwcap2()
{
    u64 w[2];
    compute(w);
    return w[1];
}
