// Copy to user memory: unprivileged stores, so EL0 permissions apply to the
// destination; ordinary loads from the kernel source.

#include <asm/assembler.h>
#include <asm/asm-extable.h>

	.macro	ld1b, reg, ptr, off
	ldrb	\reg, [\ptr, #\off]
	.endm
	.macro	ld2b, reg, ptr, off
	ldrh	\reg, [\ptr, #\off]
	.endm
	.macro	ld4b, reg, ptr, off
	ldr	\reg, [\ptr, #\off]
	.endm
	.macro	ld8b, reg, ptr, off
	ldr	\reg, [\ptr, #\off]
	.endm
	.macro	ld16, r1, r2, ptr, off
	ldp	\r1, \r2, [\ptr, #\off]
	.endm
	.macro	st1b, reg, ptr, off
	user_insn	9997f, sttrb \reg, [\ptr, #\off]
	.endm
	.macro	st2b, reg, ptr, off
	user_insn	9997f, sttrh \reg, [\ptr, #\off]
	.endm
	.macro	st4b, reg, ptr, off
	user_insn	9997f, sttr \reg, [\ptr, #\off]
	.endm
	.macro	st8b, reg, ptr, off
	user_insn	9997f, sttr \reg, [\ptr, #\off]
	.endm
	.macro	st16, r1, r2, ptr, off
	user_insn	9997f, sttr \r1, [\ptr, #\off]
	user_insn	9997f, sttr \r2, [\ptr, #\off + 8]
	.endm
	.macro	copy_first_byte
	ldrb	w3, [x15]
	user_insn	9998f, sttrb w3, [x6]
	add	x6, x6, #1
	.endm

	.text
SYM_FUNC_START __arch_copy_to_user
#include "copy_template.S"
SYM_FUNC_END __arch_copy_to_user
