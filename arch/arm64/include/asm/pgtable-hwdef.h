// Translation-table geometry and descriptor bits: 48-bit virtual addresses,
// 4 KiB granule, four levels.
#pragma once

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PTRS_PER_TABLE 512
#define PGDIR_SHIFT 39
#define PUD_SHIFT 30
#define PMD_SHIFT 21
#define PUD_SIZE (1UL << PUD_SHIFT)
#define PMD_SIZE (1UL << PMD_SHIFT)
#define PMD_MASK (~(PMD_SIZE - 1))
#define PHYS_MASK_SHIFT 48
#define PHYS_MASK ((1UL << PHYS_MASK_SHIFT) - 1)
#define PTE_ADDR_MASK (PHYS_MASK & PAGE_MASK)

#define PTE_VALID (1UL << 0)
#define PTE_TABLE_BIT (1UL << 1)
#define PTE_TYPE_PAGE (3UL << 0)
#define PTE_USER (1UL << 6)
#define PTE_RDONLY (1UL << 7)
#define PTE_SHARED (3UL << 8)
#define PTE_AF (1UL << 10)
#define PTE_NG (1UL << 11)
#define PTE_DBM (1UL << 51)
#define PTE_CONT (1UL << 52)
#define PTE_PXN (1UL << 53)
#define PTE_UXN (1UL << 54)
#define PTE_ATTRINDX(n) ((unsigned long)(n) << 2)

#define MT_NORMAL 0
#define MT_NORMAL_TAGGED 1
#define MT_NORMAL_NC 2
#define MT_DEVICE_nGnRnE 3
#define MT_DEVICE_nGnRE 4

// Early boot 2 MiB blocks.
#define PMD_SECT_RX 0x781UL
#define PMD_SECT_RW 0x701UL

// Kernel table descriptors: valid, table, UXNTable (PXNTable too when the
// mapping is not executable).
#define TABLE_DESC_FLAGS 0x1000000000000003UL
#define TABLE_DESC_FLAGS_NX 0x1800000000000003UL

// Under page-table isolation every kernel mapping is tagged with the
// kernel's ASID, so no TLB entry of it survives into user space.
#if !defined(__ASSEMBLY__) && !defined(KOVRA_HOST)
extern bool arm64_use_ng_mappings;
#define PTE_MAYBE_NG (arm64_use_ng_mappings ? PTE_NG : 0UL)
#else
#define PTE_MAYBE_NG 0UL
#endif

#define PROT_NORMAL (0x00E8000000000703UL | PTE_MAYBE_NG)
#define PROT_NORMAL_RO (0x00E0000000000783UL | PTE_MAYBE_NG)
#define PROT_DEVICE_nGnRE (PTE_PXN | PTE_UXN | PTE_AF | PTE_SHARED | PTE_TYPE_PAGE | \
                           PTE_ATTRINDX(MT_DEVICE_nGnRE) | PTE_DBM | PTE_MAYBE_NG)

#define PROT_KERNEL_ROX (0x00C0000000000783UL | PTE_MAYBE_NG)
#define PROT_NORMAL_TAGGED (PROT_NORMAL | PTE_ATTRINDX(MT_NORMAL_TAGGED))
