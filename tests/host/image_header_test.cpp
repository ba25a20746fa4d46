// The 64-byte header at the start of the raw image is all a boot loader looks
// at: it must agree with the linked ELF, or the loader places the kernel over
// something else or jumps somewhere other than the entry code.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t le(const Bytes &b, size_t off, size_t width)
{
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;)
        v = v << 8 | b.at(off + i);
    return v;
}

// Just enough ELF64 to find symbol values: section headers and the symbol table.
constexpr size_t e_shoff = 0x28, e_shentsize = 0x3a, e_shnum = 0x3c;
constexpr size_t sh_type = 0x04, sh_offset = 0x18, sh_size = 0x20, sh_link = 0x28,
                 sh_entsize = 0x38;
constexpr size_t st_name = 0x00, st_value = 0x08;
constexpr uint64_t SHT_SYMTAB = 2;

std::map<std::string, uint64_t> elf_symbols(const Bytes &elf)
{
    std::map<std::string, uint64_t> syms;
    if (elf.size() < 0x40 || std::memcmp(elf.data(), "\x7f" "ELF\x02\x01", 6) != 0)
        return syms;
    uint64_t shoff = le(elf, e_shoff, 8), shentsize = le(elf, e_shentsize, 2);
    uint64_t shnum = le(elf, e_shnum, 2);
    for (uint64_t i = 0; i < shnum; i++) {
        size_t sh = shoff + i * shentsize;
        if (le(elf, sh + sh_type, 4) != SHT_SYMTAB)
            continue;
        size_t strtab = shoff + le(elf, sh + sh_link, 4) * shentsize;
        size_t str = le(elf, strtab + sh_offset, 8), strsize = le(elf, strtab + sh_size, 8);
        uint64_t entsize = le(elf, sh + sh_entsize, 8);
        for (uint64_t s = le(elf, sh + sh_offset, 8), end = s + le(elf, sh + sh_size, 8);
             entsize && s + entsize <= end; s += entsize) {
            uint64_t name = le(elf, s + st_name, 4);
            if (name == 0 || name >= strsize)
                continue;
            const char *p = reinterpret_cast<const char *>(&elf.at(str + name));
            const void *nul = std::memchr(p, 0, strsize - name);
            if (nul)
                syms.emplace(std::string(p, static_cast<const char *>(nul)), le(elf, s + st_value, 8));
        }
    }
    return syms;
}

class ImageHeader : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        image = new Bytes(read_file(KOVRA_IMAGE));
        symbols = new std::map<std::string, uint64_t>(elf_symbols(read_file(KOVRA_IMAGE_ELF)));
    }
    static void TearDownTestSuite()
    {
        delete image;
        delete symbols;
    }
    void SetUp() override
    {
        ASSERT_GE(image->size(), 64u) << KOVRA_IMAGE << " is missing or truncated";
        for (const char *name : {"_text", "_end", "primary_entry"})
            ASSERT_TRUE(symbols->count(name)) << name << " not in " << KOVRA_IMAGE_ELF;
    }
    // Offset from the image start of an ELF symbol.
    static uint64_t image_offset(const char *name) { return symbols->at(name) - symbols->at("_text"); }

    static inline Bytes *image;
    static inline std::map<std::string, uint64_t> *symbols;
};

TEST_F(ImageHeader, FixedFields)
{
    struct Field { const char *name; size_t offset, width; uint64_t value; };
    for (const Field &f : std::initializer_list<Field>{
             {"code0 (MZ + ccmp)", 0x00, 4, 0xfa405a4d},
             {"text_offset", 0x08, 8, 0},
             {"flags (LE, 4K, anywhere)", 0x18, 8, 0xa},
             {"res2", 0x20, 8, 0},
             {"res3", 0x28, 8, 0},
             {"res4", 0x30, 8, 0},
             {"magic ARM\\x64", 0x38, 4, 0x644d5241}})
        EXPECT_EQ(le(*image, f.offset, f.width), f.value) << f.name;
}

TEST_F(ImageHeader, Code1BranchesToPrimaryEntry)
{
    uint32_t insn = le(*image, 0x04, 4);
    ASSERT_EQ(insn >> 26, 0b000101u) << std::hex << "code1 0x" << insn << " is not B";
    // imm26 counts words, signed, from the branch itself.
    int64_t imm = int64_t(uint64_t(insn & 0x3ffffff) << 38) >> 36;
    EXPECT_EQ(uint64_t(0x04 + imm), image_offset("primary_entry"));
}

TEST_F(ImageHeader, ImageSizeCoversBssAndEarlyTables)
{
    uint64_t image_size = le(*image, 0x10, 8);
    EXPECT_EQ(image_size % 4096, 0u) << std::hex << image_size;
    EXPECT_EQ(image_size, image_offset("_end"));
    // Zero-initialised data and the early tables are not stored in the file.
    EXPECT_GT(image_size, image->size());
}

} // namespace
