// Body shared by the user copies. The including file defines the access
// macros: ld1b/ld2b/ld4b/ld8b/ld16 and st1b/st2b/st4b/st8b/st16 (register(s),
// pointer, offset), with the user side's accesses carrying exception-table
// entries that resume at 9997, and the one-byte retry `copy_first_byte`.
//
// x0 destination, x1 source, x2 length; returns the bytes not copied.

dstin	.req	x0
src	.req	x1
count	.req	x2
tmp1	.req	x3
tmp1w	.req	w3
tmp2	.req	x4
end	.req	x5
dst	.req	x6
A_l	.req	x7
A_h	.req	x8
B_l	.req	x9
B_h	.req	x10
C_l	.req	x11
C_h	.req	x12
D_l	.req	x13
D_h	.req	x14
srcin	.req	x15

	add	end, dstin, count
	mov	dst, dstin
	mov	srcin, src
	cmp	count, #16
	b.lo	.Ltiny

	// Align the source to 16 bytes, smallest pieces first.
	neg	tmp2, src
	ands	tmp2, tmp2, #15
	b.eq	.Laligned
	sub	count, count, tmp2
	tbz	tmp2, #0, 1f
	ld1b	tmp1w, src, 0
	add	src, src, #1
	st1b	tmp1w, dst, 0
	add	dst, dst, #1
1:	tbz	tmp2, #1, 2f
	ld2b	tmp1w, src, 0
	add	src, src, #2
	st2b	tmp1w, dst, 0
	add	dst, dst, #2
2:	tbz	tmp2, #2, 3f
	ld4b	tmp1w, src, 0
	add	src, src, #4
	st4b	tmp1w, dst, 0
	add	dst, dst, #4
3:	tbz	tmp2, #3, .Laligned
	ld8b	tmp1, src, 0
	add	src, src, #8
	st8b	tmp1, dst, 0
	add	dst, dst, #8

.Laligned:
	cmp	count, #64
	b.ge	.Lover64

	// Below 64 (modulo 64): 48, 32 or 16 bytes, then the tail.
.Ltail63:
	ands	tmp1, count, #0x30
	b.eq	.Ltiny
	cmp	tmp1w, #0x20
	b.eq	1f
	b.lt	2f
	ld16	A_l, A_h, src, 0
	add	src, src, #16
	st16	A_l, A_h, dst, 0
	add	dst, dst, #16
1:	ld16	A_l, A_h, src, 0
	add	src, src, #16
	st16	A_l, A_h, dst, 0
	add	dst, dst, #16
2:	ld16	A_l, A_h, src, 0
	add	src, src, #16
	st16	A_l, A_h, dst, 0
	add	dst, dst, #16

	// Below 16: 8, 4, 2 and 1 bytes by the bits of the count.
.Ltiny:
	tbz	count, #3, 1f
	ld8b	tmp1, src, 0
	add	src, src, #8
	st8b	tmp1, dst, 0
	add	dst, dst, #8
1:	tbz	count, #2, 2f
	ld4b	tmp1w, src, 0
	add	src, src, #4
	st4b	tmp1w, dst, 0
	add	dst, dst, #4
2:	tbz	count, #1, 3f
	ld2b	tmp1w, src, 0
	add	src, src, #2
	st2b	tmp1w, dst, 0
	add	dst, dst, #2
3:	tbz	count, #0, 4f
	ld1b	tmp1w, src, 0
	st1b	tmp1w, dst, 0
	add	dst, dst, #1
4:	mov	x0, #0
	ret

.Lover64:
	subs	count, count, #128
	b.ge	.Llarge
	// 64 to 127: one block of 64 in 16-byte steps.
	.irp	off, 0, 16, 32, 48
	ld16	A_l, A_h, src, \off
	st16	A_l, A_h, dst, 0
	add	dst, dst, #16
	.endr
	add	src, src, #64
	b	.Ltail63

	// At least 128: the loads of the next block go before the stores of
	// the current one.
.Llarge:
	ld16	A_l, A_h, src, 0
	ld16	B_l, B_h, src, 16
	ld16	C_l, C_h, src, 32
	ld16	D_l, D_h, src, 48
	add	src, src, #64
1:	st16	A_l, A_h, dst, 0
	add	dst, dst, #16
	ld16	A_l, A_h, src, 0
	st16	B_l, B_h, dst, 0
	add	dst, dst, #16
	ld16	B_l, B_h, src, 16
	st16	C_l, C_h, dst, 0
	add	dst, dst, #16
	ld16	C_l, C_h, src, 32
	st16	D_l, D_h, dst, 0
	add	dst, dst, #16
	ld16	D_l, D_h, src, 48
	add	src, src, #64
	subs	count, count, #64
	b.ge	1b
	.irp	r, A, B, C, D
	st16	\r\()_l, \r\()_h, dst, 0
	add	dst, dst, #16
	.endr
	b	.Ltail63

	// A fault. With nothing stored yet, one byte from the start may still
	// be reachable: copying it guarantees progress for callers that retry.
9997:	cmp	dst, dstin
	b.ne	9998f
	copy_first_byte
9998:	sub	x0, end, dst
	ret

	.unreq	dstin
	.unreq	src
	.unreq	count
	.unreq	tmp1
	.unreq	tmp1w
	.unreq	tmp2
	.unreq	end
	.unreq	dst
	.unreq	A_l
	.unreq	A_h
	.unreq	B_l
	.unreq	B_h
	.unreq	C_l
	.unreq	C_h
	.unreq	D_l
	.unreq	D_h
	.unreq	srcin
