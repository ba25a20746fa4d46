// Undefined-instruction hooks and the helpers trap handlers share.
#pragma once

#include <kovra/list.h>
#include <kovra/types.h>

struct cpu_capability;
struct pt_regs;

// Claims undefined instructions with (insn & instr_mask) == instr_val taken
// in a state with (pstate & pstate_mask) == pstate_val; fn returns 0 when it
// handled the instruction.
struct undef_hook {
    list_head node;
    u32 instr_mask;
    u32 instr_val;
    u64 pstate_mask;
    u64 pstate_val;
    int (*fn)(pt_regs *regs, u32 instr);
};

void register_undef_hook(undef_hook *hook);
void unregister_undef_hook(undef_hook *hook);

// Steps over an emulated instruction of size bytes.
void arm64_skip_faulting_instruction(pt_regs *regs, unsigned long size);

// Makes EL0 cache maintenance trap on this CPU so the kernel emulates it
// (the enable step of the cores whose own maintenance is unreliable).
void cpu_enable_cache_maint_trap(const cpu_capability *);
