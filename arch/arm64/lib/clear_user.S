// Zero user memory with unprivileged stores, so EL0 permissions apply.
// x0 address, x1 length; returns the bytes not cleared.

#include <asm/assembler.h>
#include <asm/asm-extable.h>

	.text
SYM_FUNC_START __arch_clear_user
	add	x2, x0, x1
	cmp	x1, #8
	b.lo	2f
	// Whole words while more than 8 remain, then the last 8 bytes
	// overlapping what is already clear.
1:	cmp	x1, #8
	b.ls	3f
	user_insn	9f, sttr xzr, [x0]
	add	x0, x0, #8
	sub	x1, x1, #8
	b	1b
3:	user_insn	9f, sttr xzr, [x2, #-8]
	mov	x0, #0
	ret

	// Below 8: a pair of overlapping words, else a half-word at the start
	// and a byte at the end.
2:	tbz	x1, #2, 4f
	user_insn	9f, sttr wzr, [x0]
	user_insn	8f, sttr wzr, [x2, #-4]
	mov	x0, #0
	ret
4:	tbz	x1, #1, 5f
	user_insn	9f, sttrh wzr, [x0]
5:	tbz	x1, #0, 6f
	user_insn	7f, sttrb wzr, [x2, #-1]
6:	mov	x0, #0
	ret

7:	mov	x0, #1
	ret
8:	add	x0, x0, #4
9:	sub	x0, x2, x0
	ret
SYM_FUNC_END __arch_clear_user
