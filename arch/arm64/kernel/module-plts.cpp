// Branch stubs for modules: the loader reserves room for them before the
// module is placed (module_frob_arch_sections), and the relocation code fills
// them in when a 26-bit branch cannot reach its target, or when an ADRP sits
// where the ADRP-at-page-end erratum could corrupt it.

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/moduleloader.h>
#include <kovra/printk.h>
#include <kovra/sort.h>
#include <kovra/string.h>
#include <asm/insn.h>
#include <asm/module.h>

bool arm64_workaround_843419;

namespace {

constexpr u64 SZ_4K = 4096;

bool is_forbidden_offset_for_adrp(const void *place)
{
    return arm64_workaround_843419 && (reinterpret_cast<u64>(place) & 0xfff) >= 0xff8;
}

u64 page_of(const void *p)
{
    return reinterpret_cast<u64>(p) & ~(SZ_4K - 1);
}

// The br word never changes: build it once.
u32 plt_br_x16()
{
    static const u32 br = aarch64_insn_gen_branch_reg(16, AARCH64_INSN_BRANCH_NOLINK);
    return br;
}

// Two entries branch to the same place when their ADD and BR agree and their
// ADRPs name the same page, either word for word on one page or by the page
// they compute.
bool entries_equal_at(const plt_entry &a, const void *a_at, const plt_entry &b, const void *b_at)
{
    if (a.add != b.add || a.br != b.br)
        return false;
    const u64 p = page_of(a_at), q = page_of(b_at);
    if (a.adrp == b.adrp && p == q)
        return true;
    return p + aarch64_insn_adrp_get_offset(a.adrp) == q + aarch64_insn_adrp_get_offset(b.adrp);
}

mod_plt_sec *plt_section_for(module *mod, const void *loc)
{
    return within_module_init(reinterpret_cast<unsigned long>(loc), mod) ? &mod->arch.init : &mod->arch.core;
}

} // namespace

plt_entry get_plt_entry(u64 dst, void *pc)
{
    const auto at = reinterpret_cast<unsigned long>(pc);
    return plt_entry{
        .adrp = aarch64_insn_gen_adr(at, dst, 16, AARCH64_INSN_ADR_TYPE_ADRP),
        .add = aarch64_insn_gen_add_sub_imm(16, 16, static_cast<int>(dst % SZ_4K), AARCH64_INSN_VARIANT_64BIT,
                                            AARCH64_INSN_ADSB_ADD),
        .br = plt_br_x16(),
    };
}

bool plt_entries_equal(const plt_entry *a, const plt_entry *b)
{
    return entries_equal_at(*a, a, *b, b);
}

u64 module_emit_plt_entry(module *mod, elf64_shdr *sechdrs, void *loc, const elf64_rela *rela,
                          const elf64_sym *sym)
{
    mod_plt_sec *pltsec = plt_section_for(mod, loc);
    auto *plt = reinterpret_cast<plt_entry *>(sechdrs[pltsec->plt_shndx].sh_addr);
    int i = pltsec->plt_num_entries;
    const int j = i - 1;
    const u64 val = sym->st_value + rela->r_addend;

    if (is_forbidden_offset_for_adrp(&plt[i].adrp))
        i++;
    const plt_entry e = get_plt_entry(val, &plt[i]);

    // Sorting put calls to one target next to each other: share the stub.
    if (j >= 0 && entries_equal_at(e, &plt[i], plt[j], &plt[j]))
        return reinterpret_cast<u64>(&plt[j]);

    // Check before writing: the section holds no more than the maximum.
    if (WARN_ON(i + 1 > pltsec->plt_max_entries))
        return 0;
    plt[i] = e;
    pltsec->plt_num_entries = i + 1;
    return reinterpret_cast<u64>(&plt[i]);
}

u64 module_emit_veneer_for_adrp(module *mod, elf64_shdr *sechdrs, void *loc, u64 val)
{
    mod_plt_sec *pltsec = plt_section_for(mod, loc);
    auto *plt = reinterpret_cast<plt_entry *>(sechdrs[pltsec->plt_shndx].sh_addr);
    int i = pltsec->plt_num_entries;
    if (is_forbidden_offset_for_adrp(&plt[i].adrp))
        i++;
    if (WARN_ON(i + 1 > pltsec->plt_max_entries))
        return 0;
    pltsec->plt_num_entries = i + 1;

    u32 insn;
    memcpy(&insn, loc, sizeof(insn));
    const u32 rd = aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RD, insn);
    plt[i].adrp = aarch64_insn_gen_adr(reinterpret_cast<unsigned long>(&plt[i]), val, rd,
                                       AARCH64_INSN_ADR_TYPE_ADRP);
    plt[i].add = aarch64_insn_gen_add_sub_imm(rd, rd, 0, AARCH64_INSN_VARIANT_64BIT, AARCH64_INSN_ADSB_ADD);
    plt[i].br = aarch64_insn_gen_branch_imm(reinterpret_cast<unsigned long>(&plt[i].br),
                                            reinterpret_cast<unsigned long>(loc) + 4, AARCH64_INSN_BRANCH_NOLINK);
    return reinterpret_cast<u64>(&plt[i]);
}

namespace {

int cmp_3way(s64 a, s64 b)
{
    return a < b ? -1 : a > b;
}

int cmp_rela(const void *a, const void *b)
{
    const auto *x = static_cast<const elf64_rela *>(a);
    const auto *y = static_cast<const elf64_rela *>(b);
    int i = cmp_3way(ELF64_R_TYPE(x->r_info), ELF64_R_TYPE(y->r_info));
    if (i == 0)
        i = cmp_3way(ELF64_R_SYM(x->r_info), ELF64_R_SYM(y->r_info));
    if (i == 0)
        i = cmp_3way(x->r_addend, y->r_addend);
    return i;
}

bool duplicate_rel(const elf64_rela *rela, int num)
{
    return num > 0 && cmp_rela(rela + num, rela + num - 1) == 0;
}

bool is_branch26(const elf64_rela &r)
{
    const u64 type = ELF64_R_TYPE(r.r_info);
    return type == R_AARCH64_JUMP26 || type == R_AARCH64_CALL26;
}

// A branch within its own section never gets a stub: none placed after the
// section could help a section larger than the branch range.
bool branch_rela_needs_plt(const elf64_sym *syms, const elf64_rela &r, unsigned int dstidx)
{
    return is_branch26(r) && syms[ELF64_R_SYM(r.r_info)].st_shndx != dstidx;
}

// Moves the branches that may need a stub to the front; returns how many.
int partition_branch_plt_relas(const elf64_sym *syms, elf64_rela *rela, int numrels, unsigned int dstidx)
{
    int i = 0, j = numrels - 1;
    while (i < j) {
        if (branch_rela_needs_plt(syms, rela[i], dstidx)) {
            i++;
        } else if (branch_rela_needs_plt(syms, rela[j], dstidx)) {
            const elf64_rela t = rela[i];
            rela[i] = rela[j];
            rela[j] = t;
        } else {
            j--;
        }
    }
    return i;
}

unsigned int lowest_zero_bit(u64 v)
{
    return static_cast<unsigned int>(__builtin_ctzll(~v));
}

unsigned int count_plts(const elf64_sym *syms, const elf64_rela *rela, int num, unsigned int dstidx,
                        elf64_shdr *dstsec)
{
    unsigned int ret = 0;
    for (int i = 0; i < num; i++) {
        switch (ELF64_R_TYPE(rela[i].r_info)) {
        case R_AARCH64_JUMP26:
        case R_AARCH64_CALL26:
            if (syms[ELF64_R_SYM(rela[i].r_info)].st_shndx == dstidx)
                break;
            if (rela[i].r_addend != 0 || !duplicate_rel(rela, i))
                ret++;
            break;
        case R_AARCH64_ADR_PREL_PG_HI21_NC:
        case R_AARCH64_ADR_PREL_PG_HI21: {
            if (!arm64_workaround_843419)
                break;
            // An ADRP whose offset stays aligned to min_align in any placement
            // of a section aligned to it can never land at 0xff8 or 0xffc.
            const u64 min_align = 2ULL << lowest_zero_bit(rela[i].r_offset | 7);
            if (min_align > SZ_4K)
                ret++;
            else
                dstsec->sh_addralign = max(dstsec->sh_addralign, min_align);
            break;
        }
        default:
            break;
        }
    }
    // Entries that would start at a forbidden offset are skipped.
    if (arm64_workaround_843419)
        ret += (ret + SZ_4K / sizeof(plt_entry) - 1) / (SZ_4K / sizeof(plt_entry));
    return ret;
}

void size_plt_section(elf64_shdr *sec, mod_plt_sec *pltsec, unsigned long count)
{
    sec->sh_type = SHT_NOBITS;
    sec->sh_flags = SHF_EXECINSTR | SHF_ALLOC;
    sec->sh_addralign = 64;
    sec->sh_size = (count + 1) * sizeof(plt_entry);
    pltsec->plt_num_entries = 0;
    pltsec->plt_max_entries = static_cast<int>(count);
}

} // namespace

bool module_init_section(const char *name)
{
    return strncmp(name, ".init", 5) == 0;
}

// Called with every sh_addr pointing into the loader's copy of the file.
int module_frob_arch_sections(elf64_hdr *ehdr, elf64_shdr *sechdrs, char *secstrings, module *mod)
{
    elf64_sym *syms = nullptr;
    elf64_shdr *tramp = nullptr;
    mod->arch.core.plt_shndx = 0;
    mod->arch.init.plt_shndx = 0;
    for (unsigned int i = 0; i < ehdr->e_shnum; i++) {
        const char *name = secstrings + sechdrs[i].sh_name;
        if (!strcmp(name, ".plt"))
            mod->arch.core.plt_shndx = static_cast<int>(i);
        else if (!strcmp(name, ".init.plt"))
            mod->arch.init.plt_shndx = static_cast<int>(i);
        else if (!strcmp(name, ".text.ftrace_trampoline"))
            tramp = sechdrs + i;
        else if (sechdrs[i].sh_type == SHT_SYMTAB)
            syms = reinterpret_cast<elf64_sym *>(sechdrs[i].sh_addr);
    }
    if (!mod->arch.core.plt_shndx || !mod->arch.init.plt_shndx) {
        pr_err("%s: module PLT section(s) missing\n", mod->name);
        return -ENOEXEC;
    }
    if (!syms) {
        pr_err("%s: module symtab section missing\n", mod->name);
        return -ENOEXEC;
    }

    unsigned long core_plts = 0, init_plts = 0;
    for (unsigned int i = 0; i < ehdr->e_shnum; i++) {
        if (sechdrs[i].sh_type != SHT_RELA)
            continue;
        auto *rels = reinterpret_cast<elf64_rela *>(sechdrs[i].sh_addr);
        const int numrels = static_cast<int>(sechdrs[i].sh_size / sizeof(elf64_rela));
        const unsigned int dstidx = sechdrs[i].sh_info;
        elf64_shdr *dstsec = sechdrs + dstidx;
        if (!(dstsec->sh_flags & SHF_EXECINSTR))
            continue;
        // Duplicates must sit next to each other for count_plts to see them.
        const int nents = partition_branch_plt_relas(syms, rels, numrels, dstidx);
        if (nents)
            sort(rels, static_cast<size_t>(nents), sizeof(elf64_rela), cmp_rela, nullptr);
        const unsigned int n = count_plts(syms, rels, numrels, dstidx, dstsec);
        if (module_init_section(secstrings + dstsec->sh_name))
            init_plts += n;
        else
            core_plts += n;
    }

    size_plt_section(sechdrs + mod->arch.core.plt_shndx, &mod->arch.core, core_plts);
    size_plt_section(sechdrs + mod->arch.init.plt_shndx, &mod->arch.init, init_plts);
    if (tramp) {
        tramp->sh_type = SHT_NOBITS;
        tramp->sh_flags = SHF_EXECINSTR | SHF_ALLOC;
        tramp->sh_addralign = 4;
        tramp->sh_size = 2 * sizeof(plt_entry);
    }
    return 0;
}
