// The machine side of alternatives patching, stood in for on the host.
#pragma once

#include "cpufeature_internal.h"

#include <asm/alternative.h>

// The kernel image's records.
alt_region kernel_alt_region();
// Writes nr_inst words into kernel text and cleans them to the point of
// coherency.
void alt_write_text(u32 *dst, const u32 *src, int nr_inst);
// Makes all CPUs' instruction fetch see the patched text.
void alt_sync_icache(bool no_icache_inval);
