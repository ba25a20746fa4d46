// Function-tracer trampolines, reached from a traced function's entry by
//	mov	x9, x30		// the function's own return address
//	bl	ftrace_caller	// x30 = the function's entry + 8
// They build an ftrace_regs frame with two frame records on top, so stack
// walks show both the traced function and its caller, call the current
// tracer, and resume the function with its registers as they were.

#include <asm/assembler.h>

#define FREGS_SIZE	352
#define FREGS_FP	232
#define FREGS_LR	240
#define FREGS_SP	248
#define FREGS_PC	256
#define FREGS_STACKFRAME	304
#define FREGS_CALLSITE	336

.macro ftrace_regs_entry, allregs
	sub	sp, sp, #FREGS_SIZE
	stp	x0, x1, [sp, #0]
	stp	x2, x3, [sp, #16]
	stp	x4, x5, [sp, #32]
	stp	x6, x7, [sp, #48]
	stp	x8, x9, [sp, #64]
	.if \allregs
	stp	x10, x11, [sp, #80]
	stp	x12, x13, [sp, #96]
	stp	x14, x15, [sp, #112]
	stp	x16, x17, [sp, #128]
	stp	x18, x19, [sp, #144]
	stp	x20, x21, [sp, #160]
	stp	x22, x23, [sp, #176]
	stp	x24, x25, [sp, #192]
	stp	x26, x27, [sp, #208]
	str	x28, [sp, #224]
	.endif
	str	x29, [sp, #FREGS_FP]
	str	x9, [sp, #FREGS_LR]
	add	x10, sp, #FREGS_SIZE
	str	x10, [sp, #FREGS_SP]
	str	x30, [sp, #FREGS_PC]

	// The caller's record, then the traced function's, chained by x29.
	stp	x29, x9, [sp, #FREGS_CALLSITE]
	add	x29, sp, #FREGS_CALLSITE
	stp	x29, x30, [sp, #FREGS_STACKFRAME]
	add	x29, sp, #FREGS_STACKFRAME

	sub	x0, x30, #4		// ip: the call site
	mov	x1, x9			// parent ip
	ldr_l	x2, function_trace_op
	mov	x3, sp			// the frame
.endm

.macro ftrace_regs_exit
	ldp	x0, x1, [sp, #0]
	ldp	x2, x3, [sp, #16]
	ldp	x4, x5, [sp, #32]
	ldp	x6, x7, [sp, #48]
	ldr	x8, [sp, #64]
	ldr	x29, [sp, #FREGS_FP]
	// A tracer may have replaced the return address.
	ldr	x30, [sp, #FREGS_LR]
	ldr	x9, [sp, #FREGS_PC]
	add	sp, sp, #FREGS_SIZE
	ret	x9
.endm

SYM_FUNC_START ftrace_caller
	ftrace_regs_entry 0
	.globl	ftrace_call
ftrace_call:
	bl	ftrace_stub
	ftrace_regs_exit
SYM_FUNC_END ftrace_caller

SYM_FUNC_START ftrace_regs_caller
	ftrace_regs_entry 1
	.globl	ftrace_regs_call
ftrace_regs_call:
	bl	ftrace_stub
	ftrace_regs_exit
SYM_FUNC_END ftrace_regs_caller

SYM_FUNC_START ftrace_stub
	hint	#34			// BTI C: a landing pad for indirect calls
	ret
SYM_FUNC_END ftrace_stub

SYM_FUNC_START ftrace_stub_graph
	hint	#34
	ret
SYM_FUNC_END ftrace_stub_graph

// A traced function whose return the graph hook diverted returns here with
// its results in x0-x7 and its caller's frame pointer restored; the return
// stack gives the address it really returns to.
SYM_FUNC_START return_to_handler
	sub	sp, sp, #64
	stp	x0, x1, [sp, #0]
	stp	x2, x3, [sp, #16]
	stp	x4, x5, [sp, #32]
	stp	x6, x7, [sp, #48]
	mov	x0, x29
	bl	ftrace_return_to_handler
	mov	x30, x0
	ldp	x0, x1, [sp, #0]
	ldp	x2, x3, [sp, #16]
	ldp	x4, x5, [sp, #32]
	ldp	x6, x7, [sp, #48]
	add	sp, sp, #64
	ret
SYM_FUNC_END return_to_handler
