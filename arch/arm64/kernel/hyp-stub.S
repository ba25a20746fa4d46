// The EL2 stub: what stays at EL2 when the kernel runs at EL1. It answers the
// few hypervisor calls the kernel makes on itself and parks on anything else.

#include <asm/assembler.h>
#include <asm/boot.h>

.macro ventry target
	.balign	128
	b	\target
.endm

.macro invalid_vector label
\label:
	b	\label
.endm

	.text
	.balign	2048
	.globl	__hyp_stub_vectors
__hyp_stub_vectors:
	ventry	el2_sync_invalid		// current EL, SP_EL0
	ventry	el2_irq_invalid
	ventry	el2_fiq_invalid
	ventry	el2_error_invalid
	ventry	elx_sync			// current EL, SP_ELx
	ventry	el2_irq_invalid
	ventry	el2_fiq_invalid
	ventry	el2_error_invalid
	ventry	elx_sync			// lower EL, AArch64
	ventry	el1_irq_invalid
	ventry	el1_fiq_invalid
	ventry	el1_error_invalid
	ventry	el1_sync_invalid		// lower EL, AArch32
	ventry	el1_irq_invalid
	ventry	el1_fiq_invalid
	ventry	el1_error_invalid

	.balign	4
elx_sync:
	cmp	x0, #HVC_SET_VECTORS
	b.ne	1f
	msr	vbar_el2, x1
	b	9f
1:	cmp	x0, #HVC_FINALISE_EL2
	b.eq	__finalise_el2
	cmp	x0, #HVC_SOFT_RESTART
	b.ne	2f
	mov	x0, x2
	mov	x2, x4
	mov	x4, x1
	mov	x1, x3
	br	x4
2:	cmp	x0, #HVC_RESET_VECTORS
	b.eq	9f
	mov_q	x0, HVC_STUB_ERR
	eret
9:	mov	x0, xzr
	eret

// Open SVE and SME to EL1 before the kernel decides how to use them. The
// kernel stays at EL1: running it at EL2 is not supported, which the caller
// sees as the stub's error value.
__finalise_el2:
	mrs	x1, id_aa64pfr0_el1
	ubfx	x1, x1, #32, #4			// SVE
	cbz	x1, 1f
	mrs	x0, cptr_el2
	bic	x0, x0, #(1 << 8)		// TZ
	msr	cptr_el2, x0
	isb
	mov	x0, #0xf
	msr	s3_4_c1_c2_0, x0		// ZCR_EL2: largest vector length
1:	mrs	x1, id_aa64pfr1_el1
	ubfx	x1, x1, #24, #4			// SME
	cbz	x1, 2f
	mrs	x0, cptr_el2
	bic	x0, x0, #(1 << 12)		// TSM
	msr	cptr_el2, x0
	isb
	mrs	x0, sctlr_el2
	orr	x0, x0, #(1 << 60)		// EnTP2
	msr	sctlr_el2, x0
	isb
	mov	x0, #0xf
	mrs	x1, s3_0_c0_c4_5		// ID_AA64SMFR0_EL1
	tbz	x1, #63, 3f			// FA64
	orr	x0, x0, #(1 << 31)
3:	msr	s3_4_c1_c2_6, x0		// SMCR_EL2
	mrs	x1, s3_1_c0_c0_6		// SMIDR_EL1
	tbz	x1, #15, 2f			// SMPS
	msr	s3_4_c1_c2_5, xzr		// SMPRIMAP_EL2
	mrs	x1, id_aa64mmfr1_el1
	ubfx	x1, x1, #40, #4			// HCX
	cbz	x1, 2f
	mrs	x0, s3_4_c1_c2_2		// HCRX_EL2
	orr	x0, x0, #(1 << 5)		// SMPME
	msr	s3_4_c1_c2_2, x0
2:	mov_q	x0, HVC_STUB_ERR
	eret

	invalid_vector el2_sync_invalid
	invalid_vector el2_irq_invalid
	invalid_vector el2_fiq_invalid
	invalid_vector el2_error_invalid
	invalid_vector el1_sync_invalid
	invalid_vector el1_irq_invalid
	invalid_vector el1_fiq_invalid
	invalid_vector el1_error_invalid

// finalise_el2(boot mode): ask the stub to finish EL2 set-up when we came
// from EL2 and still run at EL1.
SYM_FUNC_START finalise_el2
	and	x0, x0, #0xffffffff
	cmp	x0, #BOOT_CPU_MODE_EL2
	b.ne	1f
	mrs	x0, CurrentEL
	cmp	x0, #(1 << 2)
	b.ne	1f
	mov	x0, #HVC_FINALISE_EL2
	hvc	#0
1:	ret
SYM_FUNC_END finalise_el2
