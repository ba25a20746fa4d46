// Command-line overrides of ID-register fields.

#include <gtest/gtest.h>

#include <cstring>

#include <kovra/init.h>

#include "../../../arch/arm64/kernel/cpufeature_internal.h"
#include "cpu_env.h"

void init_feature_override(u64 boot_status);
extern id_reg_override kaslr_feature_override;

namespace {

void scan(const char *cmdline, u64 boot_status = 0)
{
    strncpy(boot_cmdline, cmdline, COMMAND_LINE_SIZE - 1);
    init_feature_override(boot_status);
}

struct Case {
    const char *cmdline;
    id_reg_override *ovr;
    u64 val, mask; // compared under check_mask
    u64 check_mask;
};

TEST(IdregOverride, Tokens)
{
    const Case cases[] = {
        {"id_aa64pfr1.bt=0", &id_aa64pfr1_override, 0, 0xf, 0xf},
        {"id-aa64pfr1.bt=0", &id_aa64pfr1_override, 0, 0xf, 0xf}, // dashes as underscores
        {"quiet arm64.nobti", &id_aa64pfr1_override, 0, 0xf, 0xf},
        {"-- arm64.nobti", &id_aa64pfr1_override, 0, 0, 0xf}, // not scanned after "--"
        {"arm64.nobtix", &id_aa64pfr1_override, 0, 0, 0xf},   // aliases are whole words
        {"id_aa64pfr1.bt=x", &id_aa64pfr1_override, 0, 0, 0xf}, // malformed number
        {"id_aa64pfr1.mte=0x13", &id_aa64pfr1_override, 0x300, 0xf00, 0xf00}, // cut to width
        {"arm64.nopauth", &id_aa64isar1_override, 0, 0xff000ff0, ~0ULL},
        {"arm64.nopauth", &id_aa64isar2_override, 0, 0xff00, ~0ULL},
        {"id_aa64smfr0.fa64=0", &id_aa64smfr0_override, 0, ~0ULL, ~0ULL}, // sme=0 clears it all
        {"nokaslr", &kaslr_feature_override, 1, 0xf, ~0ULL},
        {"id_aa64mmfr1.vh=0", &id_aa64mmfr1_override, 0, 0xf00, ~0ULL},
    };
    for (const Case &c : cases) {
        scan(c.cmdline);
        EXPECT_EQ(c.ovr->val & c.check_mask, c.val) << c.cmdline;
        EXPECT_EQ(c.ovr->mask & c.check_mask, c.mask) << c.cmdline;
    }
}

TEST(IdregOverride, NoSveClearsVectorRegisters)
{
    scan("arm64.nosve");
    EXPECT_EQ(id_aa64pfr0_override.mask, 0xfULL << 32);
    EXPECT_EQ(id_aa64pfr0_override.val, 0u);
    EXPECT_EQ(id_aa64zfr0_override.mask, ~0ULL);
    EXPECT_EQ(id_aa64smfr0_override.mask, ~0ULL);
    EXPECT_EQ(id_aa64pfr1_override.mask, 0xfULL << 24);
}

// Entered at EL2 with E2H forced, the kernel cannot give up VHE: the option
// is recorded as impossible and reported when the register is built.
TEST(IdregOverride, VheRefusedWhenE2hForced)
{
    reset_cpu_features();
    scan("id_aa64mmfr1.vh=0", 0x100000e12ULL);
    EXPECT_EQ(id_aa64mmfr1_override.mask & 0xf00, 0u);
    EXPECT_EQ(id_aa64mmfr1_override.val & 0xf00, 0xf00u);
    take_log();
    init_cpu_ftr_reg(SYS_ID_AA64MMFR1_EL1, 0x100);
    EXPECT_EQ(take_log(),
              "\001" "4" "CPU features: SYS_ID_AA64MMFR1_EL1[11:8]: impossible override, ignored\n");
    EXPECT_EQ(read_sanitised_ftr_reg(SYS_ID_AA64MMFR1_EL1), 0x100u);
}

TEST(IdregOverride, LongTokenIsCut)
{
    std::string line(300, 'a');
    line += " arm64.nobti";
    scan(line.c_str());
    EXPECT_EQ(id_aa64pfr1_override.mask & 0xf, 0xfu);
}

} // namespace
