// Relocation of module sections: every AArch64 RELA type a module may carry,
// with the overflow checks that keep a bad placement from being patched in
// silently. Branches out of range go through the module's PLT entries.

#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/moduleloader.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/gfp.h>
#include <kovra/vmalloc.h>
#include <asm/alternative.h>
#include <asm/ftrace.h>
#include <asm/insn.h>
#include <asm/kaslr.h>
#include <asm/module.h>
#include <asm/pgtable-hwdef.h>
#include <asm/spectre.h>

namespace {

enum reloc_op { RELOC_OP_NONE, RELOC_OP_ABS, RELOC_OP_PREL, RELOC_OP_PAGE };

enum movw_imm_type { MOVW_IMM_KEEP, MOVW_IMM_MOVNZ };

s64 do_reloc(reloc_op op, const void *place, u64 val)
{
    const u64 loc = reinterpret_cast<u64>(place);
    switch (op) {
    case RELOC_OP_ABS:
        return static_cast<s64>(val);
    case RELOC_OP_PREL:
        return static_cast<s64>(val - loc);
    case RELOC_OP_PAGE:
        return static_cast<s64>((val & ~0xfffULL) - (loc & ~0xfffULL));
    case RELOC_OP_NONE:
        break;
    }
    return 0;
}

u32 read_insn(const void *place)
{
    u32 insn;
    memcpy(&insn, place, sizeof(insn));
    return insn;
}

void write_insn(void *place, u32 insn)
{
    memcpy(place, &insn, sizeof(insn));
}

// Data relocations: ABS must fit unsigned, PREL signed.
int reloc_data(reloc_op op, void *place, u64 val, int len)
{
    const s64 sval = do_reloc(op, place, val);
    switch (len) {
    case 16: {
        const auto v = static_cast<u16>(sval);
        memcpy(place, &v, sizeof(v));
        if (op == RELOC_OP_ABS)
            return static_cast<u64>(sval) > 0xffff ? -ERANGE : 0;
        return sval < -(1LL << 15) || sval >= (1LL << 15) ? -ERANGE : 0;
    }
    case 32: {
        const auto v = static_cast<u32>(sval);
        memcpy(place, &v, sizeof(v));
        if (op == RELOC_OP_ABS)
            return static_cast<u64>(sval) > 0xffffffffULL ? -ERANGE : 0;
        return sval < -(1LL << 31) || sval >= (1LL << 31) ? -ERANGE : 0;
    }
    default:
        memcpy(place, &sval, sizeof(sval));
        return 0;
    }
}

int reloc_insn_movw(reloc_op op, void *place, u64 val, int lsb, movw_imm_type imm_type)
{
    u32 insn = read_insn(place);
    const s64 sval = do_reloc(op, place, val);
    u64 imm = static_cast<u64>(sval >> lsb);
    if (imm_type == MOVW_IMM_MOVNZ) {
        // The sign picks the instruction: MOVN holds the inverted value.
        insn &= ~(3u << 29);
        if (sval < 0)
            imm = ~imm;
        else
            insn |= 2u << 29;
    }
    write_insn(place, aarch64_insn_encode_immediate(AARCH64_INSN_IMM_16, insn, imm));
    return imm > 0xffff ? -ERANGE : 0;
}

// The field takes bits lsb..lsb+len-1; it overflows unless the value fits as
// a len-bit signed number.
int reloc_insn_imm(reloc_op op, void *place, u64 val, int lsb, int len, aarch64_insn_imm_type imm_type)
{
    const s64 sval = do_reloc(op, place, val) >> lsb;
    const u64 imm = static_cast<u64>(sval) & ((1ULL << len) - 1);
    write_insn(place, aarch64_insn_encode_immediate(imm_type, read_insn(place), imm));
    const s64 upper = sval >> (len - 1);
    return upper != 0 && upper != -1 ? -ERANGE : 0;
}

bool adrp_at_forbidden_offset(const void *place)
{
    return arm64_workaround_843419 && (reinterpret_cast<u64>(place) & 0xfff) >= 0xff8;
}

// An ADRP at the end of a page becomes an ADR of the target page when that is
// in reach, else a branch to a veneer that does the ADRP from a safe offset.
int reloc_insn_adrp(module *mod, elf64_shdr *sechdrs, void *place, u64 val)
{
    if (!adrp_at_forbidden_offset(place))
        return reloc_insn_imm(RELOC_OP_PAGE, place, val, 12, 21, AARCH64_INSN_IMM_ADR);

    u32 insn;
    if (!reloc_insn_imm(RELOC_OP_PREL, place, val & ~0xfffULL, 0, 21, AARCH64_INSN_IMM_ADR)) {
        insn = read_insn(place) & ~(1u << 31);
    } else {
        const u64 veneer = module_emit_veneer_for_adrp(mod, sechdrs, place, val & ~0xfffULL);
        if (!veneer)
            return -ENOEXEC;
        insn = aarch64_insn_gen_branch_imm(reinterpret_cast<unsigned long>(place), veneer,
                                           AARCH64_INSN_BRANCH_NOLINK);
    }
    write_insn(place, insn);
    return 0;
}

struct reloc_result {
    int ovf;
    bool overflow_check;
};

// One relocation; -ENOEXEC only for an ADRP without veneer space.
reloc_result apply_one(module *me, elf64_shdr *sechdrs, void *loc, const elf64_rela &rel,
                       const elf64_sym *sym, u64 &val)
{
    switch (ELF64_R_TYPE(rel.r_info)) {
    case R_ARM_NONE:
    case R_AARCH64_NONE:
        return {0, true};
    case R_AARCH64_ABS64:
        return {reloc_data(RELOC_OP_ABS, loc, val, 64), false};
    case R_AARCH64_ABS32:
        return {reloc_data(RELOC_OP_ABS, loc, val, 32), true};
    case R_AARCH64_ABS16:
        return {reloc_data(RELOC_OP_ABS, loc, val, 16), true};
    case R_AARCH64_PREL64:
        return {reloc_data(RELOC_OP_PREL, loc, val, 64), false};
    case R_AARCH64_PREL32:
        return {reloc_data(RELOC_OP_PREL, loc, val, 32), true};
    case R_AARCH64_PREL16:
        return {reloc_data(RELOC_OP_PREL, loc, val, 16), true};
    case R_AARCH64_MOVW_UABS_G0_NC:
        return {reloc_insn_movw(RELOC_OP_ABS, loc, val, 0, MOVW_IMM_KEEP), false};
    case R_AARCH64_MOVW_UABS_G0:
        return {reloc_insn_movw(RELOC_OP_ABS, loc, val, 0, MOVW_IMM_KEEP), true};
    case R_AARCH64_MOVW_UABS_G1_NC:
        return {reloc_insn_movw(RELOC_OP_ABS, loc, val, 16, MOVW_IMM_KEEP), false};
    case R_AARCH64_MOVW_UABS_G1:
        return {reloc_insn_movw(RELOC_OP_ABS, loc, val, 16, MOVW_IMM_KEEP), true};
    case R_AARCH64_MOVW_UABS_G2_NC:
        return {reloc_insn_movw(RELOC_OP_ABS, loc, val, 32, MOVW_IMM_KEEP), false};
    case R_AARCH64_MOVW_UABS_G2:
        return {reloc_insn_movw(RELOC_OP_ABS, loc, val, 32, MOVW_IMM_KEEP), true};
    case R_AARCH64_MOVW_UABS_G3:
        return {reloc_insn_movw(RELOC_OP_ABS, loc, val, 48, MOVW_IMM_KEEP), false};
    case R_AARCH64_MOVW_SABS_G0:
        return {reloc_insn_movw(RELOC_OP_ABS, loc, val, 0, MOVW_IMM_MOVNZ), true};
    case R_AARCH64_MOVW_SABS_G1:
        return {reloc_insn_movw(RELOC_OP_ABS, loc, val, 16, MOVW_IMM_MOVNZ), true};
    case R_AARCH64_MOVW_SABS_G2:
        return {reloc_insn_movw(RELOC_OP_ABS, loc, val, 32, MOVW_IMM_MOVNZ), true};
    case R_AARCH64_MOVW_PREL_G0_NC:
        return {reloc_insn_movw(RELOC_OP_PREL, loc, val, 0, MOVW_IMM_KEEP), false};
    case R_AARCH64_MOVW_PREL_G0:
        return {reloc_insn_movw(RELOC_OP_PREL, loc, val, 0, MOVW_IMM_MOVNZ), true};
    case R_AARCH64_MOVW_PREL_G1_NC:
        return {reloc_insn_movw(RELOC_OP_PREL, loc, val, 16, MOVW_IMM_KEEP), false};
    case R_AARCH64_MOVW_PREL_G1:
        return {reloc_insn_movw(RELOC_OP_PREL, loc, val, 16, MOVW_IMM_MOVNZ), true};
    case R_AARCH64_MOVW_PREL_G2_NC:
        return {reloc_insn_movw(RELOC_OP_PREL, loc, val, 32, MOVW_IMM_KEEP), false};
    case R_AARCH64_MOVW_PREL_G2:
        return {reloc_insn_movw(RELOC_OP_PREL, loc, val, 32, MOVW_IMM_MOVNZ), true};
    case R_AARCH64_MOVW_PREL_G3:
        return {reloc_insn_movw(RELOC_OP_PREL, loc, val, 48, MOVW_IMM_MOVNZ), false};
    case R_AARCH64_LD_PREL_LO19:
    case R_AARCH64_CONDBR19:
        return {reloc_insn_imm(RELOC_OP_PREL, loc, val, 2, 19, AARCH64_INSN_IMM_19), true};
    case R_AARCH64_ADR_PREL_LO21:
        return {reloc_insn_imm(RELOC_OP_PREL, loc, val, 0, 21, AARCH64_INSN_IMM_ADR), true};
    case R_AARCH64_ADR_PREL_PG_HI21_NC:
        return {reloc_insn_adrp(me, sechdrs, loc, val), false};
    case R_AARCH64_ADR_PREL_PG_HI21:
        return {reloc_insn_adrp(me, sechdrs, loc, val), true};
    case R_AARCH64_ADD_ABS_LO12_NC:
    case R_AARCH64_LDST8_ABS_LO12_NC:
        return {reloc_insn_imm(RELOC_OP_ABS, loc, val, 0, 12, AARCH64_INSN_IMM_12), false};
    case R_AARCH64_LDST16_ABS_LO12_NC:
        return {reloc_insn_imm(RELOC_OP_ABS, loc, val, 1, 11, AARCH64_INSN_IMM_12), false};
    case R_AARCH64_LDST32_ABS_LO12_NC:
        return {reloc_insn_imm(RELOC_OP_ABS, loc, val, 2, 10, AARCH64_INSN_IMM_12), false};
    case R_AARCH64_LDST64_ABS_LO12_NC:
        return {reloc_insn_imm(RELOC_OP_ABS, loc, val, 3, 9, AARCH64_INSN_IMM_12), false};
    case R_AARCH64_LDST128_ABS_LO12_NC:
        return {reloc_insn_imm(RELOC_OP_ABS, loc, val, 4, 8, AARCH64_INSN_IMM_12), false};
    case R_AARCH64_TSTBR14:
        return {reloc_insn_imm(RELOC_OP_PREL, loc, val, 2, 14, AARCH64_INSN_IMM_14), true};
    case R_AARCH64_JUMP26:
    case R_AARCH64_CALL26: {
        int ovf = reloc_insn_imm(RELOC_OP_PREL, loc, val, 2, 26, AARCH64_INSN_IMM_26);
        if (ovf == -ERANGE) {
            // No stub left (or none was reserved, for a branch within its own
            // section): report the original overflow.
            const u64 plt = module_emit_plt_entry(me, sechdrs, loc, &rel, sym);
            if (!plt)
                return {-ERANGE, true};
            val = plt;
            ovf = reloc_insn_imm(RELOC_OP_PREL, loc, val, 2, 26, AARCH64_INSN_IMM_26);
        }
        return {ovf, true};
    }
    default:
        return {-EINVAL, false};
    }
}

} // namespace

int apply_relocate_add(elf64_shdr *sechdrs, const char *, unsigned int symindex, unsigned int relsec,
                       module *me)
{
    const elf64_shdr &rs = sechdrs[relsec];
    const auto *rel = reinterpret_cast<const elf64_rela *>(rs.sh_addr);
    const auto *symtab = reinterpret_cast<const elf64_sym *>(sechdrs[symindex].sh_addr);
    const u64 base = sechdrs[rs.sh_info].sh_addr;

    for (unsigned long i = 0; i < rs.sh_size / sizeof(elf64_rela); i++) {
        void *loc = reinterpret_cast<void *>(base + rel[i].r_offset);
        const elf64_sym *sym = symtab + ELF64_R_SYM(rel[i].r_info);
        u64 val = sym->st_value + rel[i].r_addend;
        const unsigned long long type = ELF64_R_TYPE(rel[i].r_info);

        const reloc_result r = apply_one(me, sechdrs, loc, rel[i], sym, val);
        if (r.ovf == -EINVAL) {
            pr_err("module %s: unsupported RELA relocation: %llu\n", me->name, type);
            return -ENOEXEC;
        }
        if (r.ovf == -ENOEXEC)
            return -ENOEXEC;
        if (r.overflow_check && r.ovf == -ERANGE) {
            pr_err("module %s: overflow in relocation type %d val %Lx\n", me->name, static_cast<int>(type),
                   static_cast<unsigned long long>(val));
            return -ENOEXEC;
        }
    }
    return 0;
}

// The 128 MiB window keeps module code in direct branch range of the
// kernel; when it is full, 2 GiB keeps ADRP reach and PLTs carry the calls.
void *module_alloc(unsigned long size)
{
    constexpr u64 SZ_128M = 128UL << 20, SZ_2G = 2UL << 30;
    const u64 prot = PROT_NORMAL | (arm64_use_ng_mappings ? PTE_NG : 0);
    void *p = __vmalloc_node_range(size, PAGE_SIZE, module_region_base, module_region_base + SZ_128M,
                                   GFP_KERNEL | __GFP_NOWARN, prot, 0, NUMA_NO_NODE,
                                   __builtin_return_address(0));
    if (!p)
        p = __vmalloc_node_range(size, PAGE_SIZE, module_region_base, module_region_base + SZ_2G,
                                 GFP_KERNEL, prot, 0, NUMA_NO_NODE, __builtin_return_address(0));
    return p;
}

namespace {

const elf64_shdr *find_section(const elf64_hdr *hdr, const elf64_shdr *sechdrs, const char *name)
{
    const char *names = reinterpret_cast<const char *>(sechdrs[hdr->e_shstrndx].sh_addr);
    for (unsigned int i = 0; i < hdr->e_shnum; i++)
        if (!strcmp(names + sechdrs[i].sh_name, name))
            return &sechdrs[i];
    return nullptr;
}

// The module's two tracer PLTs: its call sites too far from the trampolines
// branch to these instead.
int module_init_ftrace_plt(const elf64_hdr *hdr, const elf64_shdr *sechdrs, module *mod)
{
    const elf64_shdr *s = find_section(hdr, sechdrs, ".text.ftrace_trampoline");
    if (!s) {
        pr_err("%s: module has no tracer PLT section\n", mod->name);
        return -ENOEXEC;
    }
    auto *plts = reinterpret_cast<plt_entry *>(s->sh_addr);
    plts[0] = get_plt_entry(reinterpret_cast<u64>(ftrace_caller), &plts[0]);
    plts[1] = get_plt_entry(reinterpret_cast<u64>(ftrace_regs_caller), &plts[1]);
    mod->arch.ftrace_trampolines = plts;
    return 0;
}

} // namespace

int module_finalize(const elf64_hdr *hdr, const elf64_shdr *sechdrs, module *me)
{
    if (const elf64_shdr *s = find_section(hdr, sechdrs, ".altinstructions"))
        apply_alternatives_module(reinterpret_cast<void *>(s->sh_addr), s->sh_size);
    return module_init_ftrace_plt(hdr, sechdrs, me);
}
