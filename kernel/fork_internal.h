// What process creation, exit and the address-space lifecycle share.
#pragma once

#include <kovra/list.h>
#include <kovra/sched_task.h>

struct mm_struct;

// RCU-readable list links (the thread and process lists).
static inline void list_add_tail_rcu(list_head *n, list_head *head)
{
    list_head *prev = head->prev;
    n->next = head;
    n->prev = prev;
    __atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
    head->prev = n;
}

static inline void list_del_rcu(list_head *entry)
{
    entry->next->prev = entry->prev;
    WRITE_ONCE(entry->prev->next, entry->next);
    entry->prev = nullptr;
}

// Address spaces at fork and exit.
void mm_cache_init();
int copy_mm(u64 clone_flags, task_struct *tsk);
void exit_mm();

// Architecture half of a task.
int arch_dup_task_struct(task_struct *dst, task_struct *src);
int copy_thread(task_struct *p, u64 clone_flags, unsigned long stack, unsigned long tls,
                int (*fn)(void *), void *arg);
