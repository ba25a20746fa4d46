/*
 * Layout of the kernel image. File offset 0 is the image header and maps to
 * the link address; the first 64 KiB hold only headers. Pointers in data are
 * produced at boot from the RELATIVE relocations kept in init data.
 */
OUTPUT_ARCH(aarch64)
ENTRY(_head)

PAGE_SIZE = 4096;
SEGMENT_ALIGN = 0x10000;

SECTIONS
{
	/DISCARD/ : {
		*(.interp .dynamic)
		*(.dynsym .dynstr .hash .gnu.hash)
		*(.eh_frame .eh_frame_hdr)
		*(.comment .note.GNU-stack)
	}

	. = 0xffff800008000000;
	_text = .;
	.head.text : { KEEP(*(.head.text)) }

	. = ALIGN(SEGMENT_ALIGN);
	_stext = .;
	.text : {
		__idmap_text_start = .;
		*(.idmap.text)
		__idmap_text_end = .;
		*(.text .text.*)
		*(.fixup)
		/* The entry trampoline: three pages of text, then the page of
		 * addresses it reads once the kernel is mapped again. Both are
		 * reached through their fixmap aliases at the same distance. */
		. = ALIGN(PAGE_SIZE);
		__entry_tramp_text_start = .;
		KEEP(*(.entry.tramp.text))
		. = __entry_tramp_text_start + 3 * PAGE_SIZE;
		__entry_tramp_text_end = .;
		__entry_tramp_data_start = .;
		KEEP(*(.entry.tramp.rodata))
		. = ALIGN(PAGE_SIZE);
	}
	. = ALIGN(PAGE_SIZE);
	_etext = .;

	.rodata : ALIGN(PAGE_SIZE) {
		__start_rodata = .;
		*(.rodata .rodata.*)
		. = ALIGN(8);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
		. = ALIGN(4);
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
		/* Replacement sequences: copied into text, never run here. */
		KEEP(*(.altinstr_replacement))
		. = ALIGN(8);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
	}
	.notes : {
		__start_notes = .;
		KEEP(*(.note.gnu.build-id))
		__stop_notes = .;
	}
	. = ALIGN(PAGE_SIZE);
	idmap_root_table_runtime = .;
	. += PAGE_SIZE;
	empty_root_table = .;
	. += PAGE_SIZE;
	__end_rodata = .;

	. = ALIGN(SEGMENT_ALIGN);
	__init_begin = .;
	.init.text : {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
	}
	/* Init code and init data never share a page: they differ in rights. */
	. = ALIGN(PAGE_SIZE);
	__initdata_begin = .;
	.init.data : ALIGN(16) {
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		. = ALIGN(8);
		__earlycon_table = .;
		KEEP(*(__earlycon_table))
		__earlycon_table_end = .;
		. = ALIGN(8);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		. = ALIGN(4);
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init)) KEEP(*(.initcallrootfs.init)) KEEP(*(.initcall5s.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init)) KEEP(*(.initcall6s.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
		. = ALIGN(4);
		__initramfs_start = .;
		KEEP(*(.init.ramfs))
		__initramfs_end = .;
		. = ALIGN(PAGE_SIZE);
		idmap_root_table = .;
		. += 5 * PAGE_SIZE;
		__idmap_tables_end = .;
	}
	/* The compiler's table of traced-function entries, sorted in place
	 * when the call-site records are built at boot. */
	__patchable_function_entries : ALIGN(8) {
		__start_ftrace_sites = .;
		KEEP(*(__patchable_function_entries))
		__stop_ftrace_sites = .;
	}
	.rela.dyn : ALIGN(8) {
		__rela_start = .;
		*(.rela .rela.*)
		__rela_end = .;
	}
	. = ALIGN(SEGMENT_ALIGN);
	__init_end = .;

	_sdata = .;
	.data : ALIGN(PAGE_SIZE) {
		/* The initial task's stack stays in data: it is in use while BSS
		 * is being cleared. */
		. = ALIGN(16384);
		init_stack = .;
		. += 16384;
		*(.data..page_aligned)
		. = ALIGN(PAGE_SIZE);
		__per_cpu_start = .;
		*(.data..percpu)
		__per_cpu_end = .;
		/* Sorted in place at boot, so it lives in writable data. */
		. = ALIGN(16);
		__start___jump_table = .;
		KEEP(*(__jump_table))
		__stop___jump_table = .;
		/* Warnings that fire once mark their entry here after the
		 * read-only data has been sealed. */
		. = ALIGN(4);
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
		*(.data .data.* .got .got.plt)
	}
	_edata = .;

	.bss (NOLOAD) : ALIGN(PAGE_SIZE) {
		__bss_start = .;
		/* The trampoline switches between the two by the distance
		 * between them. */
		tramp_pg_dir = .;
		. += PAGE_SIZE;
		swapper_pg_dir = .;
		. += PAGE_SIZE;
		*(.bss..page_aligned)
		*(.bss .bss.* COMMON)
		. = ALIGN(16);
		__bss_stop = .;
	}

	. = ALIGN(PAGE_SIZE);
	early_kernel_tables = .;
	. += 5 * PAGE_SIZE;
	_end = .;

	.debug_info 0 : { *(.debug_info) }
	.debug_abbrev 0 : { *(.debug_abbrev) }
	.debug_line 0 : { *(.debug_line) }
	.debug_line_str 0 : { *(.debug_line_str) }
	.debug_str 0 : { *(.debug_str) }
	.debug_str_offsets 0 : { *(.debug_str_offsets) }
	.debug_addr 0 : { *(.debug_addr) }
	.debug_rnglists 0 : { *(.debug_rnglists) }
	.debug_loclists 0 : { *(.debug_loclists) }
	.debug_frame 0 : { *(.debug_frame) }
	.debug_aranges 0 : { *(.debug_aranges) }
	.symtab 0 : { *(.symtab) }
	.strtab 0 : { *(.strtab) }
	.shstrtab 0 : { *(.shstrtab) }
	/DISCARD/ : { *(*) }
}

_kernel_size_le = ABSOLUTE(_end - _text);
_kernel_flags_le = ABSOLUTE(0xA);
_kernel_pe_offset = ABSOLUTE(0);

ASSERT(_text == 0xffff800008000000, "image must be linked at its link address")
ASSERT(_stext - _text == 0x10000, "headers must fit in the first 64 KiB")
ASSERT(__hyp_stub_vectors % 2048 == 0, "EL2 stub vectors must be 2 KiB aligned")
ASSERT(__entry_tramp_text_end - __entry_tramp_text_start == 3 * PAGE_SIZE, "entry trampoline text too big")
ASSERT(__entry_tramp_data_start - __entry_tramp_text_start == 3 * PAGE_SIZE, "entry trampoline data misplaced")
ASSERT(swapper_pg_dir - tramp_pg_dir == PAGE_SIZE, "trampoline table must precede swapper_pg_dir")
