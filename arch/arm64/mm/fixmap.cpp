// The fixmap: a window of fixed virtual addresses, backed by page tables in
// the image, for the device tree and early device registers.

#include <kovra/kernel.h>
#include <kovra/string.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/sysreg.h>

extern "C" {
#include <libfdt.h>
}

namespace {

// The fixmap lives in one 1 GiB region; a level-3 table covers the 2 MiB of
// ordinary slots, 2 MiB blocks cover the device-tree window.
u64 bm_pud[PTRS_PER_TABLE] __aligned(PAGE_SIZE);
u64 bm_pmd[PTRS_PER_TABLE] __aligned(PAGE_SIZE);
u64 bm_pte[PTRS_PER_TABLE] __aligned(PAGE_SIZE);

constexpr unsigned long FIXADDR_TOT_START = FIXADDR_TOP - (static_cast<unsigned long>(__end_of_fixed_addresses) << PAGE_SHIFT);
constexpr unsigned long FIX_FDT_VADDR = __fix_to_virt(FIX_FDT);

static_assert((FIXADDR_TOT_START >> PUD_SHIFT) == ((FIXADDR_TOP - 1) >> PUD_SHIFT),
              "the fixmap must sit within one level-1 entry");
static_assert(((FIXADDR_TOT_START >> PMD_SHIFT) + 1) == (FIX_FDT_VADDR >> PMD_SHIFT),
              "ordinary slots must fill the 2 MiB below the device-tree window");

unsigned idx(unsigned long va, unsigned shift)
{
    return (va >> shift) & (PTRS_PER_TABLE - 1);
}

u64 *live_root()
{
    const u64 ttbr1 = read_sysreg(ttbr1_el1) & PTE_ADDR_MASK;
    return static_cast<u64 *>(__va_symbol(ttbr1));
}

void flush_tlb_kernel_page(unsigned long va)
{
    dsb(ishst);
    // Address bits 12-55 only: the bits above are the level hint on CPUs
    // that have one, and a wrong hint may leave the entry in place.
    __asm__ volatile("tlbi vaale1is, %0" ::"r"((va >> PAGE_SHIFT) & ((1UL << 44) - 1)));
    dsb(ish);
    isb();
}

} // namespace

void early_fixmap_init()
{
    u64 *pgd = live_root();
    const unsigned long addr = FIXADDR_TOT_START;
    u64 &pgde = pgd[idx(addr, PGDIR_SHIFT)];
    if (!(pgde & PTE_VALID))
        pgde = __pa_symbol(bm_pud) | TABLE_DESC_FLAGS;
    u64 &pude = bm_pud[idx(addr, PUD_SHIFT)];
    if (!(pude & PTE_VALID))
        pude = __pa_symbol(bm_pmd) | TABLE_DESC_FLAGS;
    u64 &pmde = bm_pmd[idx(addr, PMD_SHIFT)];
    if (!(pmde & PTE_VALID))
        pmde = __pa_symbol(bm_pte) | TABLE_DESC_FLAGS;
    dsb(ishst);
    isb();
}

void __set_fixmap(unsigned int slot, phys_addr_t phys, u64 prot)
{
    const unsigned long va = fix_to_virt(slot);
    u64 &pte = bm_pte[idx(va, PAGE_SHIFT)];
    if (prot) {
        pte = (phys & PTE_ADDR_MASK) | prot;
        dsb(ishst);
        isb();
    } else {
        pte = 0;
        flush_tlb_kernel_page(va);
    }
}

// Entries made before isolation was decided (the device tree, early
// devices) are global; the bit may only change through an invalid entry.
void fixmap_make_ng()
{
    auto redo = [](u64 &e, bool leaf) {
        const u64 old = e;
        if (!leaf || (old & PTE_NG))
            return;
        e = 0;
        dsb(ishst);
        __asm__ volatile("tlbi vmalle1is" ::: "memory");
        dsb(ish);
        isb();
        e = old | PTE_NG;
        dsb(ishst);
        isb();
    };
    for (u64 &e : bm_pmd)
        redo(e, (e & 3) == 1);
    for (u64 &e : bm_pte)
        redo(e, (e & 3) == 3);
}

// Maps the tree with 2 MiB blocks in the 4 MiB window; the tree may start
// anywhere in its block and be up to 2 MiB long.
void *fixmap_remap_fdt(phys_addr_t dt_phys, int *size, u64 prot)
{
    if (!dt_phys || (dt_phys % 8))
        return nullptr;
    const phys_addr_t base = dt_phys & PMD_MASK;
    const unsigned long offset = dt_phys & ~PMD_MASK;
    const unsigned long va = FIX_FDT_VADDR;
    // Block descriptors: clear the page bit of the page-level protection.
    const u64 block = (prot & ~PTE_TABLE_BIT);

    auto map = [&](unsigned long len) {
        for (unsigned long off = 0; off < ALIGN_UP(offset + len, PMD_SIZE); off += PMD_SIZE) {
            bm_pmd[idx(va + off, PMD_SHIFT)] = (base + off) | block;
        }
        dsb(ishst);
        __asm__ volatile("tlbi vmalle1is" ::: "memory");
        dsb(ish);
        isb();
    };

    map(sizeof(fdt_header));
    void *dt_virt = reinterpret_cast<void *>(va + offset);
    if (fdt_magic(dt_virt) != FDT_MAGIC)
        return nullptr;
    *size = static_cast<int>(fdt_totalsize(dt_virt));
    if (*size > static_cast<int>(MAX_FDT_SIZE))
        return nullptr;
    map(*size);
    return dt_virt;
}
