// Copy one 4 KiB page: loads run 128 bytes ahead of the non-temporal
// stores, so each iteration stores what the previous one loaded.
// x0 destination, x1 source (both page aligned).

#include <asm/assembler.h>

	.text
SYM_FUNC_START copy_page
	ldp	x2, x3, [x1]
	ldp	x4, x5, [x1, #16]
	ldp	x6, x7, [x1, #32]
	ldp	x8, x9, [x1, #48]
	ldp	x10, x11, [x1, #64]
	ldp	x12, x13, [x1, #80]
	ldp	x14, x15, [x1, #96]
	ldp	x16, x17, [x1, #112]
	add	x0, x0, #256
	add	x1, x1, #128
1:	tst	x0, #0xfff
	stnp	x2, x3, [x0, #-256]
	ldp	x2, x3, [x1]
	stnp	x4, x5, [x0, #16 - 256]
	ldp	x4, x5, [x1, #16]
	stnp	x6, x7, [x0, #32 - 256]
	ldp	x6, x7, [x1, #32]
	stnp	x8, x9, [x0, #48 - 256]
	ldp	x8, x9, [x1, #48]
	stnp	x10, x11, [x0, #64 - 256]
	ldp	x10, x11, [x1, #64]
	stnp	x12, x13, [x0, #80 - 256]
	ldp	x12, x13, [x1, #80]
	stnp	x14, x15, [x0, #96 - 256]
	ldp	x14, x15, [x1, #96]
	stnp	x16, x17, [x0, #112 - 256]
	ldp	x16, x17, [x1, #112]
	add	x0, x0, #128
	add	x1, x1, #128
	b.ne	1b
	stnp	x2, x3, [x0, #-256]
	stnp	x4, x5, [x0, #16 - 256]
	stnp	x6, x7, [x0, #32 - 256]
	stnp	x8, x9, [x0, #48 - 256]
	stnp	x10, x11, [x0, #64 - 256]
	stnp	x12, x13, [x0, #80 - 256]
	stnp	x14, x15, [x0, #96 - 256]
	stnp	x16, x17, [x0, #112 - 256]
	ret
SYM_FUNC_END copy_page

// Zero one 4 KiB page: DC ZVA blocks when the CPU allows them, else
// non-temporal zero pairs, 64 bytes a step. x0 page address.
SYM_FUNC_START clear_page
	mrs	x1, dczid_el0
	tbnz	x1, #4, 2f
	and	w1, w1, #0xf
	mov	x2, #4
	lsl	x1, x2, x1
1:	dc	zva, x0
	add	x0, x0, x1
	tst	x0, #0xfff
	b.ne	1b
	ret
2:	stnp	xzr, xzr, [x0]
	stnp	xzr, xzr, [x0, #16]
	stnp	xzr, xzr, [x0, #32]
	stnp	xzr, xzr, [x0, #48]
	add	x0, x0, #64
	tst	x0, #0xfff
	b.ne	2b
	ret
SYM_FUNC_END clear_page
