// Code compiled with default instructions and a replacement kept aside,
// switched once the capabilities the replacement needs are known.
#pragma once

#include <kovra/types.h>
#include <asm/alternative-macros.h>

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

// Callbacks are named from assembly, so they keep unmangled names.
extern "C" void alt_cb_patch_nops(const alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);

void __apply_alternatives(const alt_region *region, bool is_module, const u64 *feature_mask);

// Capability tests compiled as one instruction each. Until the pass for the
// capability runs they give the default answer; afterwards the answer the
// system decided. The likely form falls through when the capability is set
// (its branch to "no" becomes a NOP), the unlikely form branches to "yes".
#if defined(__aarch64__) && !defined(KOVRA_HOST)
[[gnu::always_inline]] static inline bool alternative_has_cap_likely(const unsigned long cap)
{
    asm goto(ALTERNATIVE_CB("b %l[l_no]", "%c[cap]", "alt_cb_patch_nops") : : [cap] "i"(cap) : : l_no);
    return true;
l_no:
    return false;
}

[[gnu::always_inline]] static inline bool alternative_has_cap_unlikely(const unsigned long cap)
{
    asm goto(__ALTERNATIVE("nop", "b %l[l_yes]", "%c[cap]") : : [cap] "i"(cap) : : l_yes);
    return false;
l_yes:
    return true;
}
#else
// The host builds have no text to patch: the passes' bookkeeping answers.
static inline bool alternative_has_cap_likely(unsigned long cap) { return alternative_is_applied(cap); }
static inline bool alternative_has_cap_unlikely(unsigned long cap) { return alternative_is_applied(cap); }
#endif
