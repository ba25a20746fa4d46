// FP/SIMD register state of tasks: the per-task copy, and the hooks the
// context switch, fork, exec, signals and the return to user mode call.
#pragma once

#include <kovra/types.h>

struct pt_regs;
struct task_struct;

// A task's V0-V31, FPSR and FPCR as signal frames and register sets carry
// them.
struct fpsimd_state {
    __uint128_t vregs[32];
    u32 fpsr;
    u32 fpcr;
    u32 __reserved[2];
};
static_assert(sizeof(fpsimd_state) == 528);
static_assert(__builtin_offsetof(fpsimd_state, fpsr) == 512);
static_assert(__builtin_offsetof(fpsimd_state, fpcr) == 516);

// Which in-memory copy of a task's state is authoritative (fp_type), and
// what a CPU saves for its owner (to_save; 0 decides from the owner).
constexpr u32 FP_STATE_CURRENT = 0;
constexpr u32 FP_STATE_FPSIMD = 1;
constexpr u32 FP_STATE_SVE = 2;

// Low-level moves between the registers and a state record.
extern "C" void fpsimd_save_state(fpsimd_state *st);
extern "C" void fpsimd_load_state(const fpsimd_state *st);

void fpsimd_thread_switch(task_struct *next);
void fpsimd_restore_current_state();
void fpsimd_preserve_current_state();
void fpsimd_signal_preserve_current_state();
void fpsimd_update_current_state(const fpsimd_state *state);
void fpsimd_flush_task_state(task_struct *t);
void fpsimd_flush_thread();
void fpsimd_save_and_flush_cpu_state();

void kernel_neon_begin();
void kernel_neon_end();

// Traps from user mode.
void do_sve_acc(unsigned long esr, pt_regs *regs);
void do_sme_acc(unsigned long esr, pt_regs *regs);
void do_fpsimd_acc(unsigned long esr, pt_regs *regs);
void do_fpsimd_exc(unsigned long esr, pt_regs *regs);
