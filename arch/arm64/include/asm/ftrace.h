// Function-tracer call sites: every traced function starts with two NOPs;
// the first becomes MOV x9, x30 once the site is initialised, the second
// (the record's address) flips between NOP and a BL into a trampoline.
#pragma once

#include <kovra/types.h>

struct module;

// What a tracer sees of the registers at a traced function's entry.
// Offsets are fixed: the trampolines build the frame by hand.
struct ftrace_regs {
    u64 regs[29]; // x0-x28; the plain trampoline fills x0-x9 only
    u64 fp;       // x29
    u64 lr;       // the traced function's own return address (x9)
    u64 sp;       // the stack pointer at the call site
    u64 pc;       // where the traced function resumes
    u64 unused0[5];
    u64 stackframe[2]; // {x29, x30}: the traced function for unwinders
    u64 unused1[2];
    u64 callsite_frame[2]; // {x29, x9}: its caller
};
static_assert(__builtin_offsetof(ftrace_regs, fp) == 232);
static_assert(__builtin_offsetof(ftrace_regs, lr) == 240);
static_assert(__builtin_offsetof(ftrace_regs, sp) == 248);
static_assert(__builtin_offsetof(ftrace_regs, pc) == 256);
static_assert(__builtin_offsetof(ftrace_regs, stackframe) == 304);
static_assert(__builtin_offsetof(ftrace_regs, callsite_frame) == 336);
static_assert(sizeof(ftrace_regs) == 352);

struct dyn_arch_ftrace {
    module *mod; // the module holding the site, nullptr for the image
};

struct dyn_ftrace {
    unsigned long ip; // the call site: the second of the two entry words
    unsigned long flags;
    dyn_arch_ftrace arch;
};

struct ftrace_ops;
using ftrace_func_t = void (*)(unsigned long ip, unsigned long parent_ip, ftrace_ops *op, ftrace_regs *fregs);

// The trace operations record handed to the current tracer.
extern "C" ftrace_ops *function_trace_op;

// The trampolines, the patchable BL inside them and the empty tracer.
extern "C" void ftrace_caller();
extern "C" void ftrace_regs_caller();
extern "C" void ftrace_call();
extern "C" void ftrace_regs_call();
extern "C" void ftrace_stub();
extern "C" void ftrace_stub_graph();

int ftrace_init_nop(module *mod, dyn_ftrace *rec);
int ftrace_make_call(dyn_ftrace *rec, unsigned long addr);
int ftrace_modify_call(dyn_ftrace *rec, unsigned long old_addr, unsigned long addr);
int ftrace_make_nop(module *mod, dyn_ftrace *rec, unsigned long addr);
int ftrace_update_ftrace_func(ftrace_func_t func);

// The site of a compiler table entry (the function's first entry word);
// an entry of discarded code stays 0 and is skipped.
static inline unsigned long ftrace_call_adjust(unsigned long addr)
{
    return addr ? addr + 4 : 0;
}

// The call site of a function built with the two-word entry.
static inline unsigned long ftrace_call_site(const void *func)
{
    return reinterpret_cast<unsigned long>(func) + 4;
}
