// Architecture start-up: the boot CPU's identity, the device tree, early
// options and firmware interfaces, in the order start_kernel expects.

#include <kovra/init.h>
#include <kovra/ioport.h>
#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/of.h>
#include <kovra/of_fdt.h>
#include <kovra/panic.h>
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
__attribute__((section(".data"))) u64 kimage_voffset;
__attribute__((section(".data"))) u64 holding_pen_release = ~0ULL;
u64 __cpu_logical_map[NR_CPUS_LOGICAL_MAP];

char boot_cmdline[COMMAND_LINE_SIZE];

extern "C" char _text[], _stext[], _sinittext[], _sdata[], _end[];

namespace {

void *early_fdt_ptr;

resource kernel_code = {0, 0, "Kernel code", RES_SYSTEM_RAM | RES_BUSY, 0, nullptr, nullptr, nullptr};
resource kernel_data = {0, 0, "Kernel data", RES_SYSTEM_RAM | RES_BUSY, 0, nullptr, nullptr, nullptr};
resource *standard_resources;
size_t num_standard_resources;

// The memory map in the I/O memory tree: RAM regions over whole pages, no-map
// regions as reserved, with the kernel image nested inside its RAM.
void request_standard_resources()
{
    kernel_code.start = __pa_symbol(_stext);
    kernel_code.end = __pa_symbol(_sinittext) - 1;
    kernel_data.start = __pa_symbol(_sdata);
    kernel_data.end = __pa_symbol(_end) - 1;

    num_standard_resources = memblock.memory.cnt;
    const size_t size = num_standard_resources * sizeof(resource);
    standard_resources = static_cast<resource *>(memblock_alloc(size, 64));
    if (!standard_resources)
        panic("%s: Failed to allocate %zu bytes\n", "request_standard_resources", size);

    size_t i = 0;
    memblock_region *region;
    for_each_mem_region(region) {
        resource *res = &standard_resources[i++];
        const u64 base = region->base, end = region->base + region->size;
        if (memblock_is_nomap(region)) {
            res->name = "reserved";
            res->flags = RES_TYPE_MEM;
            res->start = base & PAGE_MASK;
            res->end = ((end + PAGE_SIZE - 1) & PAGE_MASK) - 1;
        } else {
            res->name = "System RAM";
            res->flags = RES_SYSTEM_RAM | RES_BUSY;
            res->start = (base + PAGE_SIZE - 1) & PAGE_MASK;
            res->end = (end & PAGE_MASK) - 1;
        }
        insert_resource(&iomem_resource, res);
        if (kernel_code.start >= res->start && kernel_code.end <= res->end)
            request_resource(res, &kernel_code);
        if (kernel_data.start >= res->start && kernel_data.end <= res->end)
            request_resource(res, &kernel_data);
    }
}

} // namespace

// Boot memory that stays reserved shows as "reserved" under its RAM.
extern "C" int reserve_memblock_reserved_regions()
{
    for (size_t i = 0; i < num_standard_resources; i++) {
        resource *mem = &standard_resources[i];
        if (!(mem->flags & RES_SYSRAM))
            continue;
        u64 i_res;
        phys_addr_t r_start, r_end;
        for_each_reserved_mem_range(i_res, &r_start, &r_end) {
            if (r_end <= mem->start || r_start > mem->end)
                continue;
            u64 start = r_start & PAGE_MASK;
            u64 end = ((r_end + PAGE_SIZE - 1) & PAGE_MASK) - 1;
            if (start < mem->start)
                start = mem->start;
            if (end > mem->end)
                end = mem->end;
            if (start > end)
                continue;
            reserve_region_with_split(mem, start, end, "reserved");
        }
    }
    return 0;
}
arch_initcall(reserve_memblock_reserved_regions);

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
    request_standard_resources();
    if (acpi_disabled)
        psci_dt_init();
    check_boot_protocol();
}
