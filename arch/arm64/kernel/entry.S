// Exception vectors: entry and exit of every exception taken to EL1, the
// first return of a new task, and the switch to the per-CPU IRQ stack.

#include <asm/alternative-macros.h>
#include <asm/assembler.h>
#include <asm/asm-offsets.h>
#include <asm/fixmap.h>
#include <asm/ptrace.h>

// Branch-history mitigations a vector table can run on entry from EL0.
#define BHB_MITIGATION_NONE	0
#define BHB_MITIGATION_LOOP	1
#define BHB_MITIGATION_FW	2
#define BHB_MITIGATION_INSN	3

// Under page-table isolation TTBR1 alternates between the trampoline table
// and swapper_pg_dir, one page apart, and the ASID between its even (kernel)
// and odd (user) halves.
#define TRAMP_SWAPPER_OFFSET	4096
#define USER_ASID_FLAG		(1 << 48)

// One 128-byte vector entry. Reserves the frame, then checks, without
// touching a general register, whether the stack overflowed: valid stacks
// are 16 KiB aligned to 32 KiB, so bit 14 of a valid stack pointer is 0.
.macro kernel_ventry el, label, regsize = 64
	.balign	128
.if \el == 0
	b	.Lskip_tramp_\@
	// Entry of the branch-history variants: they stashed x30.
.if \regsize == 64
	mrs	x30, tpidrro_el0
	msr	tpidrro_el0, xzr
.else
	mov	x30, xzr
.endif
.Lskip_tramp_\@:
.endif
	sub	sp, sp, #PT_REGS_SIZE
	add	sp, sp, x0			// sp' = sp + x0
	sub	x0, sp, x0			// x0' = sp' - x0 = sp
	tbnz	x0, #THREAD_SHIFT, 0f
	sub	x0, sp, x0			// x0'' = sp' - x0' = x0
	sub	sp, sp, x0			// sp'' = sp' - x0 = sp
	b	el\el\()\label

0:	// Stashed: frame address in TPIDR_EL0, x0 in TPIDRRO_EL0.
	msr	tpidr_el0, x0
	sub	x0, sp, x0
	msr	tpidrro_el0, x0
	adr_this_cpu sp, overflow_stack + OVERFLOW_STACK_SIZE, x0
	mrs	x0, tpidr_el0			// frame address
	sub	x0, sp, x0			// top - frame
	tst	x0, #~(OVERFLOW_STACK_SIZE - 1)
	b.ne	__bad_stack
	// Already on the overflow stack: continue with the original frame.
	sub	sp, sp, x0
	mrs	x0, tpidrro_el0
	b	el\el\()\label
.endm

// this CPU's copy of a per-CPU symbol: sym + offset of this CPU.
.macro adr_this_cpu, dst, sym, tmp
	adrp	\tmp, \sym
	add	\dst, \tmp, #:lo12:\sym
	mrs	\tmp, tpidr_el1
	add	\dst, \dst, \tmp
.endm

.macro ldr_this_cpu, dst, sym, tmp
	adr_l	\dst, \sym
	mrs	\tmp, tpidr_el1
	ldr	\dst, [\dst, \tmp]
.endm

// Firmware's store-bypass switch, on CPUs that need the call and for tasks
// that did not ask to keep the mitigation on in user mode. The whole
// sequence is skipped unless the pass found the call may be needed.
.macro apply_ssbd, state, t1, t2
alternative_cb ARM64_ALWAYS_SYSTEM, spectre_v4_patch_fw_mitigation_enable
	b	.Lssbd_skip\@			// a NOP when the call may be needed
alternative_cb_end
	adr_this_cpu x\t2, arm64_ssbd_callback_required, x\t1
	ldrb	w\t2, [x\t2]
	cbz	w\t2, .Lssbd_skip\@
	ldr	x\t2, [tsk, #TSK_TI_FLAGS]
	tbnz	x\t2, #TIF_SSBD, .Lssbd_skip\@
	movz	w0, #0x7fff			// ARCH_WORKAROUND_2
	movk	w0, #0x8000, lsl #16
	mov	w1, #\state
alternative_cb ARM64_ALWAYS_SYSTEM, smccc_patch_fw_mitigation_conduit
	nop					// SMC #0 or HVC #0
alternative_cb_end
.Lssbd_skip\@:
.endm

.macro kernel_entry, el
	stp	x0, x1, [sp, #16 * 0]
	stp	x2, x3, [sp, #16 * 1]
	stp	x4, x5, [sp, #16 * 2]
	stp	x6, x7, [sp, #16 * 3]
	stp	x8, x9, [sp, #16 * 4]
	stp	x10, x11, [sp, #16 * 5]
	stp	x12, x13, [sp, #16 * 6]
	stp	x14, x15, [sp, #16 * 7]
	stp	x16, x17, [sp, #16 * 8]
	stp	x18, x19, [sp, #16 * 9]
	stp	x20, x21, [sp, #16 * 10]
	stp	x22, x23, [sp, #16 * 11]
	stp	x24, x25, [sp, #16 * 12]
	stp	x26, x27, [sp, #16 * 13]
	stp	x28, x29, [sp, #16 * 14]
.if \el == 0
	// No user value survives in a register.
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29
	mov	x\n, xzr
	.endr
	mrs	x21, sp_el0
	ldr_this_cpu tsk, entry_task, x20
	msr	sp_el0, tsk
	// The kernel itself is never single-stepped.
	ldr	x19, [tsk, #TSK_TI_FLAGS]
	tbz	x19, #TIF_SINGLESTEP, 1f
	mrs	x19, mdscr_el1
	bic	x19, x19, #1
	msr	mdscr_el1, x19
	isb
1:
	apply_ssbd 1, 2, 3
.else
	add	x21, sp, #PT_REGS_SIZE
	mrs	tsk, sp_el0
.endif
	mrs	x22, elr_el1
	mrs	x23, spsr_el1
	stp	x30, x21, [sp, #S_LR]
.if \el == 0
	stp	xzr, xzr, [sp, #S_STACKFRAME]
.else
	stp	x29, x22, [sp, #S_STACKFRAME]
.endif
	add	x29, sp, #S_STACKFRAME
	stp	x22, x23, [sp, #S_PC]
.if \el == 0
	mov	w21, #-1
	str	w21, [sp, #S_SYSCALLNO]
.endif
.endm

.macro kernel_exit, el
	msr	daifset, #0xf
	ldp	x21, x22, [sp, #S_PC]		// ELR, SPSR
.if \el == 0
	ldr	x23, [sp, #S_SP]
	msr	sp_el0, x23
	// Resume single-stepping of the task.
	ldr	x19, [tsk, #TSK_TI_FLAGS]
	tbz	x19, #TIF_SINGLESTEP, 1f
	mrs	x19, mdscr_el1
	orr	x19, x19, #1
	msr	mdscr_el1, x19
1:
.endif
	msr	elr_el1, x21
	msr	spsr_el1, x22
.if \el == 0
	apply_ssbd 0, 2, 3
.endif
	ldp	x0, x1, [sp, #16 * 0]
	ldp	x2, x3, [sp, #16 * 1]
	ldp	x4, x5, [sp, #16 * 2]
	ldp	x6, x7, [sp, #16 * 3]
	ldp	x8, x9, [sp, #16 * 4]
	ldp	x10, x11, [sp, #16 * 5]
	ldp	x12, x13, [sp, #16 * 6]
	ldp	x14, x15, [sp, #16 * 7]
	ldp	x16, x17, [sp, #16 * 8]
	ldp	x18, x19, [sp, #16 * 9]
	ldp	x20, x21, [sp, #16 * 10]
	ldp	x22, x23, [sp, #16 * 11]
	ldp	x24, x25, [sp, #16 * 12]
	ldp	x26, x27, [sp, #16 * 13]
	ldp	x28, x29, [sp, #16 * 14]
.if \el == 0
	// Under isolation the way out leads through the trampoline.
alternative_cb ARM64_UNMAP_KERNEL_AT_EL0, alt_cb_patch_nops
	b	.Lplain_exit\@
alternative_cb_end
	b	.Lkpti_exit\@
.Lplain_exit\@:
.endif
	ldr	lr, [sp, #S_LR]
	add	sp, sp, #PT_REGS_SIZE
	eret
	dsb	nsh				// no speculation past the ERET
	isb
.if \el == 0
.Lkpti_exit\@:
	// The kernel is unmapped on the way out: the trampoline restores x29
	// from FAR_EL1 once it has switched to its own table.
	msr	far_el1, x29
	ldr_this_cpu x30, this_cpu_vector, x29
	msr	vbar_el1, x30
	ldr	x29, .Ltramp_exit_va\@
	ldr	lr, [sp, #S_LR]
	add	sp, sp, #PT_REGS_SIZE
	br	x29
	.balign	8
.Ltramp_exit_va\@:
	.quad	TRAMP_VALIAS + (tramp_exit - tramp_vectors)
.endif
.endm

tsk	.req	x28

// The EL1 half of a table: exceptions taken from the kernel itself.
.macro kernel_el1_ventries
	kernel_ventry	1, t_64_sync
	kernel_ventry	1, t_64_irq
	kernel_ventry	1, t_64_fiq
	kernel_ventry	1, t_64_error
	kernel_ventry	1, h_64_sync
	kernel_ventry	1, h_64_irq
	kernel_ventry	1, h_64_fiq
	kernel_ventry	1, h_64_error
.endm

	.text
	.balign	2048
	.globl	vectors
vectors:
	kernel_el1_ventries
	kernel_ventry	0, t_64_sync
	kernel_ventry	0, t_64_irq
	kernel_ventry	0, t_64_fiq
	kernel_ventry	0, t_64_error
	kernel_ventry	0, t_32_sync, 32
	kernel_ventry	0, t_32_irq, 32
	kernel_ventry	0, t_32_fiq, 32
	kernel_ventry	0, t_32_error, 32
	.balign	128

// ---- Branch-history hardening and the entry trampoline ----

.macro tramp_map_kernel, tmp
	mrs	\tmp, ttbr1_el1
	add	\tmp, \tmp, #TRAMP_SWAPPER_OFFSET
	bic	\tmp, \tmp, #USER_ASID_FLAG
	msr	ttbr1_el1, \tmp
	isb
.endm

.macro tramp_unmap_kernel, tmp
	mrs	\tmp, ttbr1_el1
	sub	\tmp, \tmp, #TRAMP_SWAPPER_OFFSET
	orr	\tmp, \tmp, #USER_ASID_FLAG
	msr	ttbr1_el1, \tmp
.endm

// The address of a kernel symbol, for code that runs at the trampoline's
// alias: its data page lies at the same distance in both places.
.macro tramp_data_read_var, dst, var
	ldr	\dst, .L__tramp_data_\var
	.ifndef	.L__tramp_data_\var
	.pushsection ".entry.tramp.rodata", "aw", %progbits
	.balign	8
.L__tramp_data_\var:
	.quad	\var
	.popsection
	.endif
.endm

// Overwrites the branch history with taken branches; x30 is free.
.macro mitigate_bhb_loop
alternative_cb ARM64_ALWAYS_SYSTEM, spectre_bhb_patch_loop_iter
	mov	w30, #32			// the largest count any CPU needs
alternative_cb_end
.Lbhb_loop\@:
	b	. + 4
	subs	w30, w30, #1
	b.ne	.Lbhb_loop\@
	dsb	nsh
	isb
.endm

// ARCH_WORKAROUND_3 through the firmware conduit; x30 is kept.
.macro mitigate_bhb_fw
	stp	x0, x1, [sp, #-16]!
	stp	x2, x3, [sp, #-16]!
	movz	w0, #0x3fff
	movk	w0, #0x8000, lsl #16
alternative_cb ARM64_ALWAYS_SYSTEM, smccc_patch_fw_mitigation_conduit
	nop					// SMC #0 or HVC #0
alternative_cb_end
	ldp	x2, x3, [sp], #16
	ldp	x0, x1, [sp], #16
.endm

// An EL0 entry of a hardened or trampoline table: stash x30, mitigate, and
// continue at the second instruction of the matching entry of vectors.
.macro tramp_ventry, vector_start, regsize, kpti, bhb
	.balign	128
1:
.if \regsize == 64
	msr	tpidrro_el0, x30		// restored by kernel_ventry
.endif
.if \kpti == 1
	// A return-stack entry of our own: user code cannot steer the RET.
	bl	2f
	b	.
2:
	tramp_map_kernel x30
.endif
.if \bhb == BHB_MITIGATION_LOOP
	mitigate_bhb_loop
.elseif \bhb == BHB_MITIGATION_INSN
	.inst	0xd50322df			// CLRBHB
	isb
.endif
.if \kpti == 1
	tramp_data_read_var x30, vectors
	msr	vbar_el1, x30
	isb
.else
	adr_l	x30, vectors
.endif
.if \bhb == BHB_MITIGATION_FW
	mitigate_bhb_fw
.endif
	add	x30, x30, #(1b - \vector_start + 4)
	ret
.endm

.macro tramp_el1_stub
	.balign	128
	b	.
.endm

// One 2 KiB table: the EL1 half as in vectors (a trampoline table never
// sees EL1 exceptions), the EL0 half mitigating first.
.macro generate_vector, kpti, bhb
.Lvector_start\@:
.if \kpti == 1
	.rept	8
	tramp_el1_stub
	.endr
.else
	kernel_el1_ventries
.endif
	.rept	4
	tramp_ventry	.Lvector_start\@, 64, \kpti, \bhb
	.endr
	.rept	4
	tramp_ventry	.Lvector_start\@, 32, \kpti, \bhb
	.endr
	.balign	2048
.endm

// Selected per CPU by slot: 0 loop, 1 firmware, 2 CLRBHB.
	.text
	.balign	2048
	.globl	__bp_harden_el1_vectors
__bp_harden_el1_vectors:
	generate_vector	0, BHB_MITIGATION_LOOP
	generate_vector	0, BHB_MITIGATION_FW
	generate_vector	0, BHB_MITIGATION_INSN

// The only kernel text user space has mapped while the kernel is unmapped:
// the same slots plus 3, isolation without a branch-history mitigation.
	.pushsection ".entry.tramp.text", "ax"
	.balign	4096
	.globl	tramp_vectors
tramp_vectors:
	generate_vector	1, BHB_MITIGATION_LOOP
	generate_vector	1, BHB_MITIGATION_FW
	generate_vector	1, BHB_MITIGATION_INSN
	generate_vector	1, BHB_MITIGATION_NONE

// Reached from ret_to_user at the alias with the user registers loaded but
// x29, which waits in FAR_EL1.
	.globl	tramp_exit
tramp_exit:
	tramp_unmap_kernel x29
	mrs	x29, far_el1
	eret
	dsb	nsh
	isb
	.popsection

// One stub per vector: save the frame, call the C handler, leave.
.macro entry_handler el, ht, regsize, label
SYM_FUNC_START_LOCAL el\el\ht\()_\regsize\()_\label
	kernel_entry \el
	mov	x0, sp
	bl	el\el\ht\()_\regsize\()_\label\()_handler
.if \el == 0
	b	ret_to_user
.else
	b	ret_to_kernel
.endif
SYM_FUNC_END el\el\ht\()_\regsize\()_\label
.endm

	entry_handler	1, t, 64, sync
	entry_handler	1, t, 64, irq
	entry_handler	1, t, 64, fiq
	entry_handler	1, t, 64, error
	entry_handler	1, h, 64, sync
	entry_handler	1, h, 64, irq
	entry_handler	1, h, 64, fiq
	entry_handler	1, h, 64, error
	entry_handler	0, t, 64, sync
	entry_handler	0, t, 64, irq
	entry_handler	0, t, 64, fiq
	entry_handler	0, t, 64, error
	entry_handler	0, t, 32, sync
	entry_handler	0, t, 32, irq
	entry_handler	0, t, 32, fiq
	entry_handler	0, t, 32, error

SYM_FUNC_START_LOCAL ret_to_kernel
	kernel_exit 1
SYM_FUNC_END ret_to_kernel

// Reached with the return-to-user work done and DAIF masked.
SYM_FUNC_START ret_to_user
	mrs	tsk, sp_el0
	kernel_exit 0
SYM_FUNC_END ret_to_user

// First code of a new task: finish the switch that started it; a kernel
// thread then runs its function (x19) with its argument (x20); a user task,
// or a kernel thread whose function returned, leaves through the user exit.
SYM_FUNC_START ret_from_fork
	bl	schedule_tail
	cbz	x19, 1f
	mov	x0, x20
	blr	x19
1:	mrs	tsk, sp_el0
	mov	x0, sp
	bl	ret_from_fork_to_user
	b	ret_to_user
SYM_FUNC_END ret_from_fork

// The stack overflowed: build a frame on the overflow stack and report.
SYM_FUNC_START_LOCAL __bad_stack
	mrs	x0, tpidrro_el0			// the stashed x0
	sub	sp, sp, #PT_REGS_SIZE
	kernel_entry 1
	mrs	x0, tpidr_el0
	add	x0, x0, #PT_REGS_SIZE
	str	x0, [sp, #S_SP]
	mov	x0, sp
	bl	handle_bad_stack
	brk	#0x800
SYM_FUNC_END __bad_stack

// call_on_irq_stack(regs, fn): run fn(regs) on this CPU's IRQ stack.
SYM_FUNC_START call_on_irq_stack
	stp	x29, x30, [sp, #-16]!
	mov	x29, sp
	ldr_this_cpu x16, irq_stack_ptr, x17
	add	sp, x16, #IRQ_STACK_SIZE
	blr	x1
	mov	sp, x29
	ldp	x29, x30, [sp], #16
	ret
SYM_FUNC_END call_on_irq_stack
