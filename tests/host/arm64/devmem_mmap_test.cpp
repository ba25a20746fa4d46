// Mapping the memory device: the range and policy checks, the memory type
// each kind of frame gets, and a failed mapping.

#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/memblock.h>
#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <abi/fcntl.h>
#include <asm/pgtable.h>

#include "../../../drivers/char/mem_internal.h"
#include "../chr/chr_env.h"

#include <gtest/gtest.h>

namespace {

struct remap_call {
    unsigned long addr, pfn, size;
    u64 prot;
};
std::vector<remap_call> remaps;
int remap_result;

constexpr u64 USER_PROT = PAGE_SHARED;

} // namespace

// Stand-ins for the page-table side.
int remap_pfn_range(vm_area_struct *, unsigned long addr, unsigned long pfn, unsigned long size, u64 prot)
{
    remaps.push_back({addr, pfn, size, prot});
    return remap_result;
}
u64 vm_get_page_prot(unsigned long) { return USER_PROT; }

namespace {

constexpr unsigned long PFN_TOP = 1UL << (48 - 12);

class DevMemMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        remaps.clear();
        remap_result = 0;
        g_machine = {};
        // RAM and the window are memory the kernel maps; only RAM is refused.
        static bool mapped;
        if (!mapped) {
            memblock_add(g_machine.ram_start, g_machine.ram_size);
            memblock_add(g_machine.window_start, g_machine.window_size);
            mapped = true;
        }
    }
    int map(unsigned long pfn, unsigned long pages, u32 f_flags = O_RDWR)
    {
        area = {};
        area.vm_start = 0x10000000;
        area.vm_end = area.vm_start + pages * 4096;
        area.vm_flags = VM_READ | VM_WRITE | VM_SHARED;
        area.vm_page_index = pfn;
        filp.f_flags = f_flags;
        return mem_fops.mmap(&filp, &area);
    }
    vm_area_struct area{};
    file filp{};
};

TEST_F(DevMemMap, RefusedRanges)
{
    const struct {
        unsigned long pfn, pages;
        int want;
        const char *what;
    } cases[] = {
        {~0UL >> 12, 1, -EINVAL, "offset beyond a physical address"},
        {(~0UL >> 12) >> 12 << 12, 0x2000, -EINVAL, "range wraps"},
        {PFN_TOP, 1, -EINVAL, "beyond 2^48"},
        {PFN_TOP - 1, 1, -EINVAL, "ends at 2^48"},
        {0x40000, 1, -EPERM, "RAM"},
        {0x3ffff, 2, -EPERM, "device page running into RAM"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(map(c.pfn, c.pages), c.want) << c.what;
        EXPECT_TRUE(remaps.empty()) << c.what;
        remaps.clear();
    }
}

TEST_F(DevMemMap, MemoryTypeFollowsTheFrame)
{
    const u64 device = (USER_PROT & ~PTE_ATTRINDX(7)) | PTE_ATTRINDX(MT_DEVICE_nGnRnE) | PTE_PXN | PTE_UXN;
    const u64 write_combining = (USER_PROT & ~PTE_ATTRINDX(7)) | PTE_ATTRINDX(MT_NORMAL_NC) | PTE_PXN | PTE_UXN;
    const unsigned long window = g_machine.window_start >> 12;
    const struct {
        unsigned long pfn;
        u32 f_flags;
        u64 prot;
        const char *what;
    } cases[] = {
        {0x8000, O_RDWR, device, "registers outside mapped memory"},
        {PFN_TOP - 2, O_RDWR, device, "the last page whose end lies below 2^48"},
        {window, O_RDWR, USER_PROT, "mapped memory keeps its type"},
        {window, O_RDWR | O_SYNC, write_combining, "mapped memory opened O_SYNC"},
        {window, O_RDWR | O_DSYNC, write_combining, "mapped memory opened O_DSYNC"},
    };
    for (const auto &c : cases) {
        remaps.clear();
        ASSERT_EQ(map(c.pfn, 1, c.f_flags), 0) << c.what;
        ASSERT_EQ(remaps.size(), 1u) << c.what;
        EXPECT_EQ(remaps[0].addr, area.vm_start) << c.what;
        EXPECT_EQ(remaps[0].pfn, c.pfn) << c.what;
        EXPECT_EQ(remaps[0].size, 4096u) << c.what;
        EXPECT_EQ(remaps[0].prot, c.prot) << c.what;
        EXPECT_EQ(area.vm_prot, c.prot) << c.what;
    }
}

TEST_F(DevMemMap, FailedMappingIsRetryable)
{
    remap_result = -ENOMEM;
    EXPECT_EQ(map(0x8000, 1), -EAGAIN);
}

} // namespace
