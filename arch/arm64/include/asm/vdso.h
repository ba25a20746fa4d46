// The vDSO as processes see it.
#pragma once

struct bprm;
struct mm_struct;

// Maps "[vvar]" and "[vdso]" into the current process at exec.
int arch_setup_additional_pages(bprm *bprm, int uses_interp);
// The signal-return trampoline of the address space, or 0 without a vDSO.
unsigned long vdso_sigreturn_address(const mm_struct *mm);
