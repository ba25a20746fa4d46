// Code compiled with default instructions and a replacement kept aside,
// switched once the capabilities the replacement needs are known.
#pragma once

#include <kovra/types.h>

#define ARM64_CB_BIT 0x8000

// One record of ".altinstructions"; both offsets are relative to their own
// field.
struct alt_instr {
    s32 orig_offset;
    s32 alt_offset;
    u16 cpufeature; // capability number; ARM64_CB_BIT marks a callback
    u8 orig_len;
    u8 alt_len;
};
static_assert(sizeof(alt_instr) == 12);

// Writes nr_inst instructions through updptr in place of those at origptr.
typedef void (*alternative_cb_t)(const alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);

struct alt_region {
    const alt_instr *begin;
    const alt_instr *end;
};

void apply_boot_alternatives();
void apply_alternatives_all();
void apply_alternatives_module(void *start, size_t length);
bool alternative_is_applied(u16 cpucap);
void alt_cb_patch_nops(const alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);

void __apply_alternatives(const alt_region *region, bool is_module, const u64 *feature_mask);
