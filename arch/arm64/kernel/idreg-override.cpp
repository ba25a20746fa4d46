// Command-line options that force ID-register fields down before the
// sanitised registers are built ("id_aa64pfr1.bt=0", "arm64.nobti" ...).

#include "cpufeature_internal.h"

#include <kovra/init.h>
#include <kovra/kstrtox.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

id_reg_override kaslr_feature_override;

namespace {

u64 saved_boot_status;

constexpr u64 BOOT_STATUS_EL2_E2H_FORCED = 0x100000e12ULL;

struct ftr_set_desc_field {
    const char *name;
    u8 shift;
    u8 width; // 0 means 4
    bool (*filter)(u64 val);
};

struct ftr_set_desc {
    const char *name;
    id_reg_override *override;
    ftr_set_desc_field fields[5];
};

bool mmfr1_vh_filter(u64 val)
{
    // With E2H forced on, the kernel cannot leave EL2 for EL1.
    return !(val == 0 && saved_boot_status == BOOT_STATUS_EL2_E2H_FORCED);
}

bool pfr0_sve_filter(u64 val)
{
    if (val == 0)
        id_aa64zfr0_override = {0, ~0ULL};
    return true;
}

bool pfr1_sme_filter(u64 val)
{
    if (val == 0)
        id_aa64smfr0_override = {0, ~0ULL};
    return true;
}

constinit const ftr_set_desc regs[] = {
    {"id_aa64mmfr1", &id_aa64mmfr1_override, {{"vh", 8, 0, mmfr1_vh_filter}}},
    {"id_aa64pfr0", &id_aa64pfr0_override, {{"sve", 32, 0, pfr0_sve_filter}}},
    {"id_aa64pfr1",
     &id_aa64pfr1_override,
     {{"bt", 0, 0, nullptr}, {"mte", 8, 0, nullptr}, {"sme", 24, 0, pfr1_sme_filter}}},
    {"id_aa64isar1",
     &id_aa64isar1_override,
     {{"gpi", 28, 0, nullptr}, {"gpa", 24, 0, nullptr}, {"api", 8, 0, nullptr},
      {"apa", 4, 0, nullptr}}},
    {"id_aa64isar2", &id_aa64isar2_override, {{"gpa3", 8, 0, nullptr}, {"apa3", 12, 0, nullptr}}},
    {"id_aa64smfr0", &id_aa64smfr0_override, {{"fa64", 63, 1, nullptr}}},
    {"kaslr", &kaslr_feature_override, {{"disabled", 0, 0, nullptr}}},
};

struct alias {
    const char *alias;
    const char *feature;
};

constexpr alias aliases[] = {
    {"kvm-arm.mode=nvhe", "id_aa64mmfr1.vh=0"},
    {"kvm-arm.mode=protected", "id_aa64mmfr1.vh=0"},
    {"arm64.nosve", "id_aa64pfr0.sve=0 id_aa64pfr1.sme=0"},
    {"arm64.nosme", "id_aa64pfr1.sme=0"},
    {"arm64.nobti", "id_aa64pfr1.bt=0"},
    {"arm64.nopauth", "id_aa64isar1.gpi=0 id_aa64isar1.gpa=0 id_aa64isar1.api=0 "
                      "id_aa64isar1.apa=0 id_aa64isar2.gpa3=0 id_aa64isar2.apa3=0"},
    {"arm64.nomte", "id_aa64pfr1.mte=0"},
    {"nokaslr", "kaslr.disabled=1"},
};

constexpr size_t FTR_DESC_NAME_LEN = 20;
constexpr size_t FTR_ALIAS_OPTION_LEN = 255;

char norm(char c) { return c == '-' ? '_' : c; }

// Option names compare with '-' and '_' as the same character.
bool prefix_matches(const char *text, size_t len, const char *prefix, size_t *consumed)
{
    size_t i = 0;
    for (; prefix[i]; i++)
        if (i >= len || norm(text[i]) != norm(prefix[i]))
            return false;
    *consumed = i;
    return true;
}

bool word_equals(const char *text, size_t len, const char *word)
{
    size_t n;
    return prefix_matches(text, len, word, &n) && n == len;
}

void match_options(const char *cmdline, size_t len)
{
    char buf[FTR_ALIAS_OPTION_LEN + 1];
    for (const ftr_set_desc &reg : regs) {
        for (const ftr_set_desc_field &f : reg.fields) {
            if (!f.name)
                break;
            char opt[2 * FTR_DESC_NAME_LEN];
            snprintf(opt, sizeof(opt), "%s.%s=", reg.name, f.name);
            size_t n;
            if (!prefix_matches(cmdline, len, opt, &n))
                continue;
            const size_t vlen = len - n;
            memcpy(buf, cmdline + n, vlen);
            buf[vlen] = '\0';
            unsigned long long v;
            if (kstrtoull(buf, 0, &v))
                continue;
            const unsigned width = f.width ? f.width : 4;
            const u64 fmask = (width == 64 ? ~0ULL : (1ULL << width) - 1) << f.shift;
            if (f.filter && !f.filter(v)) {
                reg.override->val |= fmask;
                reg.override->mask &= ~fmask;
                continue;
            }
            reg.override->val = (reg.override->val & ~fmask) | ((v << f.shift) & fmask);
            reg.override->mask |= fmask;
            return;
        }
    }
}

const char *skip_spaces(const char *s)
{
    while (*s == ' ' || *s == '\t' || *s == '\n')
        s++;
    return s;
}

void parse_cmdline(const char *cmdline, bool parse_aliases)
{
    while (true) {
        cmdline = skip_spaces(cmdline);
        size_t len = 0;
        while (cmdline[len] && cmdline[len] != ' ' && cmdline[len] != '\t' && cmdline[len] != '\n')
            len++;
        if (!len)
            return;
        if (len > FTR_ALIAS_OPTION_LEN)
            len = FTR_ALIAS_OPTION_LEN;
        if (len == 2 && cmdline[0] == '-' && cmdline[1] == '-')
            return;
        match_options(cmdline, len);
        if (parse_aliases)
            for (const alias &a : aliases)
                if (word_equals(cmdline, len, a.alias))
                    parse_cmdline(a.feature, false);
        cmdline += len;
    }
}

} // namespace

void init_feature_override(u64 boot_status)
{
    for (const ftr_set_desc &reg : regs)
        *reg.override = {0, 0};
    saved_boot_status = boot_status;
    parse_cmdline(boot_cmdline, true);
    // This kernel keeps no SVE or SME register state for tasks: whatever
    // the command line says, neither is offered.
    parse_cmdline("arm64.nosve", true);
}
