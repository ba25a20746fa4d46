// Exception-table entries written from assembly.
#pragma once

#include <asm/extable.h>

#ifdef __ASSEMBLY__

	.macro	__asm_extable, insn, fixup, type, data
	.pushsection	__ex_table, "a"
	.align		2
	.long		(\insn - .)
	.long		(\fixup - .)
	.short		(\type)
	.short		(\data)
	.popsection
	.endm

// A user access that, when it faults, just continues at the fixup.
	.macro	_asm_extable_uaccess, insn, fixup
	__asm_extable	\insn, \fixup, EX_TYPE_UACCESS_ERR_ZERO, 0x3ff
	.endm

// Emits one instruction that may fault on a user address.
	.macro	user_insn, fixup, insn:vararg
9999:	\insn
	_asm_extable_uaccess	9999b, \fixup
	.endm

#endif
