// The overcommit policy: whether a new commitment of virtual memory is
// allowed, and the committed-pages counter it is judged by.
#pragma once

#include <kovra/percpu_counter.h>
#include <kovra/types.h>

struct mm_struct;

#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2

// The "vm.overcommit_*" and reserve settings.
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;

extern percpu_counter vm_committed_as;
extern s32 vm_committed_as_batch;

static inline void vm_acct_memory(long pages)
{
    percpu_counter_add_batch(&vm_committed_as, pages, vm_committed_as_batch);
}

static inline void vm_unacct_memory(long pages)
{
    vm_acct_memory(-pages);
}

// 0 when the pages may be committed (and are now counted), else -ENOMEM.
int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin);
unsigned long vm_commit_limit();
unsigned long vm_memory_committed();
void mm_compute_batch(int overcommit_policy);

// The settings' write sides: 0, or -EINVAL for a value out of bounds.
int overcommit_policy_write(int policy);
int overcommit_ratio_write(int ratio);
int overcommit_kbytes_write(unsigned long kbytes);
