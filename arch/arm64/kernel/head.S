// Image header and the boot CPU's path from the first instruction, with the
// MMU off, to start_kernel at the kernel's virtual address.
//
// Registers that live across the early path:
//   x20  boot mode (from init_kernel_el)
//   x21  physical address of the flattened device tree
//   x22  physical address of the image start
//   x23  kernel displacement from the link address
//   x24  FDT address inside the identity map
//   x25  low 21 bits of the KASLR value (the linear-map seed)

#include <asm/assembler.h>
#include <asm/boot.h>
#include <asm/ptrace.h>

// Layout of secondary_data (arch/arm64/kernel/smp.cpp checks it).
#define SECONDARY_DATA_TASK	0
#define SECONDARY_DATA_STATUS	8
#define SECONDARY_DATA_STACK	16
#define SECONDARY_DATA_PERCPU	24

	.section ".head.text", "ax"
	.globl	_head
_head:
	.long	0xfa405a4d			// code0: "MZ" for the PE wrapper; a harmless ccmp
	b	primary_entry			// code1
	.quad	0				// text_offset
	.quad	_kernel_size_le			// image_size, covering BSS and early tables
	.quad	_kernel_flags_le		// LE, 4K pages, anywhere 2M-aligned
	.quad	0				// res2
	.quad	0				// res3
	.quad	0				// res4
	.ascii	"ARM\x64"			// magic
	.long	_kernel_pe_offset		// PE header offset (0 until the UEFI stub exists)

	.section ".idmap.text", "ax"

SYM_FUNC_START primary_entry
	bl	preserve_boot_args
	bl	init_kernel_el			// w0 = boot mode
	mov	x20, x0
	adrp	x22, _head			// physical image start

	// A small stack for the C parts of the MMU-off path: the top of the
	// initial task's stack, which nothing else uses yet.
	adr_l	x0, init_stack
	add	sp, x0, #THREAD_SIZE

	mov	x0, x21
	bl	create_idmap			// x0 = FDT address inside the idmap
	mov	x24, x0
	bl	__cpu_setup			// x0 = SCTLR_EL1 for MMU on
	b	__primary_switch
SYM_FUNC_END primary_entry

// Save x0-x3 as the boot loader left them; the stores bypassed the cache, so
// drop any stale lines over them.
SYM_FUNC_START_LOCAL preserve_boot_args
	mov	x21, x0
	adr_l	x0, boot_entry_regs
	stp	x21, x1, [x0]
	stp	x2, x3, [x0, #16]
	dmb	sy
	add	x1, x0, #32
	b	dcache_inval_poc
SYM_FUNC_END preserve_boot_args

// Invalidate [x0, x1) to the point of coherency. A partial line at either
// end also holds bytes outside the range, so those lines are cleaned and
// invalidated instead of discarded. Clobbers x0-x3.
SYM_FUNC_START dcache_inval_poc
	dcache_line_size x2, x3
	sub	x3, x2, #1
	tst	x1, x3
	bic	x1, x1, x3
	b.eq	1f
	dc	civac, x1
1:	tst	x0, x3
	bic	x0, x0, x3
	b.eq	2f
	dc	civac, x0
	add	x0, x0, x2
2:	cmp	x0, x1
	b.hs	4f
3:	dc	ivac, x0
	add	x0, x0, x2
	cmp	x0, x1
	b.lo	3b
4:	dsb	sy
	ret
SYM_FUNC_END dcache_inval_poc

// Clean and invalidate [x0, x1) to the point of coherency. Clobbers x2, x3.
SYM_FUNC_START dcache_clean_inval_poc
	dcache_line_size x2, x3
	sub	x3, x2, #1
	bic	x0, x0, x3
1:	dc	civac, x0
	add	x0, x0, x2
	cmp	x0, x1
	b.lo	1b
	dsb	sy
	ret
SYM_FUNC_END dcache_clean_inval_poc

// Enter EL1 with the MMU off whether we started at EL1 or EL2. Returns the
// boot mode in x0. Touches x0-x3 and x28.
SYM_FUNC_START init_kernel_el
	mrs	x0, CurrentEL
	cmp	x0, #(2 << 2)
	b.eq	init_el2

init_el1:
	mov_q	x0, INIT_SCTLR_EL1_MMU_OFF
	msr	sctlr_el1, x0
	isb
	mov_q	x0, INIT_PSTATE_EL1
	msr	spsr_el1, x0
	msr	elr_el1, lr
	mov	w0, #BOOT_CPU_MODE_EL1
	eret

init_el2:
	mov	x28, lr				// the helpers below clobber lr
	mov_q	x0, 0x0100030080000000		// RW, APK, API, ATA
	msr	hcr_el2, x0
	isb
	mov_q	x0, INIT_SCTLR_EL2_MMU_OFF
	msr	sctlr_el2, x0
	isb

	// The physical timer and counter belong to EL1.
	mov	x0, #3
	msr	cnthctl_el2, x0
	msr	cntvoff_el2, xzr

	bl	init_el2_debug

	// Limited-ordering regions are not used.
	mrs	x1, id_aa64mmfr1_el1
	ubfx	x0, x1, #16, #4
	cbz	x0, 1f
	msr	s3_0_c10_c4_3, xzr		// LORC_EL1
1:	msr	vttbr_el2, xzr

	// Let EL1 use the GIC system registers.
	mrs	x1, id_aa64pfr0_el1
	ubfx	x0, x1, #24, #4
	cbz	x0, 2f
	mrs	x0, s3_4_c12_c9_5		// ICC_SRE_EL2
	orr	x0, x0, #1			// SRE
	orr	x0, x0, #(1 << 3)		// Enable
	msr	s3_4_c12_c9_5, x0
	isb
	mrs	x0, s3_4_c12_c9_5
	tbz	x0, #0, 2f
	msr	s3_4_c12_c11_0, xzr		// ICH_HCR_EL2
2:
	msr	hstr_el2, xzr
	mrs	x0, midr_el1
	msr	vpidr_el2, x0
	mrs	x0, mpidr_el1
	msr	vmpidr_el2, x0
	mov	x0, #0x33ff			// trap nothing
	msr	cptr_el2, x0

	bl	init_el2_fgt

	mov_q	x0, INIT_PSTATE_EL1
	msr	spsr_el2, x0
	adr_l	x0, __hyp_stub_vectors
	msr	vbar_el2, x0
	isb

	// Some CPUs cannot clear HCR_EL2.E2H: reach SCTLR_EL1 through its
	// EL12 alias there and say so in the boot mode.
	mov	x2, #BOOT_CPU_MODE_EL2
	mrs	x1, hcr_el2
	tbz	x1, #34, 3f
	mov_q	x0, INIT_SCTLR_EL1_MMU_OFF
	msr	s3_5_c1_c0_0, x0		// SCTLR_EL12
	orr	x2, x2, #BOOT_CPU_FLAG_E2H
	b	4f
3:	mov_q	x0, INIT_SCTLR_EL1_MMU_OFF
	msr	sctlr_el1, x0
4:	msr	elr_el2, x28
	mov	x0, x2
	eret
SYM_FUNC_END init_kernel_el

// Debug, profiling and trace controls for EL1. Uses x0-x2.
SYM_FUNC_START_LOCAL init_el2_debug
	mrs	x1, id_aa64dfr0_el1
	mov	x2, xzr				// MDCR_EL2
	sbfx	x0, x1, #8, #4			// PMUVer (signed)
	cmp	x0, #1
	b.lt	1f
	mrs	x0, pmcr_el0
	ubfx	x2, x0, #11, #5			// HPMN := PMCR_EL0.N
1:	ubfx	x0, x1, #32, #4			// PMSVer
	cbz	x0, 3f
	mrs	x0, s3_0_c9_c10_7		// PMBIDR_EL1
	tbnz	x0, #4, 2f			// P: owned by a higher EL
	mov	x0, #0x50			// physical addresses and counter
	msr	s3_4_c9_c9_0, x0		// PMSCR_EL2
2:	orr	x2, x2, #(3 << 12)		// E2PB
3:	ubfx	x0, x1, #44, #4			// TraceBuffer
	cbz	x0, 4f
	mrs	x0, s3_0_c9_c11_7		// TRBIDR_EL1
	tbnz	x0, #4, 4f
	orr	x2, x2, #(3 << 24)		// E2TB
4:	msr	mdcr_el2, x2
	ret
SYM_FUNC_END init_el2_debug

// Fine-grained traps: open everything the kernel handles itself.
SYM_FUNC_START_LOCAL init_el2_fgt
	mrs	x1, id_aa64mmfr0_el1
	ubfx	x0, x1, #56, #4			// FGT
	cbz	x0, 9f
	mov	x0, xzr
	mrs	x1, id_aa64dfr0_el1
	ubfx	x1, x1, #32, #4			// PMSVer
	cmp	x1, #3
	b.lt	1f
	orr	x0, x0, #(1 << 62)		// nPMSNEVFR_EL1
1:	msr	s3_4_c3_c1_4, x0		// HDFGRTR_EL2
	msr	s3_4_c3_c1_5, x0		// HDFGWTR_EL2
	mov	x0, xzr
	mrs	x1, id_aa64pfr1_el1
	ubfx	x1, x1, #24, #4			// SME
	cbz	x1, 2f
	orr	x0, x0, #(1 << 54)		// nTPIDR2_EL0
	orr	x0, x0, #(1 << 55)		// nSMPRI_EL1
2:	msr	s3_4_c1_c1_4, x0		// HFGRTR_EL2
	msr	s3_4_c1_c1_5, x0		// HFGWTR_EL2
	msr	s3_4_c1_c1_6, xzr		// HFGITR_EL2
	mrs	x1, id_aa64pfr0_el1
	ubfx	x1, x1, #44, #4			// AMU
	cbz	x1, 9f
	msr	s3_4_c3_c1_6, xzr		// HAFGRTR_EL2
9:	ret
SYM_FUNC_END init_el2_fgt

// Per-CPU system register set-up, shared with secondaries. Returns the
// SCTLR_EL1 value that turns the MMU on.
SYM_FUNC_START __cpu_setup
	tlbi	vmalle1
	dsb	nsh
	mov	x1, #(3 << 20)			// FP/SIMD not trapped
	msr	cpacr_el1, x1
	mov	x1, #(1 << 12)			// trap EL0 DCC access
	msr	mdscr_el1, x1
	isb
	msr	daifclr, #8			// debug exceptions
	mrs	x1, id_aa64dfr0_el1
	sbfx	x1, x1, #8, #4
	cmp	x1, #1
	b.lt	1f
	msr	pmuserenr_el0, xzr
1:	mrs	x1, id_aa64pfr0_el1
	ubfx	x1, x1, #44, #4
	cbz	x1, 2f
	msr	s3_3_c13_c2_3, xzr		// AMUSERENR_EL0
2:	mov_q	x1, MAIR_EL1_SET
	msr	mair_el1, x1

	mov_q	x10, TCR_EL1_SET
	// Erratum-affected core: keep EL0/EL1 non-fault walks enabled.
	mrs	x1, midr_el1
	bic	x1, x1, #(1 << 20)
	mov_q	x2, 0x460f0010
	cmp	x1, x2
	b.ne	3f
	bic	x10, x10, #(3 << 53)
3:	// T0SZ wide enough for the identity map of the image.
	adr_l	x1, _end
	orr	x1, x1, #((1 << 48) - 1)
	clz	x1, x1
	bfi	x10, x1, #0, #6
	// IPS := min(PARange, 48 bits).
	mrs	x1, id_aa64mmfr0_el1
	ubfx	x1, x1, #0, #4
	cmp	x1, #5
	mov	x2, #5
	csel	x1, x1, x2, ls
	bfi	x10, x1, #32, #3
	// Hardware access flag when available.
	mrs	x1, id_aa64mmfr1_el1
	ubfx	x1, x1, #0, #4
	cbz	x1, 4f
	orr	x10, x10, #(1 << 39)
4:	msr	tcr_el1, x10
	mov_q	x0, INIT_SCTLR_EL1_MMU_ON
	ret
SYM_FUNC_END __cpu_setup

// x0 = SCTLR_EL1, x1 = TTBR1, x2 = TTBR0.
SYM_FUNC_START __enable_mmu
	mrs	x3, id_aa64mmfr0_el1
	ubfx	x3, x3, #28, #4			// TGran4
	cmp	x3, #7
	b.hi	__no_granule_support
	msr	ttbr0_el1, x2
	msr	ttbr1_el1, x1
	isb
	msr	sctlr_el1, x0
	isb
	ic	iallu
	dsb	nsh
	isb
	ret
SYM_FUNC_END __enable_mmu

SYM_FUNC_START_LOCAL __no_granule_support
	mov	x1, #(CPU_STUCK_IN_KERNEL | CPU_STUCK_REASON_NO_GRAN)
	adr_l	x0, early_boot_status
	str	x1, [x0]
	dmb	sy
	add	x1, x0, #8
	bl	dcache_clean_inval_poc
1:	wfe
	wfi
	b	1b
SYM_FUNC_END __no_granule_support

SYM_FUNC_START_LOCAL __primary_switch
	adr_l	x1, empty_root_table
	adr_l	x2, idmap_root_table
	bl	__enable_mmu

	// The image keeps its offset within its 2 MiB block; the random part
	// of the displacement comes on top of it in whole 2 MiB blocks, and
	// the bits below that seed the linear map's placement.
	and	x23, x22, #(MIN_KIMG_ALIGN - 1)
	mov	x0, x24				// FDT address inside the idmap
	bl	__pi_kaslr_early_init
	and	x25, x0, #(MIN_KIMG_ALIGN - 1)
	bic	x0, x0, #(MIN_KIMG_ALIGN - 1)
	orr	x23, x23, x0

	adr_l	x0, early_kernel_tables
	mov	x1, x22
	mov	x2, x23
	bl	create_kernel_mapping		// x0 = root table to install
	msr	ttbr1_el1, x0
	isb

	bl	__relocate_kernel
	ldr_l	x8, __primary_switched_ptr
	mov	x0, x22
	br	x8
SYM_FUNC_END __primary_switch

// Secondary CPUs enter here from firmware (PSCI CPU_ON) with the MMU off,
// at EL2 or EL1. They share the per-CPU register set-up with the boot CPU,
// then switch straight to the final kernel tables: the identity map stays
// in TTBR0 only until the jump to the kernel's virtual address.
SYM_FUNC_START secondary_entry
	bl	init_kernel_el			// w0 = boot mode
	mov	x20, x0
	// The same EL2 set-up as the boot CPU got, or traps differ per CPU.
	bl	finalise_el2
	bl	__cpu_setup			// x0 = SCTLR_EL1 for MMU on
	adrp	x1, swapper_pg_dir
	adrp	x2, idmap_root_table
	bl	__enable_mmu
	ldr_l	x8, __secondary_switched_ptr
	br	x8
SYM_FUNC_END secondary_entry

// Apply the image's RELATIVE relocations through the new kernel mapping: the
// identity map holds the image read-only. x23 = displacement.
SYM_FUNC_START_LOCAL __relocate_kernel
	adr_l	x9, __rela_start
	adr_l	x10, __rela_end
	mov_q	x11, 1027			// R_AARCH64_RELATIVE
1:	cmp	x9, x10
	b.hs	2f
	ldp	x12, x13, [x9], #24
	ldur	x14, [x9, #-8]
	cmp	x13, x11
	b.ne	1b
	add	x14, x14, x23
	str	x14, [x12, x23]
	b	1b
2:	ret
SYM_FUNC_END __relocate_kernel

	.text
// Now at the kernel's virtual address. x0 = physical image start.
SYM_FUNC_START_LOCAL __primary_switched
	adr_l	x4, init_task
	msr	sp_el0, x4
	adr_l	x5, init_stack
	add	sp, x5, #THREAD_SIZE
	sub	sp, sp, #PT_REGS_SIZE
	stp	xzr, xzr, [sp, #S_STACKFRAME]
	add	x29, sp, #S_STACKFRAME

	ldr_l	x5, __per_cpu_offset		// CPU 0's offset
	msr	tpidr_el1, x5

	adr_l	x8, vectors
	msr	vbar_el1, x8
	isb

	stp	x29, x30, [sp, #-16]!
	mov	x29, sp

	str_l	x21, fdt_phys_addr, x5
	ldr_l	x4, kimage_vaddr
	sub	x4, x4, x0
	str_l	x4, kimage_voffset, x5

	mov	x0, x20
	bl	set_cpu_boot_mode_flag

	// Zero-initialised data is cleared only now: the relocations and the
	// stores above all target initialised data.
	adr_l	x0, __bss_start
	adr_l	x2, __bss_stop
	sub	x2, x2, x0
	mov	x1, #0
	bl	memset
	dsb	ishst

	adr_l	x0, memstart_offset_seed
	strh	w25, [x0]
	mov	x0, x21
	bl	early_fdt_map
	mov	x0, x20
	bl	finalise_el2

	ldp	x29, x30, [sp], #16
	bl	start_kernel
	brk	#0x800
SYM_FUNC_END __primary_switched

// Now at the kernel's virtual address with the final tables. The starting
// CPU left the idle task, its stack top and this CPU's per-CPU offset in
// secondary_data.
SYM_FUNC_START_LOCAL __secondary_switched
	// Arrived: clear any stuck report an earlier CPU left behind.
	adr_l	x5, early_boot_status
	str	xzr, [x5]
	adr_l	x5, vectors
	msr	vbar_el1, x5
	isb

	adr_l	x0, secondary_data
	ldr	x1, [x0, #SECONDARY_DATA_TASK]
	cbz	x1, __secondary_too_slow
	msr	sp_el0, x1
	ldr	x2, [x0, #SECONDARY_DATA_STACK]
	mov	sp, x2
	sub	sp, sp, #PT_REGS_SIZE
	stp	xzr, xzr, [sp, #S_STACKFRAME]
	add	x29, sp, #S_STACKFRAME
	ldr	x3, [x0, #SECONDARY_DATA_PERCPU]
	msr	tpidr_el1, x3

	mov	x0, x20
	bl	set_cpu_boot_mode_flag
	bl	secondary_start_kernel
	brk	#0x800
SYM_FUNC_END __secondary_switched

// The starter gave up on this CPU before it got here: say so and park.
SYM_FUNC_START_LOCAL __secondary_too_slow
	mov	x1, #CPU_STUCK_IN_KERNEL
	adr_l	x0, secondary_data
	str	x1, [x0, #SECONDARY_DATA_STATUS]
	dsb	sy
1:	wfe
	wfi
	b	1b
SYM_FUNC_END __secondary_too_slow

	.data
	.balign	8
// The image's own virtual start: relocated like every other pointer, so it
// reads the randomised address once the kernel runs there.
	.globl	kimage_vaddr
kimage_vaddr:
	.quad	_head
__primary_switched_ptr:
	.quad	__primary_switched
__secondary_switched_ptr:
	.quad	__secondary_switched
