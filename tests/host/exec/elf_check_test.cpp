// Header, program-header and segment checks of the ELF loader.

#include <gtest/gtest.h>

#include <cstring>

#include <kovra/elf.h>
#include <kovra/errno.h>

namespace {

constexpr unsigned long TASK = 1UL << 48;

elf64_hdr good_header()
{
    elf64_hdr h{};
    const unsigned char magic[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(h.e_ident, magic, sizeof(magic));
    h.e_type = ET_EXEC;
    h.e_machine = EM_AARCH64;
    h.e_phentsize = sizeof(elf64_phdr);
    h.e_phnum = 4;
    return h;
}

elf64_phdr load(unsigned long vaddr, unsigned long filesz, unsigned long memsz, unsigned long align = 0x1000)
{
    elf64_phdr p{};
    p.p_type = PT_LOAD;
    p.p_flags = PF_R;
    p.p_vaddr = vaddr;
    p.p_filesz = filesz;
    p.p_memsz = memsz;
    p.p_align = align;
    return p;
}

TEST(ElfHeader, AcceptsOnlyAarch64ExecutablesAndSharedObjects)
{
    struct Case {
        const char *what;
        void (*mutate)(elf64_hdr &);
        bool ok;
    };
    const Case cases[] = {
        {"good ET_EXEC", [](elf64_hdr &) {}, true},
        {"ET_DYN", [](elf64_hdr &h) { h.e_type = ET_DYN; }, true},
        {"bad magic byte 0", [](elf64_hdr &h) { h.e_ident[0] = 0x7e; }, false},
        {"bad magic byte 3", [](elf64_hdr &h) { h.e_ident[3] = 'f'; }, false},
        // The 64-bit loader does not look at the class byte.
        {"class byte ignored", [](elf64_hdr &h) { h.e_ident[4] = 1; }, true},
        {"relocatable object", [](elf64_hdr &h) { h.e_type = 1; }, false},
        {"core file", [](elf64_hdr &h) { h.e_type = 4; }, false},
        {"x86-64 machine", [](elf64_hdr &h) { h.e_machine = 62; }, false},
        {"32-bit Arm machine", [](elf64_hdr &h) { h.e_machine = 40; }, false},
    };
    for (const Case &c : cases) {
        elf64_hdr h = good_header();
        c.mutate(h);
        EXPECT_EQ(elf_header_acceptable(&h), c.ok) << c.what;
    }
}

TEST(ElfHeader, ProgramHeaderTableSize)
{
    struct Case {
        unsigned phentsize, phnum;
        unsigned long size;
    };
    const Case cases[] = {
        {56, 1, 56},
        {56, 73, 73 * 56}, // the largest table that fits in 4096 bytes
        {56, 74, 0},       // too many headers
        {56, 0, 0},        // no headers at all
        {56, 0xffff, 0},
        {32, 4, 0}, // 32-bit entries
        {64, 4, 0},
    };
    for (const Case &c : cases) {
        elf64_hdr h = good_header();
        h.e_phentsize = static_cast<u16>(c.phentsize);
        h.e_phnum = static_cast<u16>(c.phnum);
        EXPECT_EQ(elf_phdr_table_size(&h), c.size) << c.phentsize << " x " << c.phnum;
    }
}

TEST(ElfSegment, RangeChecksAgainstTaskSize)
{
    struct Case {
        const char *what;
        elf64_phdr p;
        int result;
    };
    const Case cases[] = {
        {"ordinary", load(0x400000, 0x1000, 0x2000), 0},
        {"filesz equals memsz", load(0x400000, 0x1000, 0x1000), 0},
        {"filesz above memsz", load(0x400000, 0x2001, 0x2000), -EINVAL},
        {"starts at task size", load(TASK, 0, 0x1000), -EINVAL},
        {"ends exactly at task size", load(TASK - 0x1000, 0x1000, 0x1000), 0},
        {"ends beyond task size", load(TASK - 0x1000, 0x1000, 0x1001), -EINVAL},
        {"memsz above task size", load(0, 0, TASK + 1), -EINVAL},
        // A sum that wraps must not slip past the check.
        {"wrapping memsz", load(0x400000, 0, ~0UL - 0x1000), -EINVAL},
        {"kernel address", load(0xffff000000000000UL, 0x1000, 0x1000), -EINVAL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(elf_check_segment(&c.p, TASK), c.result) << c.what;
}

TEST(ElfSegment, TotalMappingSizeAndAlignment)
{
    elf64_phdr interp{};
    interp.p_type = PT_INTERP;
    interp.p_vaddr = 0x10;
    interp.p_memsz = 0x7fffffff; // not loadable: never counted
    const elf64_phdr phdrs[] = {
        interp,
        load(0x1234, 0x100, 0x100, 0x10000),
        // Overlapping the first: the extent is still lowest page to highest end.
        load(0x1800, 0x100, 0x3000, 0x200000),
        load(0x10000, 0x10, 0x10, 3), // not a power of two: ignored for alignment
    };
    EXPECT_EQ(total_mapping_size(phdrs, 4), 0x10010UL - 0x1000UL);
    EXPECT_EQ(maximum_alignment(phdrs, 4), 0x200000UL);
    EXPECT_EQ(total_mapping_size(phdrs, 1), 0UL) << "no PT_LOAD means no extent";
    EXPECT_EQ(maximum_alignment(phdrs, 1), 0UL);

    const elf64_phdr small[] = {load(0, 0x10, 0x10, 0x10)};
    EXPECT_EQ(maximum_alignment(small, 1), 0x1000UL) << "alignment rounds up to a page";
}

} // namespace
