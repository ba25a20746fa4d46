// Boot-time check of the patched kernel, when the command line holds
// "kovra_alt_test": after the system-wide pass every record's site must
// hold what the system decided. Callback sites of the entry code carry the
// branch-history loop count, the firmware call for the conduit in use and
// the store-bypass and isolation switches; plain records of a capability
// that is set carry their replacement; the capability tests compiled into
// C++ answer as the capability bits do.

#include "alternative_internal.h"
#include "cpufeature_internal.h"

#include <kovra/arm-smccc.h>
#include <kovra/init.h>
#include <kovra/printk.h>
#include <kovra/sched_clock.h>
#include <asm/alternative.h>
#include <asm/cpucaps.h>
#include <asm/cpufeature.h>
#include <asm/insn.h>
#include <asm/spectre.h>

namespace {

constexpr u32 INSN_HVC_0 = 0xd4000002;
constexpr u32 INSN_SMC_0 = 0xd4000003;

bool alt_test_wanted;

int alt_test_setup(char *)
{
    alt_test_wanted = true;
    return 1;
}
__setup("kovra_alt_test", alt_test_setup);

struct site_counts {
    unsigned loop, conduit, ssbd, kpti, final, plain;
    bool ok = true;
};

void fail(site_counts &c, const alt_instr *a, const char *what, u32 word)
{
    c.ok = false;
    pr_err("alternatives test: %s site at %px holds %08x (capability %u)\n", what, alt_orig_ptr(a), word,
           a->cpufeature & ~ARM64_CB_BIT);
}

bool ssbd_call_possible()
{
    return spectre_v4_mitigations_dynamic() && !cpus_have_cap(ARM64_SSBS);
}

u32 conduit_insn()
{
    switch (arm_smccc_1_1_get_conduit()) {
    case SMCCC_CONDUIT_HVC:
        return INSN_HVC_0;
    case SMCCC_CONDUIT_SMC:
        return INSN_SMC_0;
    default:
        return AARCH64_INSN_NOP;
    }
}

void check_callback_site(site_counts &c, const alt_instr *a)
{
    const void *cb = alt_repl_ptr(a);
    const unsigned cap = a->cpufeature & ~ARM64_CB_BIT;
    const u32 w = *alt_orig_ptr(a);
    if (cb == reinterpret_cast<const void *>(spectre_bhb_patch_loop_iter)) {
        c.loop++;
        const bool movz_w30 = (w & 0xffe0001f) == 0x5280001e;
        if (!movz_w30 || ((w >> 5) & 0xffff) != get_spectre_bhb_loop_value())
            fail(c, a, "loop count", w);
    } else if (cb == reinterpret_cast<const void *>(smccc_patch_fw_mitigation_conduit)) {
        c.conduit++;
        if (w != conduit_insn())
            fail(c, a, "firmware conduit", w);
    } else if (cb == reinterpret_cast<const void *>(spectre_v4_patch_fw_mitigation_enable)) {
        c.ssbd++;
        if ((w == AARCH64_INSN_NOP) != ssbd_call_possible())
            fail(c, a, "store-bypass call", w);
    } else if (cb == reinterpret_cast<const void *>(alt_cb_patch_nops)) {
        if (cap == ARM64_UNMAP_KERNEL_AT_EL0)
            c.kpti++;
        else if (cap == ARM64_ALWAYS_SYSTEM)
            c.final++;
        for (int i = 0; i < a->orig_len / 4; i++)
            if ((alt_orig_ptr(a)[i] == AARCH64_INSN_NOP) != cpus_have_cap(cap))
                fail(c, a, "NOP-patched", alt_orig_ptr(a)[i]);
    }
}

// A replacement branch was re-aimed from its new place: compare targets.
bool same_insn(const u32 *orig, const u32 *repl)
{
    if (!aarch64_insn_is_branch_imm(*repl))
        return *orig == *repl;
    const unsigned long to = reinterpret_cast<unsigned long>(orig) + aarch64_get_branch_offset(*orig);
    const unsigned long tr = reinterpret_cast<unsigned long>(repl) + aarch64_get_branch_offset(*repl);
    return aarch64_insn_is_branch_imm(*orig) && to == tr;
}

void check_plain_site(site_counts &c, const alt_instr *a)
{
    if (!cpus_have_cap(a->cpufeature))
        return;
    c.plain++;
    for (int i = 0; i < a->orig_len / 4; i++)
        if (!same_insn(alt_orig_ptr(a) + i, alt_repl_ptr(a) + i))
            fail(c, a, "replaced", alt_orig_ptr(a)[i]);
}

// The compiled-in tests against the bits, for a spread of capabilities.
bool check_final_tests()
{
    struct {
        unsigned cap;
        bool patched;
    } const caps[] = {
        {ARM64_HAS_PAN, cpus_have_final_cap(ARM64_HAS_PAN)},
        {ARM64_HAS_CNP, cpus_have_final_cap(ARM64_HAS_CNP)},
        {ARM64_SPECTRE_V2, cpus_have_final_cap(ARM64_SPECTRE_V2)},
        {ARM64_UNMAP_KERNEL_AT_EL0, cpus_have_final_cap(ARM64_UNMAP_KERNEL_AT_EL0)},
        {ARM64_HAS_NO_FPSIMD, cpus_have_final_cap(ARM64_HAS_NO_FPSIMD)},
    };
    bool ok = system_capabilities_finalized();
    for (const auto &c : caps) {
        if (c.patched != cpus_have_cap(c.cap)) {
            pr_err("alternatives test: capability %u tests %d, bit says %d\n", c.cap, c.patched,
                   cpus_have_cap(c.cap));
            ok = false;
        }
    }
    return ok;
}

// What a capability test costs where it sits in a loop: the patched form
// against a call that reads the bitmap. Reported, not judged.
template <typename Test> noinline unsigned count_hits(unsigned n, Test test)
{
    unsigned hits = 0;
    for (unsigned i = 0; i < n; i++) {
        __asm__ volatile("" ::: "memory");
        hits += test();
    }
    return hits;
}

void report_test_cost()
{
    constexpr unsigned N = 1000000;
    u64 t0 = sched_clock();
    const unsigned a = count_hits(N, [] { return cpus_have_final_cap(ARM64_HAS_PAN); });
    u64 t1 = sched_clock();
    const unsigned b = count_hits(N, [] { return cpus_have_cap(ARM64_HAS_PAN); });
    u64 t2 = sched_clock();
    pr_info("alternatives test: capability test %llu ps patched, %llu ps from the bitmap (%u, %u)\n",
            (t1 - t0) * 1000 / N, (t2 - t1) * 1000 / N, a, b);
}

} // namespace

extern "C" int alt_selftest()
{
    if (!alt_test_wanted)
        return 0;
    site_counts c{};
    const alt_region r = kernel_alt_region();
    for (const alt_instr *a = r.begin; a < r.end; a++) {
        if (a->cpufeature & ARM64_CB_BIT)
            check_callback_site(c, a);
        else
            check_plain_site(c, a);
    }
    // The entry code has each kind of site; a kind with none was lost.
    const bool all_kinds = c.loop && c.conduit && c.ssbd && c.kpti && c.final;
    const bool ok = c.ok && all_kinds && check_final_tests();
    pr_info("alternatives test: %u loop, %u conduit, %u store-bypass, %u isolation, %u final, %u replaced\n",
            c.loop, c.conduit, c.ssbd, c.kpti, c.final, c.plain);
    report_test_cost();
    pr_info("alternatives test: %s\n", ok ? "PASS" : "FAIL");
    return 0;
}
late_initcall(alt_selftest);
