// Copy from user memory: unprivileged loads, so EL0 permissions apply to the
// source; ordinary stores to the kernel destination.

#include <asm/assembler.h>
#include <asm/asm-extable.h>

	.macro	ld1b, reg, ptr, off
	user_insn	9997f, ldtrb \reg, [\ptr, #\off]
	.endm
	.macro	ld2b, reg, ptr, off
	user_insn	9997f, ldtrh \reg, [\ptr, #\off]
	.endm
	.macro	ld4b, reg, ptr, off
	user_insn	9997f, ldtr \reg, [\ptr, #\off]
	.endm
	.macro	ld8b, reg, ptr, off
	user_insn	9997f, ldtr \reg, [\ptr, #\off]
	.endm
	.macro	ld16, r1, r2, ptr, off
	user_insn	9997f, ldtr \r1, [\ptr, #\off]
	user_insn	9997f, ldtr \r2, [\ptr, #\off + 8]
	.endm
	.macro	st1b, reg, ptr, off
	strb	\reg, [\ptr, #\off]
	.endm
	.macro	st2b, reg, ptr, off
	strh	\reg, [\ptr, #\off]
	.endm
	.macro	st4b, reg, ptr, off
	str	\reg, [\ptr, #\off]
	.endm
	.macro	st8b, reg, ptr, off
	str	\reg, [\ptr, #\off]
	.endm
	.macro	st16, r1, r2, ptr, off
	stp	\r1, \r2, [\ptr, #\off]
	.endm
	.macro	copy_first_byte
	user_insn	9998f, ldtrb w3, [x15]
	strb	w3, [x6], #1
	.endm

	.text
SYM_FUNC_START __arch_copy_from_user
#include "copy_template.S"
SYM_FUNC_END __arch_copy_from_user
