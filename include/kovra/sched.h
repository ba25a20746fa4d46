// Tasks: the part of the task descriptor the start-up path needs so far.
#pragma once

#include <kovra/panic.h>
#include <kovra/preempt.h>
#include <kovra/types.h>

#define STACK_END_MAGIC 0x57AC6E9D

// Thread flags tested on the way back to user mode and around system calls.
#define TIF_SIGPENDING 0
#define TIF_NEED_RESCHED 1
#define TIF_NOTIFY_RESUME 2
#define TIF_FOREIGN_FPSTATE 3
#define TIF_UPROBE 4
#define TIF_MTE_ASYNC_FAULT 5
#define TIF_NOTIFY_SIGNAL 6
#define TIF_NEED_RESCHED_LAZY 7
#define TIF_SYSCALL_TRACE 8
#define TIF_SYSCALL_AUDIT 9
#define TIF_SYSCALL_TRACEPOINT 10
#define TIF_SECCOMP 11
#define TIF_SYSCALL_EMU 12
#define TIF_RESTORE_SIGMASK 20
#define TIF_SINGLESTEP 21
#define TIF_32BIT 22
#define TIF_SVE 23
#define TIF_SSBD 25
#define TIF_TAGGED_ADDR 26
#define TIF_WORK_MASK 0xffUL
#define TIF_SYSCALL_WORK 0x1f00UL
#define TASK_COMM_LEN 16
#define THREAD_SIZE 16384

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
    u32 kstack_random;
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
