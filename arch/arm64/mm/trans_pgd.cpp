// Transitional page tables. The copy is a writable view of the kernel map:
// the code that runs on it restores memory the kernel had made read-only.

#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <asm/cacheflush.h>
#include <asm/pgtable-hwdef.h>
#include <asm/pgtable.h>
#include <asm/sysreg.h>
#include <asm/trans_pgd.h>

namespace {

constexpr u64 PTE_DIRTY_SW = 1UL << 55;
// Table descriptors: PXNTable above the last two levels, UXNTable for the
// last-level tables.
constexpr u64 UPPER_TABLE_DESC = 0x0800000000000003UL;
constexpr u64 PTE_TABLE_DESC = 0x1000000000000003UL;

void *trans_alloc(trans_pgd_info *info)
{
    return info->trans_alloc_page(info->trans_alloc_arg);
}

void publish_entry(u64 *entry, u64 val)
{
    WRITE_ONCE(*entry, val);
    publish_pte_change();
}

const u64 *table_of(u64 entry)
{
    return static_cast<const u64 *>(phys_to_virt(entry & PTE_ADDR_MASK));
}

unsigned int index_at(unsigned long addr, unsigned int shift)
{
    return (addr >> shift) & (PTRS_PER_TABLE - 1);
}

// The next boundary of a 1 << shift region, or end.
unsigned long region_end(unsigned long addr, unsigned long end, unsigned int shift)
{
    const unsigned long next = (addr | ((1UL << shift) - 1)) + 1;
    return next - 1 < end - 1 ? next : end;
}

u64 *link_table(trans_pgd_info *info, u64 *entry, u64 desc)
{
    if (!*entry) {
        void *t = trans_alloc(info);
        if (!t)
            return nullptr;
        publish_entry(entry, virt_to_phys(t) | desc);
    }
    return static_cast<u64 *>(phys_to_virt(*entry & PTE_ADDR_MASK));
}

int copy_level(trans_pgd_info *info, u64 *dst, const u64 *src, unsigned long start, unsigned long end,
               unsigned int shift)
{
    unsigned long addr = start;
    do {
        const unsigned long next = region_end(addr, end, shift);
        const unsigned int i = index_at(addr, shift);
        const u64 e = READ_ONCE(src[i]);
        if (shift == PAGE_SHIFT) {
            if (e & PTE_VALID) {
                u64 v = e | PTE_DBM;
                if (v & PTE_DIRTY_SW)
                    v &= ~PTE_RDONLY;
                dst[i] = v;
            }
        } else if ((e & 3) == 3) {
            u64 *t = link_table(info, &dst[i], shift == PMD_SHIFT ? PTE_TABLE_DESC : UPPER_TABLE_DESC);
            if (!t)
                return -ENOMEM;
            if (int rc = copy_level(info, t, table_of(e), addr, next, shift - 9))
                return rc;
        } else if (e && shift != PGDIR_SHIFT) {
            dst[i] = e & ~PTE_RDONLY;
        }
        addr = next;
    } while (addr - 1 < end - 1);
    return 0;
}

} // namespace

int trans_pgd_create_copy(trans_pgd_info *info, u64 **dst_pgdp, unsigned long start, unsigned long end)
{
    auto *trans_pgd = static_cast<u64 *>(trans_alloc(info));
    if (!trans_pgd) {
        pr_err("Failed to allocate memory for temporary page tables.\n");
        return -ENOMEM;
    }
    const int rc = copy_level(info, trans_pgd, static_cast<const u64 *>(init_mm.page_table_root), start, end,
                              PGDIR_SHIFT);
    if (!rc)
        *dst_pgdp = trans_pgd;
    return rc;
}

int trans_pgd_idmap_page(trans_pgd_info *info, phys_addr_t *trans_ttbr0, unsigned long *t0sz, void *page)
{
    const phys_addr_t dst_addr = virt_to_phys(page);
    const int max_msb = (dst_addr & (0x1fUL << 48)) ? 51 : 47;
    u64 prev_level_entry = (dst_addr & PTE_ADDR_MASK) | PROT_KERNEL_ROX;
    phys_addr_t table = 0;
    for (int level = 3;; level--) {
        auto *t = static_cast<u64 *>(trans_alloc(info));
        if (!t)
            return -ENOMEM;
        const int lsb = PAGE_SHIFT + 9 * (3 - level);
        const int msb = min(lsb + 8, max_msb);
        const u64 mask = ((2UL << msb) - 1) & ~((1UL << lsb) - 1);
        t[(dst_addr & mask) >> lsb] = prev_level_entry;
        table = virt_to_phys(t);
        prev_level_entry = table | 3;
        if (msb == max_msb)
            break;
    }
    *trans_ttbr0 = table;
    *t0sz = 64 - (max_msb + 1);
    return 0;
}

int trans_pgd_copy_el2_vectors(trans_pgd_info *info, phys_addr_t *el2_vectors)
{
    void *page = trans_alloc(info);
    if (!page)
        return -ENOMEM;
    *el2_vectors = virt_to_phys(page);
    memcpy(page, trans_pgd_stub_vectors, TRANS_PGD_VECTORS_SIZE);
    const auto start = reinterpret_cast<unsigned long>(page);
    caches_clean_inval_pou(start, start + TRANS_PGD_VECTORS_SIZE);
    dcache_clean_inval_poc(start, start + TRANS_PGD_VECTORS_SIZE);
    return 0;
}
