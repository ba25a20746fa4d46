// Module relocation: a real object relocated in place must equal the linker's
// output at the same addresses; branch stubs, overflow checks and the
// erratum rewrites on small hand-made sections.

#include <kovra/errno.h>
#include <kovra/moduleloader.h>
#include <asm/insn.h>

#include "kernel_env.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr unsigned long BASE = 0x300000000000UL;
constexpr unsigned long REGION = 512UL << 20;

// Where the test places each section, as the linker was told at build time.
const std::map<std::string, unsigned long> placement = {
    {".text", BASE}, {".rodata", BASE + 0x1000}, {".data", BASE + 0x2000},
    {".plt", BASE + 0x3000}, {".init.plt", BASE + 0x4000}};

const std::map<std::string, unsigned long> absolute_symbols = {
    {"near_ext", BASE + 0x100000}, {"abs_small", 0x1234}, {"abs_far", 0x123456789abcUL},
    {"abs_word", 0x12345678}, {"abs_neg", ~3UL}, {"abs_neg_word", 0xfffffffffffedcbbUL},
    {"before_text", BASE - 0x100}};

std::vector<unsigned char> read_file(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// One fixed region for every placed section: the relocated words depend on
// where they sit.
struct fixed_region {
    void *mem;
    fixed_region()
    {
        mem = mmap(reinterpret_cast<void *>(BASE), REGION, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    }
    ~fixed_region()
    {
        if (mem != MAP_FAILED)
            munmap(mem, REGION);
    }
    bool ok() const { return mem == reinterpret_cast<void *>(BASE); }
};

// A small loader: the file's sections plus the two stub sections, symbols
// resolved the way the module loader resolves them.
struct loaded_object {
    std::vector<unsigned char> file;
    std::vector<elf64_shdr> sechdrs;
    std::string secstrings;
    std::vector<elf64_sym> syms;
    unsigned int symindex = 0;
    module mod{};

    explicit loaded_object(const char *path) : file(read_file(path))
    {
        strcpy(mod.name, "reloc_obj");
        elf64_hdr ehdr;
        memcpy(&ehdr, file.data(), sizeof(ehdr));
        sechdrs.resize(ehdr.e_shnum);
        memcpy(sechdrs.data(), file.data() + ehdr.e_shoff, ehdr.e_shnum * sizeof(elf64_shdr));
        const elf64_shdr &names = sechdrs[ehdr.e_shstrndx];
        secstrings.assign(reinterpret_cast<char *>(file.data() + names.sh_offset), names.sh_size);
        for (const char *extra : {".plt", ".init.plt"}) {
            elf64_shdr s{};
            s.sh_name = static_cast<u32>(secstrings.size());
            secstrings.append(extra, strlen(extra) + 1);
            sechdrs.push_back(s);
        }
        for (elf64_shdr &s : sechdrs)
            s.sh_addr = reinterpret_cast<u64>(file.data() + s.sh_offset);
    }

    const char *name_of(const elf64_shdr &s) const { return secstrings.c_str() + s.sh_name; }

    int frob()
    {
        elf64_hdr ehdr;
        memcpy(&ehdr, file.data(), sizeof(ehdr));
        ehdr.e_shnum = static_cast<u16>(sechdrs.size());
        return module_frob_arch_sections(&ehdr, sechdrs.data(), secstrings.data(), &mod);
    }

    void place(const std::map<std::string, unsigned long> &externs)
    {
        for (elf64_shdr &s : sechdrs) {
            const auto it = placement.find(name_of(s));
            if (it == placement.end())
                continue;
            if (s.sh_type == SHT_NOBITS)
                memset(reinterpret_cast<void *>(it->second), 0, s.sh_size);
            else
                memcpy(reinterpret_cast<void *>(it->second), file.data() + s.sh_offset, s.sh_size);
            s.sh_addr = it->second;
        }
        mod.core_base = reinterpret_cast<void *>(BASE);
        mod.core_size = REGION;
        for (unsigned int i = 0; i < sechdrs.size(); i++) {
            if (sechdrs[i].sh_type != SHT_SYMTAB)
                continue;
            symindex = i;
            const elf64_shdr &st = sechdrs[i];
            const char *strtab = reinterpret_cast<char *>(file.data() + sechdrs[st.sh_link].sh_offset);
            syms.resize(st.sh_size / sizeof(elf64_sym));
            memcpy(syms.data(), file.data() + st.sh_offset, st.sh_size);
            for (elf64_sym &sym : syms) {
                if (sym.st_shndx == SHN_UNDEF && sym.st_name)
                    sym.st_value = externs.at(strtab + sym.st_name);
                else if (sym.st_shndx && sym.st_shndx < sechdrs.size())
                    sym.st_value += sechdrs[sym.st_shndx].sh_addr;
            }
            sechdrs[i].sh_addr = reinterpret_cast<u64>(syms.data());
        }
    }

    int relocate()
    {
        for (unsigned int i = 0; i < sechdrs.size(); i++) {
            if (sechdrs[i].sh_type != SHT_RELA || !(sechdrs[sechdrs[i].sh_info].sh_flags & SHF_ALLOC))
                continue;
            if (int err = apply_relocate_add(sechdrs.data(), nullptr, symindex, i, &mod))
                return err;
        }
        return 0;
    }

    const elf64_shdr *section(const char *name) const
    {
        for (const elf64_shdr &s : sechdrs)
            if (!strcmp(name_of(s), name))
                return &s;
        return nullptr;
    }
};

u32 word_at(unsigned long addr)
{
    u32 w;
    memcpy(&w, reinterpret_cast<void *>(addr), 4);
    return w;
}

// Where a PLT entry at pc sends execution.
unsigned long plt_target(unsigned long pc)
{
    const u32 adrp = word_at(pc), add = word_at(pc + 4);
    const unsigned long page = (pc & ~0xfffUL) + aarch64_insn_adrp_get_offset(adrp);
    return page + aarch64_insn_decode_immediate(AARCH64_INSN_IMM_12, add);
}

unsigned long branch_target(unsigned long pc)
{
    return pc + aarch64_get_branch_offset(word_at(pc));
}

class ModuleReloc : public ::testing::Test {
protected:
    fixed_region region;
    void SetUp() override
    {
        if (!region.ok())
            FAIL() << "fixed placement region unavailable";
        arm64_workaround_843419 = false;
        kovra_take_log();
    }
    void TearDown() override { arm64_workaround_843419 = false; }
};

TEST_F(ModuleReloc, MatchesLinkerAtSamePlacement)
{
    loaded_object obj(KOVRA_MODULE_RELOC_OBJ);
    ASSERT_EQ(obj.frob(), 0);
    obj.place(absolute_symbols);
    ASSERT_EQ(obj.relocate(), 0) << kovra_take_log();

    // The linker's output, section by section.
    loaded_object ref(KOVRA_MODULE_RELOC_REF);
    for (const char *name : {".text", ".rodata", ".data"}) {
        const elf64_shdr *mine = obj.section(name);
        const elf64_shdr *theirs = ref.section(name);
        ASSERT_TRUE(mine && theirs) << name;
        ASSERT_EQ(theirs->sh_addr - reinterpret_cast<u64>(ref.file.data()), theirs->sh_offset);
        ASSERT_EQ(mine->sh_size, theirs->sh_size) << name;
        const unsigned char *want = ref.file.data() + theirs->sh_offset;
        const auto *got = reinterpret_cast<const unsigned char *>(mine->sh_addr);
        for (u64 off = 0; off < mine->sh_size; off += 4)
            EXPECT_EQ(memcmp(got + off, want + off, std::min<u64>(4, mine->sh_size - off)), 0)
                << name << "+0x" << std::hex << off;
    }
    // Nothing needed a stub.
    EXPECT_EQ(obj.mod.arch.core.plt_num_entries, 0);
}

TEST_F(ModuleReloc, FarBranchesGoThroughStubs)
{
    loaded_object obj(KOVRA_MODULE_RELOC_OBJ);
    ASSERT_EQ(obj.frob(), 0);
    // "b near_ext" and "bl near_ext + 16" differ in addend: two stubs; the
    // call within .text needs none.
    EXPECT_EQ(obj.mod.arch.core.plt_max_entries, 2);
    EXPECT_EQ(obj.section(".plt")->sh_size, 3 * sizeof(plt_entry));
    EXPECT_EQ(obj.section(".plt")->sh_type, static_cast<u32>(SHT_NOBITS));
    EXPECT_EQ(obj.section(".plt")->sh_addralign, 64u);
    EXPECT_EQ(obj.mod.arch.init.plt_max_entries, 0);

    auto far = absolute_symbols;
    far["near_ext"] = BASE + (200UL << 20);
    obj.place(far);
    ASSERT_EQ(obj.relocate(), 0) << kovra_take_log();
    EXPECT_EQ(obj.mod.arch.core.plt_num_entries, 2);

    // The text holds "b near_ext" then "bl near_ext + 16" at fixed offsets.
    const unsigned long b_at = BASE + 0x5c, bl_at = BASE + 0x60;
    ASSERT_EQ(word_at(b_at) >> 26, 0x05u);
    ASSERT_EQ(word_at(bl_at) >> 26, 0x25u);
    const unsigned long b_plt = branch_target(b_at), bl_plt = branch_target(bl_at);
    EXPECT_NE(b_plt, bl_plt);
    for (unsigned long plt : {b_plt, bl_plt}) {
        EXPECT_GE(plt, BASE + 0x3000);
        EXPECT_LT(plt, BASE + 0x3000 + 3 * sizeof(plt_entry));
        EXPECT_EQ(word_at(plt + 8), 0xd61f0200u); // br x16
    }
    EXPECT_EQ(plt_target(b_plt), BASE + (200UL << 20));
    EXPECT_EQ(plt_target(bl_plt), BASE + (200UL << 20) + 16);
}

// ---- Hand-made sections ----

enum : unsigned int { SEC_TEXT = 1, SEC_SYMTAB, SEC_RELA, SEC_PLT, SEC_INIT_PLT, SEC_OTHER, NR_SECS };

// One text section of 64 words, a symbol table and one RELA section.
struct tiny_module {
    std::vector<elf64_shdr> sechdrs = std::vector<elf64_shdr>(NR_SECS);
    std::string secstrings = std::string("\0.text\0.symtab\0.rela.text\0.plt\0.init.plt\0.other\0", 47);
    std::vector<elf64_sym> syms;
    std::vector<elf64_rela> relas;
    module mod{};
    u32 *text = reinterpret_cast<u32 *>(BASE + 0x10000);

    tiny_module()
    {
        strcpy(mod.name, "tiny");
        mod.core_base = reinterpret_cast<void *>(BASE);
        mod.core_size = REGION;
        syms.push_back({});
        const unsigned int names[NR_SECS] = {0, 1, 7, 15, 26, 31, 41};
        for (unsigned int i = 0; i < NR_SECS; i++)
            sechdrs[i].sh_name = names[i];
        sechdrs[SEC_TEXT] = {1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, BASE + 0x10000, 0, 256, 0, 0, 4, 0};
        sechdrs[SEC_SYMTAB].sh_type = SHT_SYMTAB;
        sechdrs[SEC_RELA].sh_type = SHT_RELA;
        sechdrs[SEC_RELA].sh_info = SEC_TEXT;
        sechdrs[SEC_PLT].sh_addr = BASE + 0x20000;
        sechdrs[SEC_INIT_PLT].sh_addr = BASE + 0x30000;
        memset(text, 0, 256);
    }

    unsigned int symbol(u64 value, u16 shndx = SEC_OTHER)
    {
        syms.push_back({0, 0, 0, shndx, value, 0});
        return static_cast<unsigned int>(syms.size() - 1);
    }
    void rela(u64 offset, unsigned int type, unsigned int sym, s64 addend = 0)
    {
        relas.push_back({offset, (static_cast<u64>(sym) << 32) | type, addend});
    }
    void sync()
    {
        sechdrs[SEC_SYMTAB].sh_addr = reinterpret_cast<u64>(syms.data());
        sechdrs[SEC_SYMTAB].sh_size = syms.size() * sizeof(elf64_sym);
        sechdrs[SEC_RELA].sh_addr = reinterpret_cast<u64>(relas.data());
        sechdrs[SEC_RELA].sh_size = relas.size() * sizeof(elf64_rela);
    }
    int frob()
    {
        sync();
        elf64_hdr ehdr{};
        ehdr.e_shnum = NR_SECS;
        return module_frob_arch_sections(&ehdr, sechdrs.data(), secstrings.data(), &mod);
    }
    int apply()
    {
        sync();
        return apply_relocate_add(sechdrs.data(), nullptr, SEC_SYMTAB, SEC_RELA, &mod);
    }
    unsigned long at(unsigned int word) const { return reinterpret_cast<unsigned long>(text + word); }
};

struct data_case {
    unsigned int type;
    u64 value; // symbol value; PREL cases are relative to the place
    bool prel;
    int err;
    u64 stored; // low bytes of the stored value
    unsigned int len;
};

TEST_F(ModuleReloc, DataRangeChecks)
{
    for (const data_case &c : std::initializer_list<data_case>{
             {R_AARCH64_PREL32, 1UL << 31, true, -ENOEXEC, 0x80000000, 4},
             {R_AARCH64_PREL32, static_cast<u64>(-(1L << 31)), true, 0, 0x80000000, 4},
             {R_AARCH64_PREL16, 0x7fff, true, 0, 0x7fff, 2},
             {R_AARCH64_PREL16, static_cast<u64>(-0x8001L), true, -ENOEXEC, 0x7fff, 2},
             {R_AARCH64_ABS16, 0xffff, false, 0, 0xffff, 2},
             {R_AARCH64_ABS16, 0x10000, false, -ENOEXEC, 0, 2},
             {R_AARCH64_ABS32, 0xffffffffUL, false, 0, 0xffffffff, 4},
             {R_AARCH64_ABS32, 0x100000000UL, false, -ENOEXEC, 0, 4},
             {R_AARCH64_ABS64, ~0UL, false, 0, ~0UL, 8},
             {R_AARCH64_PREL64, static_cast<u64>(-5L), true, 0, static_cast<u64>(-5L), 8}}) {
        tiny_module m;
        const u64 value = c.prel ? m.at(4) + c.value : c.value;
        m.rela(16, c.type, m.symbol(value));
        EXPECT_EQ(m.apply(), c.err) << c.type << " " << std::hex << c.value;
        u64 stored = 0;
        memcpy(&stored, m.text + 4, c.len);
        EXPECT_EQ(stored, c.stored) << c.type;
        const std::string log = kovra_take_log();
        if (c.err)
            EXPECT_NE(log.find("module tiny: overflow in relocation type " + std::to_string(c.type) + " val "),
                      std::string::npos)
                << log;
    }
}

struct insn_case {
    const char *what;
    unsigned int type;
    u32 insn;
    s64 value; // added to the place when prel
    bool prel;
    int err;
    u32 want;
};

TEST_F(ModuleReloc, InstructionFields)
{
    for (const insn_case &c : std::initializer_list<insn_case>{
             // movz x0 / movk x0 / movn x0
             {"SABS_G0 -1 is MOVN #0", R_AARCH64_MOVW_SABS_G0, 0xd2800000, -1, false, 0, 0x92800000},
             {"SABS_G0 positive is MOVZ", R_AARCH64_MOVW_SABS_G0, 0x92800000, 0x1234, false, 0, 0xd2824680},
             {"SABS_G0 overflow", R_AARCH64_MOVW_SABS_G0, 0xd2800000, 0x10000, false, -ENOEXEC, 0xd2800000},
             {"UABS_G1 keeps MOVK", R_AARCH64_MOVW_UABS_G1, 0xf2a00000, 0xabcd0000, false, 0, 0xf2b579a0},
             {"UABS_G1 overflow", R_AARCH64_MOVW_UABS_G1, 0xf2a00000, 0x100000000, false, -ENOEXEC, 0xf2a00000},
             {"UABS_G1_NC unchecked", R_AARCH64_MOVW_UABS_G1_NC, 0xf2a00000, 0x100010000, false, 0, 0xf2a00020},
             {"PREL_G0 backwards is MOVN", R_AARCH64_MOVW_PREL_G0, 0xd2800000, -8, true, 0, 0x928000e0},
             {"PREL_G3 backwards is MOVN", R_AARCH64_MOVW_PREL_G3, 0xd2e00000, -0x100000, true, 0, 0x92e00000},
             // b.eq, tbz, ldr literal, adr
             {"CONDBR19 forward", R_AARCH64_CONDBR19, 0x54000000, 0x100, true, 0, 0x54000800},
             {"CONDBR19 out of range", R_AARCH64_CONDBR19, 0x54000000, 1L << 20, true, -ENOEXEC, 0x54800000},
             {"TSTBR14 last reachable", R_AARCH64_TSTBR14, 0x36180000, -(1L << 15), true, 0, 0x361c0000},
             {"TSTBR14 one past", R_AARCH64_TSTBR14, 0x36180000, 1L << 15, true, -ENOEXEC, 0x361c0000},
             {"ADR_PREL_LO21 backwards", R_AARCH64_ADR_PREL_LO21, 0x10000000, -1, true, 0, 0x70ffffe0},
             {"LDST64 scales", R_AARCH64_LDST64_ABS_LO12_NC, 0xf9400000, 0x12345ff8, false, 0, 0xf947fc00},
         }) {
        tiny_module m;
        m.text[4] = c.insn;
        const u64 value = c.prel ? m.at(4) + c.value : static_cast<u64>(c.value);
        m.rela(16, c.type, m.symbol(value));
        EXPECT_EQ(m.apply(), c.err) << c.what;
        EXPECT_EQ(m.text[4], c.want) << c.what << std::hex << " got 0x" << m.text[4];
        kovra_take_log();
    }
}

TEST_F(ModuleReloc, UnsupportedTypeStopsTheSection)
{
    tiny_module m;
    const unsigned int s = m.symbol(0x1234);
    m.rela(0, R_AARCH64_ABS32, s);
    m.rela(8, 1027, s); // a dynamic-only type
    m.rela(16, R_AARCH64_ABS32, s);
    EXPECT_EQ(m.apply(), -ENOEXEC);
    EXPECT_NE(kovra_take_log().find("module tiny: unsupported RELA relocation: 1027\n"), std::string::npos);
    EXPECT_EQ(m.text[0], 0x1234u); // what came before stays applied
    EXPECT_EQ(m.text[4], 0u);
}

TEST_F(ModuleReloc, StubsAreCountedAndShared)
{
    tiny_module m;
    const unsigned int far = m.symbol(BASE + (200UL << 20));
    const unsigned int far2 = m.symbol(BASE + (300UL << 20));
    const unsigned int local = m.symbol(BASE + 0x10000 + 200, SEC_TEXT);
    for (unsigned int i = 0; i < 10; i++)
        m.rela(4 * i, R_AARCH64_CALL26, far);
    m.rela(40, R_AARCH64_JUMP26, far, 8);  // another addend: its own stub
    m.rela(44, R_AARCH64_JUMP26, far2);    // another symbol
    m.rela(48, R_AARCH64_CALL26, local);   // same section: never a stub
    m.rela(52, R_AARCH64_ABS64, far);      // not a branch
    ASSERT_EQ(m.frob(), 0);
    EXPECT_EQ(m.mod.arch.core.plt_max_entries, 3);
    EXPECT_EQ(m.sechdrs[SEC_PLT].sh_size, 4 * sizeof(plt_entry));
    for (unsigned int i = 0; i < 13; i++)
        m.text[i] = 0x94000000; // bl
    ASSERT_EQ(m.apply(), 0) << kovra_take_log();
    EXPECT_EQ(m.mod.arch.core.plt_num_entries, 3);
    const unsigned long first = branch_target(m.at(0));
    for (unsigned int i = 1; i < 10; i++)
        EXPECT_EQ(branch_target(m.at(i)), first) << i;
    EXPECT_EQ(plt_target(first), BASE + (200UL << 20));
    EXPECT_EQ(plt_target(branch_target(m.at(10))), BASE + (200UL << 20) + 8);
    EXPECT_EQ(plt_target(branch_target(m.at(11))), BASE + (300UL << 20));
    EXPECT_EQ(branch_target(m.at(12)), BASE + 0x10000 + 200);
}

TEST_F(ModuleReloc, SameSectionBranchOutOfRangeOverflows)
{
    tiny_module m;
    const unsigned int self = m.symbol(BASE + 0x10000 + (130UL << 20), SEC_TEXT);
    m.rela(0, R_AARCH64_JUMP26, self);
    ASSERT_EQ(m.frob(), 0);
    EXPECT_EQ(m.mod.arch.core.plt_max_entries, 0);
    m.text[0] = 0x14000000;
    EXPECT_EQ(m.apply(), -ENOEXEC);
    EXPECT_NE(kovra_take_log().find("module tiny: overflow in relocation type 282 val "), std::string::npos);
}

TEST_F(ModuleReloc, MissingSectionsAreRefused)
{
    tiny_module m;
    m.sechdrs[SEC_INIT_PLT].sh_name = 41; // renamed away
    EXPECT_EQ(m.frob(), -ENOEXEC);
    EXPECT_NE(kovra_take_log().find("tiny: module PLT section(s) missing\n"), std::string::npos);

    tiny_module n;
    n.sechdrs[SEC_SYMTAB].sh_type = SHT_PROGBITS;
    EXPECT_EQ(n.frob(), -ENOEXEC);
    EXPECT_NE(kovra_take_log().find("tiny: module symtab section missing\n"), std::string::npos);
}

TEST_F(ModuleReloc, ErratumRewritesAdrpAtPageEnd)
{
    arm64_workaround_843419 = true;
    tiny_module m;
    const unsigned int near = m.symbol(BASE + 0x80123);
    const unsigned int far = m.symbol(BASE + (100UL << 20) + 0x456);
    m.rela(0xffc, R_AARCH64_ADR_PREL_PG_HI21, near);
    m.rela(0xff8, R_AARCH64_ADR_PREL_PG_HI21_NC, far);
    m.rela(0x1004, R_AARCH64_ADR_PREL_PG_HI21, far);
    ASSERT_EQ(m.frob(), 0);
    // 0xff8 and 0xffc stay at the page end whatever the alignment: a veneer
    // each, plus one slot for skipping; 0x1004 only needs 16-byte alignment.
    EXPECT_EQ(m.mod.arch.core.plt_max_entries, 3);
    EXPECT_EQ(m.sechdrs[SEC_TEXT].sh_addralign, 16u);

    m.text[1022] = 0x90000003; // adrp x3
    m.text[1023] = 0x90000005; // adrp x5
    m.text[1025] = 0x90000007; // adrp x7
    ASSERT_EQ(m.apply(), 0) << kovra_take_log();

    // Near: an ADR of the target page.
    const u32 adr = m.text[1023];
    EXPECT_EQ(adr & 0x9f00001f, 0x10000005u);
    const s64 adr_off = static_cast<s64>(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_ADR, adr) << 43) >> 43;
    EXPECT_EQ(m.at(1023) + adr_off, BASE + 0x80000);

    // Far: a branch to a veneer that does the ADRP and comes back.
    ASSERT_EQ(m.text[1022] >> 26, 0x05u);
    const unsigned long veneer = branch_target(m.at(1022));
    EXPECT_EQ(aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RD, word_at(veneer)), 3u);
    EXPECT_EQ(plt_target(veneer), BASE + (100UL << 20));
    EXPECT_EQ(branch_target(veneer + 8), m.at(1023));
    EXPECT_EQ(m.mod.arch.core.plt_num_entries, 1);

    // Away from the page end: a plain ADRP.
    EXPECT_EQ((m.at(1025) & ~0xfffUL) + aarch64_insn_adrp_get_offset(m.text[1025]), BASE + (100UL << 20));
}

} // namespace
