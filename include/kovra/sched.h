// Tasks: the part of the task descriptor the start-up path needs so far.
#pragma once

#include <kovra/types.h>

#define STACK_END_MAGIC 0x57AC6E9D
#define TASK_COMM_LEN 16

struct thread_info {
    unsigned long flags;
    u64 preempt_count;
    u32 cpu;
};

struct task_struct {
    // Must stay first: entry code finds the flags at the task pointer.
    thread_info thread_info;
    unsigned int __state;
    void *stack;
    char comm[TASK_COMM_LEN];
    unsigned long stack_canary;
};

extern task_struct init_task;
extern "C" char init_stack[];

void set_task_stack_end_magic(task_struct *tsk);

static inline task_struct *get_current()
{
    task_struct *t;
    __asm__("mrs %0, sp_el0" : "=r"(t));
    return t;
}
#define current get_current()
