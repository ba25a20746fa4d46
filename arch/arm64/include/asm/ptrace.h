// The register frame every exception entry pushes.
#pragma once

#define PT_REGS_SIZE 320
#define S_X0 0
#define S_SP 248
#define S_PC 256
#define S_PSTATE 264
#define S_ENTRY_X0 272
#define S_SYSCALLNO 280
#define S_STACKFRAME 288
#define S_RCU_EXIT 304

#ifndef __ASSEMBLY__
#include <kovra/types.h>

struct pt_regs {
    u64 regs[31];
    u64 sp;
    u64 pc;
    u64 pstate;
    u64 entry_x0;
    s32 syscall_nr;
    u32 unused;
    u64 frame_record[2];
    u64 rcu_exit_needed;
    u64 pad;
};

static_assert(sizeof(pt_regs) == PT_REGS_SIZE);
static_assert(offsetof(pt_regs, sp) == S_SP);
static_assert(offsetof(pt_regs, pc) == S_PC);
static_assert(offsetof(pt_regs, pstate) == S_PSTATE);
static_assert(offsetof(pt_regs, entry_x0) == S_ENTRY_X0);
static_assert(offsetof(pt_regs, syscall_nr) == S_SYSCALLNO);
static_assert(offsetof(pt_regs, frame_record) == S_STACKFRAME);
static_assert(offsetof(pt_regs, rcu_exit_needed) == S_RCU_EXIT);
#endif
