// Kernel threads: created by kthreadd on request, started by a wake-up,
// stopped through their control block.
#pragma once

#include <kovra/completion.h>
#include <kovra/cpumask.h>
#include <kovra/err.h>
#include <kovra/types.h>

struct task_struct;

enum kthread_bits { KT_IS_PER_CPU = 0, KT_SHOULD_STOP, KT_SHOULD_PARK };

struct kthread {
    unsigned long flags;
    unsigned int cpu;
    int result;
    int (*thread_fn)(void *);
    void *data;
    completion park_done;
    completion exit_done;
    void *blkcg_state;
    char *long_name;
};

extern task_struct *kthreadd_task;

int kthreadd(void *unused);
bool set_kthread_struct(task_struct *p);
void free_kthread_struct(task_struct *k);
int tsk_fork_get_node(task_struct *tsk);

[[gnu::format(printf, 4, 5)]] task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data,
                                                                  int node, const char namefmt[], ...);
#define kthread_create(threadfn, data, namefmt, arg...) \
    kthread_create_on_node(threadfn, data, -1, namefmt, ##arg)

// Creates the thread and wakes it at once.
#define kthread_run(threadfn, data, namefmt, ...)                                     \
    ({                                                                                \
        task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__);    \
        if (!IS_ERR(__k))                                                             \
            wake_up_process(__k);                                                     \
        __k;                                                                          \
    })

// A thread bound to `cpu`, its name formatted with the CPU number.
[[gnu::format(printf, 4, 0)]] task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data,
                                                                 unsigned int cpu, const char *namefmt);

void kthread_bind(task_struct *p, unsigned int cpu);
void kthread_bind_mask(task_struct *p, const cpumask *mask);
void kthread_set_per_cpu(task_struct *k, int cpu);
bool kthread_is_per_cpu(task_struct *k);
int kthread_stop(task_struct *k);
bool kthread_should_stop();
bool __kthread_should_park(task_struct *k);
bool kthread_should_park();
// Park: the thread sleeps in TASK_PARKED until unparked; 0, -EBUSY if it is
// already asked to park, -ENOSYS if it is exiting.
int kthread_park(task_struct *k);
void kthread_unpark(task_struct *k);
void kthread_parkme();
void *kthread_data(task_struct *k);
void get_kthread_comm(char *buf, size_t buf_size, task_struct *tsk);
[[noreturn]] void kthread_exit(long result);
[[noreturn]] void kthread_complete_and_exit(completion *comp, long code);
