// Where module memory comes from, and what finalising a module applies.

#include <kovra/errno.h>
#include <kovra/gfp.h>
#include <kovra/moduleloader.h>
#include <kovra/vmalloc.h>
#include <asm/kaslr.h>
#include <asm/module.h>
#include <asm/pgtable-hwdef.h>
#include <asm/spectre.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// Stand-ins for the kernel services module.cpp reaches.
u64 module_region_base;
bool arm64_use_ng_mappings;

namespace {

struct vmalloc_call {
    unsigned long size, align, start, end;
    gfp_t gfp;
    u64 prot;
};
std::vector<vmalloc_call> calls;
unsigned failures_left; // how many calls fail before one succeeds
char arena[4096];

std::vector<std::pair<void *, size_t>> patched;

} // namespace

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp_mask, u64 prot, unsigned long, int, const void *)
{
    calls.push_back({size, align, start, end, gfp_mask, prot});
    if (failures_left) {
        failures_left--;
        return nullptr;
    }
    return arena;
}

void apply_alternatives_module(void *start, size_t length)
{
    patched.emplace_back(start, length);
}

extern "C" void ftrace_caller() {}
extern "C" void ftrace_regs_caller() {}

namespace {

constexpr u64 BASE = 0xffff800000a00000UL;
constexpr u64 SZ_128M = 128UL << 20, SZ_2G = 2UL << 30;

TEST(ModuleAlloc, NarrowWindowFirstThenTwoGigabytes)
{
    struct Case {
        unsigned failures;
        bool ng;
        unsigned expected_calls;
        bool got;
    } const cases[] = {
        {0, false, 1, true},  // the 128 MiB window suffices
        {1, true, 2, true},   // full: the 2 GiB window with ordinary flags
        {2, false, 2, false}, // both full: nothing
    };
    module_region_base = BASE;
    for (const Case &c : cases) {
        calls.clear();
        failures_left = c.failures;
        arm64_use_ng_mappings = c.ng;
        void *p = module_alloc(5000);
        EXPECT_EQ(p != nullptr, c.got);
        ASSERT_EQ(calls.size(), c.expected_calls);
        const u64 prot = PROT_NORMAL | (c.ng ? PTE_NG : 0);
        EXPECT_EQ(calls[0].size, 5000u);
        EXPECT_EQ(calls[0].align, PAGE_SIZE);
        EXPECT_EQ(calls[0].start, BASE);
        EXPECT_EQ(calls[0].end, BASE + SZ_128M);
        EXPECT_EQ(calls[0].gfp, GFP_KERNEL | __GFP_NOWARN);
        EXPECT_EQ(calls[0].prot, prot);
        if (calls.size() == 2) {
            EXPECT_EQ(calls[1].start, BASE);
            EXPECT_EQ(calls[1].end, BASE + SZ_2G);
            EXPECT_EQ(calls[1].gfp, GFP_KERNEL);
            EXPECT_EQ(calls[1].prot, prot);
        }
    }
}

// A module image with the named sections; sh_addr points at the bytes.
struct image {
    std::string names{'\0'};
    std::vector<elf64_shdr> shdrs{1};
    elf64_hdr hdr{};
    char body[64]{};

    explicit image(std::initializer_list<const char *> sections)
    {
        for (const char *n : sections) {
            elf64_shdr s{};
            s.sh_name = static_cast<u32>(names.size());
            s.sh_addr = reinterpret_cast<u64>(body + 8 * shdrs.size());
            s.sh_size = 8;
            names += n;
            names += '\0';
            shdrs.push_back(s);
        }
        elf64_shdr strtab{};
        strtab.sh_addr = reinterpret_cast<u64>(names.data());
        shdrs.push_back(strtab);
        hdr.e_shnum = static_cast<u16>(shdrs.size());
        hdr.e_shstrndx = static_cast<u16>(shdrs.size() - 1);
    }
};

TEST(ModuleFinalize, AppliesTheModulesAlternativesOnly)
{
    module mod{};
    image with({".text", ".altinstructions", ".data", ".text.ftrace_trampoline"});
    patched.clear();
    EXPECT_EQ(module_finalize(&with.hdr, with.shdrs.data(), &mod), 0);
    ASSERT_EQ(patched.size(), 1u);
    EXPECT_EQ(patched[0].first, reinterpret_cast<void *>(with.shdrs[2].sh_addr));
    EXPECT_EQ(patched[0].second, 8u);

    image without({".text", ".altinstr_replacement", ".text.ftrace_trampoline"});
    patched.clear();
    EXPECT_EQ(module_finalize(&without.hdr, without.shdrs.data(), &mod), 0);
    EXPECT_TRUE(patched.empty());
}

// The two tracer PLTs branch to the two trampolines; a module without room
// for them is refused.
TEST(ModuleFinalize, TracerPlts)
{
    module mod{};
    image img({".text", ".text.ftrace_trampoline"});
    ASSERT_EQ(module_finalize(&img.hdr, img.shdrs.data(), &mod), 0);
    auto *plts = reinterpret_cast<plt_entry *>(img.shdrs[2].sh_addr);
    ASSERT_EQ(mod.arch.ftrace_trampolines, plts);
    const plt_entry caller = get_plt_entry(reinterpret_cast<u64>(ftrace_caller), &plts[0]);
    const plt_entry regs_caller = get_plt_entry(reinterpret_cast<u64>(ftrace_regs_caller), &plts[1]);
    EXPECT_EQ(memcmp(&plts[0], &caller, sizeof(caller)), 0);
    EXPECT_EQ(memcmp(&plts[1], &regs_caller, sizeof(regs_caller)), 0);
    EXPECT_FALSE(plt_entries_equal(&plts[0], &plts[1]));

    module bare{};
    image none({".text", ".altinstructions"});
    EXPECT_EQ(module_finalize(&none.hdr, none.shdrs.data(), &bare), -ENOEXEC);
    EXPECT_EQ(bare.arch.ftrace_trampolines, nullptr);
}

} // namespace
