// Values handed between the boot stages and the rest of the kernel.
#pragma once

#define BOOT_CPU_MODE_EL1 0xe11
#define BOOT_CPU_MODE_EL2 0xe12
#define BOOT_CPU_FLAG_E2H (1UL << 32)

#define HVC_SET_VECTORS 0
#define HVC_SOFT_RESTART 1
#define HVC_RESET_VECTORS 2
#define HVC_FINALISE_EL2 3
#define HVC_STUB_ERR 0xbadca11

#define CPU_STUCK_IN_KERNEL 2
#define CPU_STUCK_REASON_NO_GRAN (1 << 9)

#define INIT_SCTLR_EL1_MMU_OFF 0x30500800
#define INIT_SCTLR_EL2_MMU_OFF 0x30c50830
#define INIT_PSTATE_EL1 0x3c5
#define INIT_SCTLR_EL1_MMU_ON 0x0200002034f4d91d
#define MAIR_EL1_SET 0x000000040044ffff
#define TCR_EL1_SET 0x00400030b5503510

#define KIMAGE_VADDR 0xffff800008000000
#define MIN_KIMG_ALIGN 0x200000
#define THREAD_SIZE 16384
#define IDMAP_PAGES 5
#define EARLY_KERNEL_PAGES 5

#ifndef __ASSEMBLY__
#include <kovra/types.h>

extern u64 boot_entry_regs[4];
extern phys_addr_t fdt_phys_addr;
extern u32 boot_cpu_mode_flags[2];
extern u64 early_boot_status;
extern u64 kimage_vaddr;
extern u64 kimage_voffset;

extern "C" void set_cpu_boot_mode_flag(u64 mode);
bool is_hyp_mode_available();
#endif
