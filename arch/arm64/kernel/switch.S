// cpu_switch_to(prev, next): the register half of a context switch.

#include <asm/assembler.h>
#include <asm/processor.h>

	.text
// Saves prev's callee-saved registers, stack pointer and return address into
// its switch context, loads next's and returns into next with SP_EL0 = next.
// x0 (prev) passes through untouched: it is the "last" task next sees.
SYM_FUNC_START cpu_switch_to
	mrs	x16, daif
	msr	daifset, #0xf
	mov	x10, #THREAD_CPU_CONTEXT
	add	x8, x0, x10
	mov	x9, sp
	stp	x19, x20, [x8], #16
	stp	x21, x22, [x8], #16
	stp	x23, x24, [x8], #16
	stp	x25, x26, [x8], #16
	stp	x27, x28, [x8], #16
	stp	x29, x9, [x8], #16
	str	x30, [x8]
	add	x8, x1, x10
	ldp	x19, x20, [x8], #16
	ldp	x21, x22, [x8], #16
	ldp	x23, x24, [x8], #16
	ldp	x25, x26, [x8], #16
	ldp	x27, x28, [x8], #16
	ldp	x29, x9, [x8], #16
	ldr	x30, [x8]
	mov	sp, x9
	msr	sp_el0, x1
	msr	daif, x16
	ret
SYM_FUNC_END cpu_switch_to
