// Firmware calls: arguments in x0-x7, results in x0-x3 stored to the record
// passed on the stack.

#include <asm/assembler.h>

.macro SMCCC instr
	\instr	#0
	ldr	x4, [sp]
	stp	x0, x1, [x4, #0]
	stp	x2, x3, [x4, #16]
	ret
.endm

SYM_FUNC_START __arm_smccc_smc
	SMCCC	smc
SYM_FUNC_END __arm_smccc_smc

SYM_FUNC_START __arm_smccc_hvc
	SMCCC	hvc
SYM_FUNC_END __arm_smccc_hvc
