// Recognising a kernel access that Privileged Access Never refused.
#pragma once

#include <kovra/types.h>

#define PSR_PAN_BIT (1UL << 22)

// LDTR/STTR and their sizes: the unprivileged loads and stores, which PAN
// does not stop.
static inline bool insn_is_unpriv_ldst(u32 insn)
{
    return (insn & 0x3f200c00) == 0x38000800;
}

// With PAN set, a privileged load or store to a user page faults whatever
// the page tables allow, so resolving the fault cannot make a retry succeed.
// Cache maintenance (ESR.CM, bit 8) is not subject to PAN.
static inline bool is_el1_pan_fault(u64 pstate, u64 esr, u32 insn)
{
    return (pstate & PSR_PAN_BIT) && !(esr & (1UL << 8)) && !insn_is_unpriv_ldst(insn);
}
