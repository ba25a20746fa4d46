// The vDSO image inside the kernel, page aligned so its pages can be mapped
// into processes as they are.

	.section .rodata, "a"
	.balign 4096
	.globl	vdso_start, vdso_end
vdso_start:
	.incbin	VDSO_IMAGE
	.balign 4096
vdso_end:
	.previous
