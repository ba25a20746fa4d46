// The machine side of alternatives patching, stood in for on the host.
#pragma once

#include "cpufeature_internal.h"

#include <asm/alternative.h>

// Where a record's default sequence is, and its replacement or callback.
u32 *alt_orig_ptr(const alt_instr *a);
u32 *alt_repl_ptr(const alt_instr *a);
// The kernel image's records.
alt_region kernel_alt_region();
// Writes nr_inst words into kernel text and cleans them to the point of
// coherency.
void alt_write_text(u32 *dst, const u32 *src, int nr_inst);
// Makes all CPUs' instruction fetch see the patched text.
void alt_sync_icache(bool no_icache_inval);
// Spins until the patching CPU sets *done, then refetches what it wrote.
void alt_wait_for_patcher(const bool *done);
// The vDSO image's records.
alt_region vdso_alt_region();
// The ".altinstructions" section of an ELF image, empty when absent.
alt_region elf_alt_region(const void *image, size_t size);
int __apply_alternatives_multi_stop(void *);
