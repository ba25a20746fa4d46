// The architecture part of a task: what a switched-out task keeps of its
// registers, and its user TLS.
#pragma once

// Offsets cpu_switch_to uses; checked against the task record in process.cpp.
// The FP/SIMD state makes the thread record 16-byte aligned.
#define THREAD_CPU_CONTEXT 32
#define CPU_CONTEXT_SP (11 * 8)
#define CPU_CONTEXT_PC (12 * 8)

#ifndef __ASSEMBLY__
#include <kovra/types.h>
#include <asm/fpsimd.h>

// Registers cpu_switch_to saves and loads: the callee-saved x19-x28, the
// frame pointer, the kernel stack pointer and the resume address.
struct cpu_switch_context {
    u64 x19, x20, x21, x22, x23, x24, x25, x26, x27, x28;
    u64 fp;
    u64 sp;
    u64 pc;
};
static_assert(sizeof(cpu_switch_context) == 13 * 8);

struct arch_thread_state {
    cpu_switch_context switch_context;
    u64 tls_value;   // TPIDR_EL0 (AArch64) or TPIDRRO_EL0 (AArch32)
    u64 tls2_value;  // AArch32 only: TPIDR_EL0
    u64 last_fault_address;
    u64 last_fault_esr;
    u64 user_sctlr;
    u64 tpidr2_value;
    // The task's FP/SIMD registers while they are not live in a CPU, which
    // of its copies is authoritative, and the CPU that last held them
    // (NR_CPUS: none).
    fpsimd_state fpsimd_state;
    u32 fp_type;
    u32 fpsimd_cpu;
};

struct pt_regs;
struct task_struct;
// A task's user register frame at the top of its kernel stack.
pt_regs *task_pt_regs(task_struct *p);
// The calling task's user register frame at the top of its kernel stack.
pt_regs *current_pt_regs();
// Enter a new program: user registers cleared, pc and sp set, EL0t.
void start_thread(pt_regs *regs, unsigned long pc, unsigned long sp);
// Reset the per-thread state a new program must not inherit.
void flush_thread();
// The AT_HWCAP and AT_HWCAP2 words.
unsigned long cpu_get_elf_hwcap();
unsigned long cpu_get_elf_hwcap2();
#endif
