// Cache maintenance by virtual address on user ranges: an unmapped address
// faults, and the exception-table fixup turns that into -EFAULT.
// x0 start, x1 end, x2 line size; returns 0 or -EFAULT in x0.

#include <asm/assembler.h>
#include <asm/asm-extable.h>

	.text
SYM_FUNC_START __dcache_clean_pou_user
	sub	x3, x2, #1
	bic	x0, x0, x3
1:	user_insn	9f, dc cvau, x0
	add	x0, x0, x2
	cmp	x0, x1
	b.lo	1b
	mov	x0, #0
	ret
9:	mov	x0, #-14
	ret
SYM_FUNC_END __dcache_clean_pou_user

SYM_FUNC_START __icache_inval_pou_user
	sub	x3, x2, #1
	bic	x0, x0, x3
1:	user_insn	9f, ic ivau, x0
	add	x0, x0, x2
	cmp	x0, x1
	b.lo	1b
	mov	x0, #0
	ret
9:	mov	x0, #-14
	ret
SYM_FUNC_END __icache_inval_pou_user
