// Every relocation type a module may carry, against symbols placed by the
// test: local ones in the sections below, absolute ones given at link time.

	.text
	.globl	mod_entry, mod_local_target
mod_entry:
	movz	x0, #:abs_g0:abs_small
	movk	x0, #:abs_g0_nc:abs_far
	movz	x1, #:abs_g1:abs_word
	movk	x1, #:abs_g1_nc:abs_far
	movz	x2, #:abs_g2:abs_far
	movk	x2, #:abs_g2_nc:abs_far
	movk	x3, #:abs_g3:abs_far
	movz	x4, #:abs_g0_s:abs_neg
	movz	x4, #:abs_g0_s:abs_small
	movz	x5, #:abs_g1_s:abs_neg_word
	movz	x6, #:abs_g2_s:abs_far
	ldr	x7, data_item
	b.eq	mod_local_target
	adr	x8, rodata_item + 3
	adrp	x9, rodata_item
	adrp	x9, :pg_hi21_nc:data_item
	add	x10, x9, :lo12:rodata_item
	ldrb	w11, [x9, :lo12:rodata_item]
	ldrh	w11, [x9, :lo12:rodata_item]
	ldr	w11, [x9, :lo12:rodata_item]
	ldr	x11, [x9, :lo12:rodata_item]
	ldr	q0, [x9, :lo12:rodata_item]
	tbz	x12, #3, mod_local_target
	b	near_ext
	bl	near_ext + 16
	bl	mod_local_target
	movz	x13, #:prel_g0:rodata_item
	movk	x13, #:prel_g0_nc:rodata_item
	movz	x14, #:prel_g1:data_item
	movk	x14, #:prel_g1_nc:data_item
	movz	x15, #:prel_g2:near_ext
	movk	x15, #:prel_g2_nc:near_ext
	movz	x16, #:prel_g3:near_ext
	movz	x17, #:prel_g0:before_text
	ret
mod_local_target:
	ret

	.section .rodata, "a"
	.p2align 4
	.zero	48
rodata_item:
	.zero	32
	.xword	data_item + 8
	.word	abs_word
	.hword	abs_small
	.hword	data_item - .
	.xword	near_ext - .
	.word	mod_entry - .

	.data
	.p2align 4
	.zero	16
data_item:
	.xword	0
	.word	rodata_item - .
