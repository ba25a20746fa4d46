// The current task of the security tests: its credential and its
// used-privilege flag. Free of the C++ library, so the task headers can
// come first where they are needed.
#pragma once

#include <kovra/cred.h>

// The current task acts with c (the credential is not copied).
void set_current_cred(cred *c);
// A credential with the given ids (all four the same) and capability sets.
cred make_cred(kuid_t uid, kernel_cap_t permitted, kernel_cap_t effective,
               kernel_cap_t inheritable = 0, kernel_cap_t bset = CAP_VALID_MASK);

// A task record acting with c, for the rules that judge another task.
task_struct *task_with_cred(const cred *c);
void free_task_with_cred(task_struct *t);
// The current task's used-privilege flag.
bool used_privilege();
void forget_used_privilege();
