// Raising a signal on the current task from the trap and fault handlers,
// which need nothing else of the signal code.
#pragma once

#include <kovra/types.h>

struct pt_regs;

extern int print_fatal_signals;

int force_sig(int sig);
int force_sig_fault(int sig, int code, unsigned long addr);
// SIGSEGV at addr: SEGV_ACCERR when a mapping covers it, SEGV_MAPERR otherwise.
void arm64_notify_segfault(unsigned long addr);
