// A bare EL1 program for QEMU's virt machine: times a loop of SVC
// instructions whose handler only returns, prints the counter ticks, the
// loop count and the counter frequency on the PL011 in hex, and powers off.
// It is the floor any kernel's system call sits on under the same QEMU.
	.equ	UART, 0x09000000
	.equ	ROUNDS, 200000

	.text
	.globl	_start
_start:
	adr	x0, vectors
	msr	vbar_el1, x0
	isb
	mov	x20, #(ROUNDS & 0xffff)
	movk	x20, #(ROUNDS >> 16), lsl #16
	isb
	mrs	x19, cntvct_el0
1:	svc	#0
	subs	x20, x20, #1
	b.ne	1b
	isb
	mrs	x21, cntvct_el0
	sub	x21, x21, x19

	adr	x0, msg_ticks
	bl	puts
	mov	x0, x21
	bl	puthex
	adr	x0, msg_rounds
	bl	puts
	mov	x0, #(ROUNDS & 0xffff)
	movk	x0, #(ROUNDS >> 16), lsl #16
	bl	puthex
	adr	x0, msg_hz
	bl	puts
	mrs	x0, cntfrq_el0
	bl	puthex
	adr	x0, msg_nl
	bl	puts

	movz	x0, #0x0008
	movk	x0, #0x8400, lsl #16	// PSCI SYSTEM_OFF
	hvc	#0
2:	wfi
	b	2b

// x0: NUL-terminated string. Clobbers x0-x2.
puts:
	mov	x1, #UART
3:	ldrb	w2, [x0], #1
	cbz	w2, 4f
	strb	w2, [x1]
	b	3b
4:	ret

// x0: value printed as 16 hex digits. Clobbers x0-x4.
puthex:
	mov	x1, #UART
	mov	x3, #60
5:	lsr	x2, x0, x3
	and	x2, x2, #0xf
	cmp	x2, #10
	add	x4, x2, #'0'
	add	x2, x2, #('a' - 10)
	csel	x2, x4, x2, lo
	strb	w2, [x1]
	subs	x3, x3, #4
	b.pl	5b
	ret

	.section .rodata
msg_ticks:	.asciz	"svc-bare: ticks=0x"
msg_rounds:	.asciz	" rounds=0x"
msg_hz:		.asciz	" hz=0x"
msg_nl:		.asciz	"\r\n"

	.text
	.balign	2048
vectors:
	.rept	8
	eret
	.balign	128
	.endr
	// Current EL with SP_ELx, synchronous: the SVC lands here.
	eret
	.balign	128
	.rept	7
	eret
	.balign	128
	.endr
