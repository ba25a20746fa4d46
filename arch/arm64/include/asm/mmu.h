// Kernel page tables and the physical memory layout.
#pragma once

#include <kovra/types.h>

extern u64 swapper_pg_dir[];
extern phys_addr_t memstart_addr;

void paging_init();
void arm64_memblock_init();
void bootmem_init();
// Maps device registers at a kernel virtual address (for ioremap).
void create_kernel_device_mapping(phys_addr_t phys, unsigned long virt, phys_addr_t size);
// Changes the protection of a range of the kernel's own mappings.
void update_mapping_prot(phys_addr_t phys, unsigned long virt, phys_addr_t size, u64 prot);
// Makes read-only data read-only and checks the kernel tables for W^X.
void mark_rodata_ro();
void mark_linear_text_alias_ro();
// Installs pgd in TTBR1 through the identity map, with the common-not-private
// bit when the CPUs share TLB entries and pgd is swapper_pg_dir.
void cpu_replace_ttbr1(const u64 *pgd);
// The trampoline table user space runs under with the kernel unmapped.
extern u64 tramp_pg_dir[];
