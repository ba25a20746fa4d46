// Alternatives: replacing default instruction sequences by the ones a
// capability calls for, relocating PC-relative instructions as they move.

#define pr_fmt(fmt) "alternatives: " fmt

#include "alternative_internal.h"

#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/elf.h>
#include <kovra/printk.h>
#include <kovra/smp.h>
#include <kovra/stop_machine.h>
#include <kovra/string.h>
#include <asm/alternative.h>
#include <asm/cpucaps.h>
#include <asm/cpufeature.h>
#include <asm/insn.h>

u64 applied_alternatives[2];

u32 *alt_orig_ptr(const alt_instr *a)
{
    return reinterpret_cast<u32 *>(reinterpret_cast<unsigned long>(&a->orig_offset) + a->orig_offset);
}

u32 *alt_repl_ptr(const alt_instr *a)
{
    return reinterpret_cast<u32 *>(reinterpret_cast<unsigned long>(&a->alt_offset) + a->alt_offset);
}

namespace {

bool all_alternatives_applied;

bool test_mask_bit(const u64 *mask, unsigned n) { return (mask[n / 64] >> (n % 64)) & 1; }

bool branch_insn_requires_update(const alt_instr *alt, unsigned long pc)
{
    // A branch inside the replacement, its end included, moves with it.
    const unsigned long replptr = reinterpret_cast<unsigned long>(alt_repl_ptr(alt));
    return !(pc >= replptr && pc <= replptr + alt->alt_len);
}

u32 get_alt_insn(const alt_instr *alt, const u32 *insnptr, u32 *altinsnptr)
{
    u32 insn = *altinsnptr;
    const unsigned long alt_pc = reinterpret_cast<unsigned long>(altinsnptr);
    const unsigned long orig_pc = reinterpret_cast<unsigned long>(insnptr);

    if (aarch64_insn_is_branch_imm(insn)) {
        const unsigned long target = alt_pc + aarch64_get_branch_offset(insn);
        if (branch_insn_requires_update(alt, target))
            insn = aarch64_set_branch_offset(insn, static_cast<s32>(target - orig_pc));
    } else if (aarch64_insn_is_adrp(insn)) {
        const long target = static_cast<long>(alt_pc & ~0xfffUL) + aarch64_insn_adrp_get_offset(insn);
        insn = aarch64_insn_adrp_set_offset(insn, target - static_cast<long>(orig_pc & ~0xfffUL));
    } else if (aarch64_insn_uses_literal(insn)) {
        // A literal load or ADR cannot follow the instruction it sits in.
        BUG();
    }
    return insn;
}

void patch_alternative(const alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst)
{
    u32 *replptr = alt_repl_ptr(alt);
    for (int i = 0; i < nr_inst; i++)
        updptr[i] = get_alt_insn(alt, origptr + i, replptr + i);
}

} // namespace

void alt_cb_patch_nops(const alt_instr *, u32 *, u32 *updptr, int nr_inst)
{
    for (int i = 0; i < nr_inst; i++)
        updptr[i] = aarch64_insn_gen_nop();
}

void __apply_alternatives(const alt_region *region, bool is_module, const u64 *feature_mask)
{
    for (const alt_instr *alt = region->begin; alt < region->end; alt++) {
        const unsigned n = alt->cpufeature & ~ARM64_CB_BIT;
        if (n >= ARM64_NCAPS || !test_mask_bit(feature_mask, n) || !cpus_have_cap(n))
            continue;

        const bool is_cb = alt->cpufeature & ARM64_CB_BIT;
        if (is_cb)
            BUG_ON(alt->alt_len != 0);
        else
            BUG_ON(alt->alt_len != alt->orig_len);

        // Kernel text is read-only: build the new sequence aside and write
        // it through the patching alias.
        u32 *origptr = alt_orig_ptr(alt);
        u32 buf[256 / AARCH64_INSN_SIZE];
        u32 *updptr = is_module ? origptr : buf;
        const int nr_inst = alt->orig_len / AARCH64_INSN_SIZE;
        // A callback may leave the site as it is by writing nothing.
        if (!is_module)
            memcpy(buf, origptr, alt->orig_len);

        if (is_cb)
            reinterpret_cast<alternative_cb_t>(alt_repl_ptr(alt))(alt, origptr, updptr, nr_inst);
        else
            patch_alternative(alt, origptr, updptr, nr_inst);

        if (!is_module)
            alt_write_text(origptr, buf, nr_inst);
    }

    // Modules are cleaned by the loader, which maps them afterwards.
    if (is_module)
        return;
    alt_sync_icache(cpus_have_cap(ARM64_HAS_CACHE_DIC));
    for (int i = 0; i < 2; i++) {
        applied_alternatives[i] |= feature_mask[i];
        applied_alternatives[i] &= cpu_hwcaps[i];
    }
}

bool alternative_is_applied(u16 cpucap)
{
    if (cpucap >= ARM64_NCAPS) {
        WARN_ON(1);
        return false;
    }
    return test_mask_bit(applied_alternatives, cpucap);
}

void apply_alternatives_module(void *start, size_t length)
{
    const alt_region region = {static_cast<const alt_instr *>(start),
                               reinterpret_cast<const alt_instr *>(static_cast<char *>(start) + length)};
    const u64 all[2] = {~0ULL, ~0ULL};
    __apply_alternatives(&region, true, all);
}

void apply_boot_alternatives()
{
    pr_info("applying boot alternatives\n");
    const alt_region region = kernel_alt_region();
    __apply_alternatives(&region, false, boot_cpucaps);
}

// The second kernel pass, on every online CPU under stop-machine: CPU 0
// patches while the others spin, then they refetch what it wrote.
int __apply_alternatives_multi_stop(void *)
{
    if (smp_processor_id() != 0) {
        alt_wait_for_patcher(&all_alternatives_applied);
        return 0;
    }
    BUG_ON(all_alternatives_applied);
    u64 remaining[2];
    for (int i = 0; i < 2; i++)
        remaining[i] = ~boot_cpucaps[i];
    const alt_region region = kernel_alt_region();
    __apply_alternatives(&region, false, remaining);
    __atomic_store_n(&all_alternatives_applied, true, __ATOMIC_RELEASE);
    return 0;
}

// The vDSO's records are applied in full: its text is only ever run by
// programs, which start after this.
void apply_alternatives_vdso()
{
    const alt_region region = vdso_alt_region();
    const u64 all[2] = {~0ULL, ~0ULL};
    __apply_alternatives(&region, false, all);
}

void apply_alternatives_all()
{
    pr_info("applying system-wide alternatives\n");
    apply_alternatives_vdso();
    stop_machine(__apply_alternatives_multi_stop, nullptr, cpu_online_mask);
}

// The ".altinstructions" section of an ELF image in memory, or an empty
// region when it has none. The image may be unaligned or damaged: headers
// are copied out, and every offset is checked against its size.
alt_region elf_alt_region(const void *image, size_t size)
{
    const auto *base = static_cast<const u8 *>(image);
    const alt_region none = {nullptr, nullptr};
    elf64_hdr eh;
    if (size < sizeof(eh))
        return none;
    memcpy(&eh, base, sizeof(eh));
    if (eh.e_shstrndx >= eh.e_shnum || eh.e_shoff > size ||
        eh.e_shnum > (size - eh.e_shoff) / sizeof(elf64_shdr))
        return none;
    auto section = [&](unsigned i) {
        elf64_shdr sh;
        memcpy(&sh, base + eh.e_shoff + i * sizeof(sh), sizeof(sh));
        return sh;
    };
    const elf64_shdr strtab = section(eh.e_shstrndx);
    if (strtab.sh_offset > size || strtab.sh_size > size - strtab.sh_offset)
        return none;
    static constexpr char wanted[] = ".altinstructions";
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        const elf64_shdr sh = section(i);
        if (sh.sh_name >= strtab.sh_size || strtab.sh_size - sh.sh_name < sizeof(wanted) ||
            memcmp(base + strtab.sh_offset + sh.sh_name, wanted, sizeof(wanted)) != 0)
            continue;
        if (sh.sh_offset > size || sh.sh_size > size - sh.sh_offset || sh.sh_size % sizeof(alt_instr))
            return none;
        const auto *first = reinterpret_cast<const alt_instr *>(base + sh.sh_offset);
        return {first, first + sh.sh_size / sizeof(alt_instr)};
    }
    return none;
}
