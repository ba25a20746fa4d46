// Transitional page tables built from a host-memory kernel table: the
// writable copy, the one-page identity map and the EL2 vector copy.

#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <asm/pgtable-hwdef.h>
#include <asm/trans_pgd.h>

#include "kernel_env.h"
#include "mm_tables.h"
#include "physmem_host.h"

#include <gtest/gtest.h>

#include <cstring>

extern "C" {
alignas(2048) char trans_pgd_stub_vectors[TRANS_PGD_VECTORS_SIZE];
}

namespace {

constexpr unsigned long BASE = 0xffff000000000000UL;
constexpr u64 DIRTY = 1UL << 55;

struct allocator {
    host_tables *t;
    int left; // allocations that succeed
    int used = 0;
};

void *alloc_page_from(void *arg)
{
    auto *a = static_cast<allocator *>(arg);
    if (a->left-- <= 0)
        return nullptr;
    a->used++;
    return a->t->alloc_table();
}

const u64 *below(u64 entry)
{
    return static_cast<const u64 *>(phys_to_virt(entry & PTE_ADDR_MASK));
}

class MmTransPgd : public ::testing::Test {
protected:
    host_tables t;
    allocator a{&t, 100};
    trans_pgd_info info{alloc_page_from, &a};
    void SetUp() override
    {
        init_mm.page_table_root = t.pgd;
        kovra_take_log();
    }
    void TearDown() override { init_mm.page_table_root = nullptr; }
};

TEST_F(MmTransPgd, CopyIsAWritableView)
{
    t.map_page(BASE, 0x40000000, PROT_NORMAL_RO & ~DIRTY);
    t.map_page(BASE + 0x1000, 0x40001000, PROT_NORMAL_RO | DIRTY);
    *t.pte(BASE + 0x2000) = (1UL << 58);
    t.map_block(BASE + PMD_SIZE, 0x40200000, PROT_NORMAL_RO, 2);
    t.map_block(BASE + PUD_SIZE, 0x80000000, PROT_NORMAL_RO, 1);

    u64 *copy = nullptr;
    ASSERT_EQ(trans_pgd_create_copy(&info, &copy, BASE, 0), 0);
    ASSERT_NE(copy, t.pgd);
    EXPECT_EQ(copy[0] & ~PTE_ADDR_MASK, 0x0800000000000003UL);
    const u64 *pud = below(copy[0]);
    EXPECT_EQ(pud[0] & ~PTE_ADDR_MASK, 0x0800000000000003UL);
    EXPECT_EQ(pud[1], (0x80000000 | PROT_NORMAL_RO) & ~(PTE_RDONLY | PTE_TABLE_BIT));
    const u64 *pmd = below(pud[0]);
    EXPECT_EQ(pmd[0] & ~PTE_ADDR_MASK, 0x1000000000000003UL);
    EXPECT_EQ(pmd[1], (0x40200000 | PROT_NORMAL_RO) & ~(PTE_RDONLY | PTE_TABLE_BIT));
    const u64 *pte = below(pmd[0]);
    // Clean read-only pages stay read-only in hardware but become writable
    // (the first store marks them dirty); dirty ones are writable at once.
    EXPECT_EQ(pte[0], (0x40000000 | PROT_NORMAL_RO | PTE_DBM) & ~DIRTY);
    EXPECT_EQ(pte[1], (0x40001000 | PROT_NORMAL_RO | DIRTY | PTE_DBM) & ~PTE_RDONLY);
    EXPECT_EQ(pte[2], 0u);
    // The kernel's own table is untouched.
    EXPECT_EQ(*t.pte(BASE), (0x40000000 | PROT_NORMAL_RO) & ~DIRTY);
    EXPECT_EQ(a.used, 4);
}

TEST_F(MmTransPgd, AllocationFailures)
{
    t.map_page(BASE, 0x40000000, PROT_KERNEL_ROX);
    for (int ok_allocs = 0; ok_allocs < 4; ok_allocs++) {
        a.left = ok_allocs;
        u64 *copy = nullptr;
        EXPECT_EQ(trans_pgd_create_copy(&info, &copy, BASE, 0), -ENOMEM) << ok_allocs;
        EXPECT_EQ(copy, nullptr);
        const bool msg = kovra_take_log().find("Failed to allocate memory for temporary page tables.\n") !=
                         std::string::npos;
        EXPECT_EQ(msg, ok_allocs == 0);
    }
}

TEST_F(MmTransPgd, IdentityMapOfOnePage)
{
    void *page = phys_to_virt(0x40123000);
    phys_addr_t ttbr0 = 0;
    unsigned long t0sz = 0;
    ASSERT_EQ(trans_pgd_idmap_page(&info, &ttbr0, &t0sz, page), 0);
    EXPECT_EQ(t0sz, 16u);
    EXPECT_EQ(a.used, 4);
    const auto *l0 = static_cast<const u64 *>(phys_to_virt(ttbr0));
    const u64 pa = 0x40123000;
    const u64 l1 = l0[(pa >> 39) & 511];
    ASSERT_EQ(l1 & 3, 3u);
    const u64 l2 = below(l1)[(pa >> 30) & 511];
    const u64 l3 = below(l2)[(pa >> 21) & 511];
    EXPECT_EQ(below(l3)[(pa >> 12) & 511], pa | PROT_KERNEL_ROX);

    a.left = 2;
    EXPECT_EQ(trans_pgd_idmap_page(&info, &ttbr0, &t0sz, page), -ENOMEM);
}

TEST(MmTransPgdWide, AddressesAbove48BitsNeedAFifthLevel)
{
    kovra_physmem_setup(1UL << 50, 1 << 20);
    struct bump {
        unsigned long next = 0;
        int used = 0;
    } b;
    trans_pgd_info info{[](void *arg) -> void * {
                            auto *s = static_cast<bump *>(arg);
                            void *p = phys_to_virt((1UL << 50) + 0x10000 + s->next);
                            s->next += PAGE_SIZE;
                            s->used++;
                            memset(p, 0, PAGE_SIZE);
                            return p;
                        },
                        &b};
    phys_addr_t ttbr0 = 0;
    unsigned long t0sz = 0;
    ASSERT_EQ(trans_pgd_idmap_page(&info, &ttbr0, &t0sz, phys_to_virt(1UL << 50)), 0);
    EXPECT_EQ(t0sz, 12u);
    EXPECT_EQ(b.used, 5);
    // The top table is indexed by bits 48-51 of the address.
    EXPECT_EQ(static_cast<const u64 *>(phys_to_virt(ttbr0))[4] & 3, 3u);
    kovra_physmem_release();
}

TEST_F(MmTransPgd, El2VectorsAreCopied)
{
    for (int i = 0; i < TRANS_PGD_VECTORS_SIZE; i++)
        trans_pgd_stub_vectors[i] = static_cast<char>(i * 13);
    phys_addr_t where = 0;
    ASSERT_EQ(trans_pgd_copy_el2_vectors(&info, &where), 0);
    EXPECT_EQ(memcmp(phys_to_virt(where), trans_pgd_stub_vectors, TRANS_PGD_VECTORS_SIZE), 0);
    a.left = 0;
    EXPECT_EQ(trans_pgd_copy_el2_vectors(&info, &where), -ENOMEM);
}

} // namespace
