// The transitional EL2 vectors: every entry spins except synchronous
// exceptions from a lower level in AArch64, which serve two stub calls:
// x0 = 0: VBAR_EL2 := x1, returns 0; x0 = 1: branch to x1 with x0-x2 taken
// from x2-x4; anything else returns 0xbadca11.

#include <asm/assembler.h>

	.text
	.balign	2048
	.globl	trans_pgd_stub_vectors
trans_pgd_stub_vectors:
	.rept	8
	b	.
	.balign	128
	.endr

	// Offset 0x400: synchronous, lower level, AArch64.
	cmp	x0, #0
	b.ne	1f
	msr	vbar_el2, x1
	mov	x0, xzr
	eret
1:	cmp	x0, #1
	b.ne	2f
	mov	x5, x1
	mov	x0, x2
	mov	x1, x3
	mov	x2, x4
	br	x5
2:	mov_q	x0, 0xbadca11
	eret
	.balign	128

	.rept	7
	b	.
	.balign	128
	.endr
	.size	trans_pgd_stub_vectors, . - trans_pgd_stub_vectors
