// Assembler macros shared by the entry and library code.
#pragma once
#ifndef __ASSEMBLY__
#error "assembler.h is for .S files"
#endif

// Address of a symbol, PC-relative: valid before relocation and with the MMU off.
.macro adr_l, dst, sym
	adrp	\dst, \sym
	add	\dst, \dst, :lo12:\sym
.endm

.macro ldr_l, dst, sym, tmp=
	.ifb	\tmp
	adrp	\dst, \sym
	ldr	\dst, [\dst, :lo12:\sym]
	.else
	adrp	\tmp, \sym
	ldr	\dst, [\tmp, :lo12:\sym]
	.endif
.endm

.macro str_l, src, sym, tmp
	adrp	\tmp, \sym
	str	\src, [\tmp, :lo12:\sym]
.endm

// 64-bit immediate in up to four instructions.
.macro mov_q, reg, val
	movz	\reg, :abs_g3:\val
	movk	\reg, :abs_g2_nc:\val
	movk	\reg, :abs_g1_nc:\val
	movk	\reg, :abs_g0_nc:\val
.endm

.macro SYM_FUNC_START name
	.globl	\name
	.type	\name, %function
	.balign	4
\name:
.endm

.macro SYM_FUNC_START_LOCAL name
	.type	\name, %function
	.balign	4
\name:
.endm

.macro SYM_FUNC_END name
	.size	\name, . - \name
.endm

// Smallest data-cache line in bytes, from CTR_EL0.DminLine.
.macro dcache_line_size, reg, tmp
	mrs	\tmp, ctr_el0
	ubfx	\tmp, \tmp, #16, #4
	mov	\reg, #4
	lsl	\reg, \reg, \tmp
.endm
