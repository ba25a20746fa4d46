// Which cache-maintenance instructions each routine issues, by CPU
// capability, recorded instead of executed; the per-page clean flag rule.

#include <kovra/device.h>
#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <kovra/panic.h>
#include <asm/cacheflush.h>
#include <asm/cpucaps.h>

#include "../../../arch/arm64/mm/cache_ops.h"
#include "kernel_env.h"
#include "physmem_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ops;
std::set<unsigned int> caps;
bool dcpop, aliasing;
u64 ctr = (4UL << 16) | 4; // 64-byte lines
unsigned long fault_at = ~0UL;

std::string hex(unsigned long a)
{
    char b[32];
    snprintf(b, sizeof(b), "%lx", a);
    return b;
}

} // namespace

void cache_dc(cache_dc_op op, unsigned long addr)
{
    static const char *names[] = {"cvau", "cvac", "civac", "ivac", "cvap"};
    ops.push_back(std::string("dc ") + names[op] + " " + hex(addr));
}
void cache_ic_ivau(unsigned long addr) { ops.push_back("ic ivau " + hex(addr)); }
void cache_ic_ialluis() { ops.push_back("ic ialluis"); }
void cache_barrier(cache_barrier_kind b)
{
    static const char *names[] = {"dsb ish", "dsb ishst", "dsb sy", "dmb osh", "isb"};
    ops.push_back(names[b]);
}
int cache_user_dc_cvau(unsigned long start, unsigned long end, unsigned long line)
{
    for (unsigned long p = start & ~(line - 1); p < end; p += line) {
        if (p >= fault_at)
            return -14;
        cache_dc(CACHE_DC_CVAU, p);
    }
    return 0;
}
int cache_user_ic_ivau(unsigned long start, unsigned long end, unsigned long line)
{
    for (unsigned long p = start & ~(line - 1); p < end; p += line)
        cache_ic_ivau(p);
    return 0;
}
u64 cache_type_ctr() { return ctr; }
bool cache_cpu_has(unsigned int cap) { return caps.count(cap); }
bool cache_cpu_has_dcpop() { return dcpop; }
bool cache_icache_is_aliasing() { return aliasing; }
extern "C" void copy_page(void *to, const void *from) { memcpy(to, from, 4096); }
const char *dev_name(const device *dev) { return dev->initial_name; }
const char *dev_driver_string(const device *) { return "drv"; }
namespace {
unsigned int taints;
}
void add_taint(unsigned int flag, lockdep_ok) { taints |= 1u << flag; }

namespace {

using op_list = std::vector<std::string>;

class MmCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        ops.clear();
        caps.clear();
        dcpop = aliasing = false;
        ctr = (4UL << 16) | 4;
        fault_at = ~0UL;
        kovra_take_log();
    }
    op_list take() { return std::exchange(ops, {}); }
};

TEST_F(MmCache, CleanInvalPouByCapability)
{
    struct cap_case {
        std::set<unsigned int> caps;
        op_list want;
    };
    for (const cap_case &c : std::initializer_list<cap_case>{
             {{}, {"dc cvau 1000", "dc cvau 1040", "dsb ish", "ic ivau 1000", "ic ivau 1040", "dsb ish", "isb"}},
             {{ARM64_HAS_CACHE_IDC}, {"dsb ishst", "ic ivau 1000", "ic ivau 1040", "dsb ish", "isb"}},
             {{ARM64_HAS_CACHE_DIC}, {"dc cvau 1000", "dc cvau 1040", "dsb ish", "isb"}},
             {{ARM64_HAS_CACHE_IDC, ARM64_HAS_CACHE_DIC}, {"dsb ishst", "isb"}},
             {{ARM64_WORKAROUND_CLEAN_CACHE},
              {"dc civac 1000", "dc civac 1040", "dsb ish", "ic ivau 1000", "ic ivau 1040", "dsb ish", "isb"}}}) {
        caps = c.caps;
        caches_clean_inval_pou(0x1010, 0x1080);
        EXPECT_EQ(take(), c.want) << c.caps.size();
    }
    caps = {ARM64_HAS_CACHE_DIC};
    icache_inval_pou(0x1000, 0x1040);
    EXPECT_EQ(take(), (op_list{"isb"}));
}

TEST_F(MmCache, InvalidateKeepsNeighboursOfPartialLines)
{
    dcache_inval_poc(0x1010, 0x10c8);
    EXPECT_EQ(take(), (op_list{"dc civac 10c0", "dc civac 1000", "dc ivac 1040", "dc ivac 1080", "dsb sy"}));
    dcache_inval_poc(0x1000, 0x1080);
    EXPECT_EQ(take(), (op_list{"dc ivac 1000", "dc ivac 1040", "dsb sy"}));
}

TEST_F(MmCache, PointOfPersistence)
{
    dcache_clean_pop(0x1000, 0x1040);
    EXPECT_EQ(take(), (op_list{"dc cvac 1000", "dsb sy"}));
    dcpop = true;
    arch_wb_cache_pmem(reinterpret_cast<void *>(0x1000), 0x40);
    EXPECT_EQ(take(), (op_list{"dmb osh", "dc cvap 1000", "dsb sy"}));
}

TEST_F(MmCache, UserRangeFaultIsReported)
{
    EXPECT_EQ(caches_clean_inval_user_pou(0x1000, 0x1080), 0);
    fault_at = 0x1040;
    EXPECT_EQ(caches_clean_inval_user_pou(0x1000, 0x1080), -14);
}

TEST_F(MmCache, AliasingInstructionCache)
{
    aliasing = true;
    sync_icache_aliases(0x1000, 0x1040);
    EXPECT_EQ(take(), (op_list{"dc cvau 1000", "dsb ish", "ic ialluis", "dsb ish"}));
    caps = {ARM64_HAS_CACHE_DIC};
    sync_icache_aliases(0x1000, 0x1040);
    EXPECT_EQ(take(), (op_list{"dc cvau 1000", "dsb ish"}));
}

TEST_F(MmCache, DmaDirections)
{
    kovra_physmem_setup(0x40000000, 1 << 20);
    const auto va = reinterpret_cast<unsigned long>(phys_to_virt(0x40000000));
    arch_sync_dma_for_cpu(0x40000000, 0x40, DMA_TO_DEVICE);
    EXPECT_TRUE(take().empty());
    arch_sync_dma_for_cpu(0x40000000, 0x40, 2);
    EXPECT_EQ(take(), (op_list{"dc ivac " + hex(va), "dsb sy"}));
    arch_sync_dma_for_device(0x40000000, 0x40, 2);
    EXPECT_EQ(take(), (op_list{"dc cvac " + hex(va), "dsb sy"}));
    kovra_physmem_release();
}

TEST_F(MmCache, WritebackGranuleWarning)
{
    device dev{};
    dev.initial_name = "dev0";
    ctr |= 6UL << 24; // 256-byte granule
    arch_setup_dma_ops(&dev, 0, 1UL << 32, false, true);
    EXPECT_EQ(kovra_take_log().find("ARCH_DMA_MINALIGN"), std::string::npos);
    EXPECT_TRUE(dev.dma_coherent);
    for (int i = 0; i < 2; i++) {
        arch_setup_dma_ops(&dev, 0, 1UL << 32, false, false);
        EXPECT_NE(kovra_take_log().find("drv dev0: ARCH_DMA_MINALIGN smaller than CTR_EL0.CWG (128 < 256)"),
                  std::string::npos);
        EXPECT_FALSE(dev.dma_coherent);
    }
    EXPECT_TRUE(taints & (1u << TAINT_CPU_OUT_OF_SPEC));
}

// Pages in host memory with their descriptors, one compound pair.
class MmCachePages : public MmCache {
protected:
    std::vector<struct page> descs = std::vector<struct page>(16);
    void SetUp() override
    {
        MmCache::SetUp();
        kovra_physmem_setup(0x40000000, 16 * PAGE_SIZE);
        mem_map = descs.data();
        memmap_start_pfn = 0x40000;
    }
    void TearDown() override
    {
        mem_map = nullptr;
        kovra_physmem_release();
    }
    u64 pte_of(unsigned long pfn) const { return (pfn << PAGE_SHIFT) | PROT_NORMAL; }
};

TEST_F(MmCachePages, InstructionSyncOncePerWrite)
{
    caps = {ARM64_HAS_CACHE_IDC, ARM64_HAS_CACHE_DIC};
    struct page *p = pfn_to_page(0x40003);
    __sync_icache_dcache(pte_of(0x40003));
    EXPECT_EQ(take(), (op_list{"dsb ishst", "isb"}));
    EXPECT_TRUE(test_page_flag(p, PG_dcache_clean));
    __sync_icache_dcache(pte_of(0x40003));
    EXPECT_TRUE(take().empty()); // already clean

    // A kernel write (a copy-on-write copy) makes it dirty again.
    copy_user_highpage(p, pfn_to_page(0x40004), 0x1000, nullptr);
    EXPECT_FALSE(test_page_flag(p, PG_dcache_clean));
    __sync_icache_dcache(pte_of(0x40003));
    EXPECT_EQ(take().size(), 2u);
}

TEST_F(MmCachePages, CompoundPagesUseTheHead)
{
    // Pages 8..11: an order-2 compound page.
    struct page *head = pfn_to_page(0x40008);
    head->flags |= 1UL << PG_head;
    head[1].compound_order = 2;
    for (int i = 1; i < 4; i++)
        head[i].compound_head = reinterpret_cast<unsigned long>(head) | 1;
    ctr = (10UL << 16) | 10; // 4 KiB lines: one operation per page
    __sync_icache_dcache(pte_of(0x4000a));
    const op_list ops_done = take();
    const auto cleans = std::count_if(ops_done.begin(), ops_done.end(),
                                      [](const std::string &s) { return s.starts_with("dc cvau"); });
    EXPECT_EQ(cleans, 4);
    EXPECT_TRUE(test_page_flag(head, PG_dcache_clean));
    flush_dcache_page(head + 3);
    EXPECT_FALSE(test_page_flag(head, PG_dcache_clean));
}

} // namespace
