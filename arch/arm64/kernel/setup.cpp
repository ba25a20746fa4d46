// Architecture start-up: the boot CPU's identity, the device tree, early
// options and firmware interfaces, in the order start_kernel expects.

#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/of.h>
#include <kovra/of_fdt.h>
#include <kovra/printk.h>
#include <kovra/psci.h>
#include <asm/acpi.h>
#include <asm/boot.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/mmu.h>
#include <asm/sysreg.h>
#include <asm/setup.h>

// Written by the entry code before BSS is cleared: they live in data.
__attribute__((section(".data"))) u64 boot_entry_regs[4];
__attribute__((section(".data"))) phys_addr_t fdt_phys_addr;
__attribute__((section(".data"))) u32 boot_cpu_mode_flags[2] = {BOOT_CPU_MODE_EL2, BOOT_CPU_MODE_EL1};
__attribute__((section(".data"))) u64 early_boot_status;
__attribute__((section(".data"))) u64 kimage_vaddr = KIMAGE_VADDR;
__attribute__((section(".data"))) u64 kimage_voffset;
__attribute__((section(".data"))) u64 holding_pen_release = ~0ULL;
u64 __cpu_logical_map[NR_CPUS_LOGICAL_MAP];

char boot_cmdline[COMMAND_LINE_SIZE];

extern "C" char _text[];

namespace {

void *early_fdt_ptr;

} // namespace

void set_cpu_boot_mode_flag(u64 mode)
{
    if ((mode & 0xffffffff) == BOOT_CPU_MODE_EL2)
        boot_cpu_mode_flags[1] = static_cast<u32>(mode);
    else
        boot_cpu_mode_flags[0] = static_cast<u32>(mode);
}

bool is_hyp_mode_available()
{
    return boot_cpu_mode_flags[0] == BOOT_CPU_MODE_EL2 && boot_cpu_mode_flags[1] == BOOT_CPU_MODE_EL2;
}

void smp_setup_processor_id()
{
    const u64 mpidr = read_sysreg(mpidr_el1) & MPIDR_HWID_BITMASK;
    __cpu_logical_map[0] = mpidr;
    pr_info("Booting Kovra on physical CPU 0x%010lx [0x%08x]\n", static_cast<unsigned long>(mpidr),
            static_cast<u32>(read_sysreg(midr_el1)));
}

extern "C" void early_fdt_map(phys_addr_t dt_phys)
{
    int fdt_size;
    early_fixmap_init();
    early_fdt_ptr = fixmap_remap_fdt(dt_phys, &fdt_size, PROT_NORMAL);
}

void *get_early_fdt_ptr()
{
    return early_fdt_ptr;
}

namespace {

void setup_machine_fdt(phys_addr_t dt_phys)
{
    int size;
    void *dt_virt = fixmap_remap_fdt(dt_phys, &size, PROT_NORMAL);
    if (dt_virt)
        memblock_reserve(dt_phys, size);
    if (!dt_virt || !early_init_dt_scan(dt_virt)) {
        pr_crit("\nError: invalid device tree blob at physical address %pa (virtual address 0x%px)\n"
                "The dtb must be 8-byte aligned and must not exceed 2 MB in size\n"
                "\nPlease check your bootloader.",
                &dt_phys, dt_virt);
        for (;;)
            cpu_relax_hint();
    }
    // From here on the tree is only read.
    fixmap_remap_fdt(dt_phys, &size, PROT_NORMAL_RO);
    const int root = static_cast<int>(of_get_flat_dt_root());
    int len;
    const char *model = static_cast<const char *>(of_get_flat_dt_prop(root, "model", &len));
    if (model)
        pr_info("Machine model: %s\n", model);
}

void check_boot_protocol()
{
    if (boot_entry_regs[1] || boot_entry_regs[2] || boot_entry_regs[3]) {
        pr_err("WARNING: x1-x3 nonzero in violation of boot protocol:\n"
               "\tx1: %016llx\n\tx2: %016llx\n\tx3: %016llx\n"
               "This indicates a broken bootloader or old kernel\n",
               boot_entry_regs[1], boot_entry_regs[2], boot_entry_regs[3]);
    }
}

} // namespace

void setup_arch(char **cmdline_p)
{
    *cmdline_p = boot_cmdline;
    early_fixmap_init();
    setup_machine_fdt(fdt_phys_addr);
    parse_early_param();

    // SError and debug exceptions from here on; interrupts stay masked.
    __asm__ volatile("msr daif, %0" ::"r"(0xc0UL));

    if (!IS_ALIGNED(__pa_symbol(_text), MIN_KIMG_ALIGN))
        pr_warn("[Firmware Bug]: Kernel image misaligned at boot, please fix your bootloader!\n");

    arm64_memblock_init();
    paging_init();
    acpi_boot_table_init();
    if (acpi_disabled)
        unflatten_device_tree();
    bootmem_init();
    if (acpi_disabled)
        psci_dt_init();
    check_boot_protocol();
}
