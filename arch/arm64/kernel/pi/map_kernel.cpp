// Boot page tables, built before the kernel runs at its link address: the
// identity map (with the MMU off) and the first kernel mapping (on the
// identity map). Position-independent, no relocated data, strictly aligned
// accesses, no calls outside this file.

#include <asm/boot.h>
#include <asm/pgtable-hwdef.h>
#include <kovra/types.h>

extern "C" {
extern char _head[], _end[], init_stack[], early_kernel_tables[];
extern char idmap_root_table[], __idmap_tables_end[];
phys_addr_t create_idmap(phys_addr_t fdt);
u64 *create_kernel_mapping(u64 *root, phys_addr_t phys, u64 displacement);
}

namespace {

struct table_pool {
    u64 *next;
    u64 *end;
};

void zero_pages(void *start, void *end)
{
    for (volatile u64 *p = static_cast<u64 *>(start); p < static_cast<u64 *>(end); p++)
        *p = 0;
}

u64 *alloc_table(table_pool &pool)
{
    if (pool.next >= pool.end) {
        // Out of boot tables: nothing can be reported this early.
        for (;;)
            __asm__ volatile("wfe");
    }
    u64 *t = pool.next;
    pool.next += PTRS_PER_TABLE;
    return t;
}

// Map [va, va_end) to pa with 2 MiB blocks; intermediate tables come from the
// pool. Tables are addressed by their physical address, which is also the
// address we run at.
void map_blocks(u64 *root, u64 va, u64 va_end, u64 pa, u64 prot, table_pool &pool)
{
    va &= PMD_MASK;
    pa &= PMD_MASK;
    for (; va < va_end; va += PMD_SIZE, pa += PMD_SIZE) {
        u64 *table = root;
        static constexpr unsigned shifts[] = {PGDIR_SHIFT, PUD_SHIFT};
        for (unsigned shift : shifts) {
            u64 &entry = table[(va >> shift) & (PTRS_PER_TABLE - 1)];
            if (!(entry & PTE_VALID))
                entry = reinterpret_cast<u64>(alloc_table(pool)) | 3;
            table = reinterpret_cast<u64 *>(entry & PTE_ADDR_MASK);
        }
        table[(va >> PMD_SHIFT) & (PTRS_PER_TABLE - 1)] = pa | prot;
    }
}

u64 addr(const void *p)
{
    return reinterpret_cast<u64>(p);
}

} // namespace

// Identity map of the image (read-only, executable) plus writable windows on
// the boot stack and the early kernel tables, and the device tree mapped
// 2 MiB past the image end. Returns the tree's address inside this map.
phys_addr_t create_idmap(phys_addr_t fdt)
{
    u64 *root = reinterpret_cast<u64 *>(idmap_root_table);
    zero_pages(idmap_root_table, __idmap_tables_end);
    table_pool pool{root + PTRS_PER_TABLE, reinterpret_cast<u64 *>(__idmap_tables_end)};

    const u64 start = addr(_head), end = addr(_end);
    map_blocks(root, start, end + (4UL << 20), start, PMD_SECT_RX, pool);
    map_blocks(root, addr(early_kernel_tables), end, addr(early_kernel_tables), PMD_SECT_RW, pool);
    map_blocks(root, addr(init_stack), addr(init_stack) + THREAD_SIZE, addr(init_stack),
               PMD_SECT_RW, pool);

    const u64 fdt_va = (end + PMD_SIZE) & PMD_MASK;
    map_blocks(root, fdt_va, fdt_va + (4UL << 20), fdt & PMD_MASK, PMD_SECT_RW, pool);

    // Written with the caches off: drop whatever the caches may still hold.
    for (u64 line = addr(idmap_root_table); line < addr(__idmap_tables_end); line += 64)
        __asm__ volatile("dc ivac, %0" ::"r"(line) : "memory");
    __asm__ volatile("dsb sy" ::: "memory");
    return fdt_va + (fdt & (PMD_SIZE - 1));
}

// The image at its link address plus the displacement, writable 2 MiB blocks;
// permissions are refined once the final tables exist.
u64 *create_kernel_mapping(u64 *root, phys_addr_t phys, u64 displacement)
{
    zero_pages(root, root + EARLY_KERNEL_PAGES * PTRS_PER_TABLE);
    table_pool pool{root + PTRS_PER_TABLE, root + EARLY_KERNEL_PAGES * PTRS_PER_TABLE};
    const u64 va = KIMAGE_VADDR + displacement;
    const u64 size = addr(_end) - addr(_head);
    map_blocks(root, va, va + size, phys, PMD_SECT_RW, pool);
    __asm__ volatile("dsb ishst" ::: "memory");
    return root;
}
