// Page-table switches that must run from the identity map.

#include <asm/assembler.h>

	.section ".idmap.text", "ax"

// idmap_cpu_replace_ttbr1(phys): install a new TTBR1 table. Runs at its
// physical address, so nothing it executes depends on either table; the
// reserved empty table sits in between so no walk sees a half switch.
SYM_FUNC_START idmap_cpu_replace_ttbr1
	// Reach the identity map of this code: TTBR0 holds it since boot.
	adr_l	x2, 1f
	ldr_l	x3, kimage_voffset
	sub	x2, x2, x3
	br	x2
1:	adrp	x1, empty_root_table	// physical now
	msr	ttbr1_el1, x1
	isb
	dsb	nshst
	tlbi	vmalle1
	dsb	nsh
	isb
	msr	ttbr1_el1, x0
	isb
	ret
SYM_FUNC_END idmap_cpu_replace_ttbr1
