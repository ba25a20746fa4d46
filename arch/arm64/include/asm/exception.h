// Handlers the exception entry calls, owned by the code of each kind of
// exception.
#pragma once

#include <kovra/types.h>

struct pt_regs;

void do_mem_abort(unsigned long far, unsigned long esr, pt_regs *regs);
void do_sp_pc_abort(unsigned long addr, unsigned long esr, pt_regs *regs);
void do_undefinstr(pt_regs *regs, unsigned long esr);
void do_sysinstr(unsigned long esr, pt_regs *regs);
void do_fpsimd_acc(unsigned long esr, pt_regs *regs);
void do_debug_exception(unsigned long addr, unsigned long esr, pt_regs *regs);
void do_serror(pt_regs *regs, unsigned long esr);
void bad_el0_sync(pt_regs *regs, int reason, unsigned long esr);
void do_el0_svc(pt_regs *regs);
void do_notify_resume(pt_regs *regs, unsigned long thread_flags);
[[noreturn]] void __panic_unhandled(pt_regs *regs, const char *vector, unsigned long esr);
[[noreturn]] void panic_bad_stack(pt_regs *regs, unsigned long esr, unsigned long far);
void arm64_enter_nmi(pt_regs *regs);
void arm64_exit_nmi(pt_regs *regs);
void do_interrupt_handler(pt_regs *regs, void (*handler)(pt_regs *));
int set_handle_irq(void (*handle_irq)(pt_regs *));
int set_handle_fiq(void (*handle_fiq)(pt_regs *));
void __show_regs(pt_regs *regs);
void die(const char *str, pt_regs *regs, unsigned long err);
extern "C" void call_on_irq_stack(pt_regs *regs, void (*fn)(pt_regs *));
