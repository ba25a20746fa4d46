// The physical memory layout at boot: what RAM the boot memory map keeps,
// where the linear map starts, and the hand-over to the page allocator.

#include <kovra/cmdline.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/mm.h>
#include <kovra/numa.h>
#include <kovra/of_fdt.h>
#include <kovra/printk.h>
#include <asm/kaslr.h>
#include <asm/memory.h>
#include <asm/mmu.h>
#include <asm/pgtable-hwdef.h>
#include <asm/sysreg.h>
#include "linear_random.h"

extern "C" char _text[], _end[];

namespace {

constexpr phys_addr_t PHYS_LIMIT = 1ULL << 48;
constexpr phys_addr_t LINEAR_SIZE = 1ULL << 47;
constexpr phys_addr_t SZ_1G = 1ULL << 30;

phys_addr_t boot_mem_limit = ~0ULL;

int __init early_mem(char *p)
{
    if (!p)
        return 1;
    boot_mem_limit = memparse(p, &p) & PAGE_MASK;
    pr_notice("Memory limited to %lldMB\n", static_cast<long long>(boot_mem_limit >> 20));
    return 0;
}
early_param("mem", early_mem);

phys_addr_t max_zone_phys(unsigned bits)
{
    phys_addr_t mask = bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
    const phys_addr_t start = memblock_start_of_DRAM();
    if (start > 0xffffffffULL)
        mask = ~0ULL;
    else if (start > mask)
        mask = 0xffffffffULL;
    return min(mask, memblock_end_of_DRAM() - 1) + 1;
}

} // namespace

void *high_memory;

void arm64_memblock_init()
{
    memblock_remove(PHYS_LIMIT, ~0ULL - PHYS_LIMIT);

    memstart_addr = memblock_start_of_DRAM() & ~(SZ_1G - 1);
    if (memblock_end_of_DRAM() - memstart_addr > LINEAR_SIZE)
        pr_warn("Memory doesn't fit in the linear mapping, VA_BITS too small\n");

    const phys_addr_t image_end = __pa_symbol(_end);
    memblock_remove(max(memstart_addr + LINEAR_SIZE, image_end), ~0ULL);
    if (memblock_end_of_DRAM() > memstart_addr + LINEAR_SIZE) {
        memstart_addr = ALIGN_UP(memblock_end_of_DRAM() - LINEAR_SIZE, SZ_1G);
        memblock_remove(0, memstart_addr);
    }

    if (boot_mem_limit != ~0ULL) {
        memblock_mem_limit_remove_map(boot_mem_limit);
        memblock_add(__pa_symbol(_text), _end - _text);
    }

    if (phys_initrd_size) {
        const phys_addr_t base = phys_initrd_start & PAGE_MASK;
        const phys_addr_t size = ALIGN_UP(phys_initrd_start + phys_initrd_size, PAGE_SIZE) - base;
        const phys_addr_t dram = memblock_start_of_DRAM();
        if (base >= dram && base + size <= dram + LINEAR_SIZE) {
            memblock_add(base, size);
            memblock_clear_nomap(base, size);
            memblock_reserve(base, size);
        } else {
            pr_warn("initrd not fully accessible via the linear mapping -- please check your bootloader ...\n");
            phys_initrd_size = 0;
        }
    }

    memstart_addr -= linear_map_random_offset(read_sysreg(id_aa64mmfr0_el1), memstart_offset_seed);

    memblock_reserve(__pa_symbol(_text), _end - _text);
    high_memory = static_cast<char *>(phys_to_virt(memblock_end_of_DRAM() - 1)) + 1;
}

void bootmem_init()
{
    // The firmware's memory nodes, or one node holding all memory.
    arch_numa_init();
    unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
    const phys_addr_t dma32 = max_zone_phys(32);
    max_zone_pfns[ZONE_DMA] = PHYS_PFN(dma32);
    max_zone_pfns[ZONE_DMA32] = PHYS_PFN(dma32);
    max_zone_pfns[ZONE_NORMAL] = PHYS_PFN(memblock_end_of_DRAM());
    free_area_init(max_zone_pfns);
}

// All free boot memory goes to the page allocator.
void mem_init()
{
    memblock_free_all();
}
