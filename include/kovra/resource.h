// Resource limits and usage accounting of a process.
#pragma once

#include <abi/resource.h>
#include <kovra/sched_task.h>

int do_prlimit(task_struct *tsk, unsigned int resource, const rlimit *nw, rlimit *old);
void getrusage(task_struct *p, int who, rusage *r);
long do_sys_times(tms *tms);
int do_sysinfo(sysinfo *info);
// Multiplies the memory figures out to bytes when none of them overflows.
void sysinfo_scale(sysinfo *info);

