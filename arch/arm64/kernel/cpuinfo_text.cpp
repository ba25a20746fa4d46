// The text of /proc/cpuinfo: one paragraph per online CPU, with the feature
// names of the reader's kind (AArch64 or AArch32).

#include "cpufeature_internal.h"

#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/delay.h>
#include <kovra/percpu-defs.h>
#include <kovra/sched.h>
#include <kovra/seq_buf.h>

namespace {

// AArch64 capability names by bit; bits 32 to 63 are unnamed.
constexpr const char *hwcap_str[] = {
    "fp", "asimd", "evtstrm", "aes", "pmull", "sha1", "sha2", "crc32", "atomics", "fphp",
    "asimdhp", "cpuid", "asimdrdm", "jscvt", "fcma", "lrcpc", "dcpop", "sha3", "sm3", "sm4",
    "asimddp", "sha512", "sve", "asimdfhm", "dit", "uscat", "ilrcpc", "flagm", "ssbs", "sb",
    "paca", "pacg",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,
    "dcpodp", "sve2", "sveaes", "svepmull", "svebitperm", "svesha3", "svesm4", "flagm2", "frint",
    "svei8mm", "svef32mm", "svef64mm", "svebf16", "i8mm", "bf16", "dgh", "rng", "bti", "mte",
    "ecv", "afp", "rpres", "mte3", "sme", "smei16i64", "smef64f64", "smei8i32", "smef16f32",
    "smeb16f32", "smef32f32", "smefa64", "wfxt", "ebf16", "sveebf16",
};
static_assert(sizeof(hwcap_str) / sizeof(hwcap_str[0]) == 98);

constexpr const char *compat_hwcap_str[] = {
    "swp",  "half", "thumb", nullptr, "fastmult", nullptr, "vfp",   "edsp",   nullptr, nullptr, nullptr,
    nullptr, "neon", "vfpv3", nullptr, "tls",     "vfpv4", "idiva", "idivt", nullptr, "lpae",  "evtstrm",
};
static_assert(sizeof(compat_hwcap_str) / sizeof(compat_hwcap_str[0]) == 22);

constexpr const char *compat_hwcap2_str[] = {"aes", "pmull", "sha1", "sha2", "crc32"};

constexpr unsigned int PERSONALITY_32BIT = 8;
constexpr unsigned long HZ = 250;

void show_features(seq_buf *m, const cpuinfo_hwcaps &caps, bool compat)
{
    seq_buf_puts(m, "Features\t:");
    if (compat) {
        for (unsigned j = 0; j < 22; j++) {
            if (!(caps.compat_hwcap & (1U << j)))
                continue;
            if (WARN_ON(!compat_hwcap_str[j]))
                continue;
            seq_buf_printf(m, " %s", compat_hwcap_str[j]);
        }
        for (unsigned j = 0; j < 5; j++)
            if (caps.compat_hwcap2 & (1U << j))
                seq_buf_printf(m, " %s", compat_hwcap2_str[j]);
    } else {
        for (unsigned j = 0; j < 98; j++)
            if (((caps.elf_hwcap[j / 64] >> (j % 64)) & 1) && hwcap_str[j])
                seq_buf_printf(m, " %s", hwcap_str[j]);
    }
    seq_buf_puts(m, "\n");
}

} // namespace

void cpuinfo_show_cpu(seq_buf *m, unsigned int cpu, u32 midr, const cpuinfo_hwcaps &caps, bool compat,
                      unsigned long lpj)
{
    seq_buf_printf(m, "processor\t: %u\n", cpu);
    if (compat)
        seq_buf_printf(m, "model name\t: ARMv8 Processor rev %u (%s)\n", midr & 0xf, "v8l");
    seq_buf_printf(m, "BogoMIPS\t: %lu.%02lu\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100);
    show_features(m, caps, compat);
    seq_buf_printf(m, "CPU implementer\t: 0x%02x\n", midr >> 24);
    seq_buf_printf(m, "CPU architecture: 8\n");
    seq_buf_printf(m, "CPU variant\t: 0x%x\n", (midr >> 20) & 0xf);
    seq_buf_printf(m, "CPU part\t: 0x%03x\n", (midr >> 4) & 0xfff);
    seq_buf_printf(m, "CPU revision\t: %u\n\n", midr & 0xf);
}

void cpuinfo_show(seq_buf *m, bool compat)
{
    const cpuinfo_hwcaps caps = {{elf_hwcap[0], elf_hwcap[1]}, compat_elf_hwcap, compat_elf_hwcap2};
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpumask_test_cpu(cpu, cpu_online_mask))
            continue;
        cpuinfo_show_cpu(m, cpu, static_cast<u32>(per_cpu(cpu_data, cpu).reg_midr), caps, compat,
                         loops_per_jiffy);
    }
}

bool cpuinfo_reader_is_compat()
{
    return (current->personality & 0xff) == PERSONALITY_32BIT;
}
