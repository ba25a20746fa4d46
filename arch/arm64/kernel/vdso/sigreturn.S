// The default return address of signal handlers. The NOP in front lets an
// unwinder that looks one instruction before the return address land here.

	.text
	nop
	.globl	__kernel_rt_sigreturn
__kernel_rt_sigreturn:
	mov	x8, #139
	svc	#0
	.size	__kernel_rt_sigreturn, . - __kernel_rt_sigreturn
