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

// Rendezvous word of idmap_kpti_install_ng_mappings: the CPUs that arrived
// (starting with CPU 0 itself), 0 once the rewrite is done. Mapped writable
// in the runtime identity map.
	.pushsection ".data..page_aligned", "aw"
	.balign	4096
	.globl	__idmap_kpti_flag
__idmap_kpti_flag:
	.long	1
	.popsection

// Maps the table at physical address \phys (not x17) into window slot
// \slot (break before make) and leaves its address in \va. x3 = window,
// x17 scratch.
.macro kpti_map_table, slot, phys, va
	str	xzr, [x3, #8 * \slot]
	dsb	nshst
	add	x17, x3, #4096 * \slot
	ubfx	x17, x17, #12, #44
	tlbi	vaae1, x17
	dsb	nsh
	isb
	mov	x17, #0x703
	orr	x17, \phys, x17
	str	x17, [x3, #8 * \slot]
	dsb	nshst
	isb
	add	\va, x3, #4096 * \slot
.endm

// Sets nG in the valid entry at [\table, \idx, lsl #3]; leaves it in x16.
.macro kpti_mark_ng, table, idx
	ldr	x16, [\table, \idx, lsl #3]
	tbz	x16, #0, .Lmark_done\@
	tbnz	x16, #11, .Lmark_done\@
	orr	x16, x16, #(1 << 11)
	str	x16, [\table, \idx, lsl #3]
.Lmark_done\@:
.endm

// When the entry kpti_mark_ng left in x16 is a table: maps it into window
// slot \slot, leaves its address in \va and starts \idx over; else goes
// on at \skip.
.macro kpti_next_table, skip, slot, va, idx
	tbz	x16, #0, \skip
	tbz	x16, #1, \skip
	and	x16, x16, #0x0000fffffffff000
	kpti_map_table \slot, x16, \va
	mov	\idx, #0
.endm

// The step of a level's loop over its 512 entries.
.macro kpti_next_entry, idx, loop
	add	\idx, \idx, #1
	cmp	\idx, #512
	b.lo	\loop
.endm

// idmap_kpti_install_ng_mappings(cpu, num_cpus, temp_pgd_phys, window):
// makes every kernel mapping non-global. CPU 0 rewrites swapper_pg_dir
// through the temporary table, whose level-3 page maps itself at window
// (slot 0), each level's table going into slots 1-4; the others wait on
// the reserved table, off the kernel tables, until it is done.
SYM_FUNC_START idmap_kpti_install_ng_mappings
	adr_l	x17, 1f
	ldr_l	x16, kimage_voffset
	sub	x17, x17, x16
	br	x17
1:	adrp	x4, __idmap_kpti_flag		// physical from here on
	add	x4, x4, :lo12:__idmap_kpti_flag
	adrp	x6, empty_root_table
	adrp	x7, swapper_pg_dir
	mrs	x5, ttbr1_el1
	cbnz	x0, .Lsecondary

	// CPU 0: everyone else off the kernel tables first.
.Lwait_others:
	ldr	w17, [x4]
	cmp	w17, w1
	b.eq	.Lall_here
	wfe
	b	.Lwait_others
.Lall_here:
	msr	ttbr1_el1, x6
	isb
	tlbi	vmalle1
	dsb	nsh
	isb
	msr	ttbr1_el1, x2
	isb

	kpti_map_table 1, x7, x8		// level 0
	mov	x9, #0
.Lpgd:	kpti_mark_ng x8, x9
	kpti_next_table .Lpgd_next, 2, x10, x11	// level 1
.Lpud:	kpti_mark_ng x10, x11
	kpti_next_table .Lpud_next, 3, x12, x13	// level 2
.Lpmd:	kpti_mark_ng x12, x13
	kpti_next_table .Lpmd_next, 4, x14, x15	// level 3
.Lpte:	kpti_mark_ng x14, x15
	kpti_next_entry x15, .Lpte
.Lpmd_next:
	kpti_next_entry x13, .Lpmd
.Lpud_next:
	kpti_next_entry x11, .Lpud
.Lpgd_next:
	kpti_next_entry x9, .Lpgd

	dsb	sy
	msr	ttbr1_el1, x6
	isb
	tlbi	vmalle1
	dsb	nsh
	isb
	msr	ttbr1_el1, x5
	isb
	str	wzr, [x4]
	dsb	sy
	sev
	ret

.Lsecondary:
	msr	ttbr1_el1, x6
	isb
	tlbi	vmalle1
	dsb	nsh
	isb
2:	ldxr	w17, [x4]
	add	w17, w17, #1
	stxr	w16, w17, [x4]
	cbnz	w16, 2b
	dsb	sy
	sev
3:	wfe
	ldr	w17, [x4]
	cbnz	w17, 3b
	msr	ttbr1_el1, x5
	isb
	ret
SYM_FUNC_END idmap_kpti_install_ng_mappings
