// What process creation, exit and the address-space lifecycle share.
#pragma once

#include <kovra/list.h>
#include <kovra/rculist.h>
#include <kovra/sched_task.h>

struct mm_struct;

// Address spaces at fork and exit.
void mm_cache_init();
int copy_mm(u64 clone_flags, task_struct *tsk);
void exit_mm();

// Architecture half of a task.
int arch_dup_task_struct(task_struct *dst, task_struct *src);
int copy_thread(task_struct *p, u64 clone_flags, unsigned long stack, unsigned long tls,
                int (*fn)(void *), void *arg);
