// Read-copy update: readers run without locks; writers publish new versions
// with rcu_assign_pointer and free old ones after a grace period.
#pragma once

#include <kovra/atomic.h>
#include <kovra/compiler.h>
#include <kovra/types.h>

// Two-word record embedded in an object queued for freeing after a grace
// period.
struct rcu_callback {
    rcu_callback *next;
    void (*func)(rcu_callback *head);
};

void __rcu_read_lock();
void __rcu_read_unlock();
static inline void rcu_read_lock() { __rcu_read_lock(); }
static inline void rcu_read_unlock() { __rcu_read_unlock(); }
void call_rcu(rcu_callback *head, void (*func)(rcu_callback *head));
void synchronize_rcu();
void synchronize_rcu_expedited();
unsigned long rcu_exp_batches_completed();
void rcu_expedite_gp();
void rcu_unexpedite_gp();
bool rcu_gp_is_expedited();
void rcu_barrier();
bool rcu_read_lock_held();

#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference_raw(p) rcu_dereference(p)
#define rcu_dereference_check(p, c) rcu_dereference(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

// What the grace-period machinery needs from a reader when it leaves its
// outermost section; the four flags are tested together as one word.
union rcu_special_word {
    struct {
        u8 blocked;       // preempted inside a section, queued on a leaf
        u8 report_wanted; // report a quiescent state on leaving
        u8 exp_wanted;    // an expedited grace period waits
        u8 spare_flag;
    } b;
    u32 s;
};

// Boot phases of RCU: a single task, the scheduler starting, running.
#define RCU_SCHEDULER_INACTIVE 0
#define RCU_SCHEDULER_INIT 1
#define RCU_SCHEDULER_RUNNING 2
extern int rcu_scheduler_active;

struct task_struct;

// Start-up and the hooks of the scheduler, the tick and task exit.
void rcu_init();
void rcu_scheduler_starting();
void rcu_end_inkernel_boot();
void rcu_note_context_switch(bool preempt);
void rcu_sched_clock_irq(int user);
void rcu_softirq_qs();
bool rcu_needs_cpu();
bool rcu_is_watching();
void exit_rcu();
void rcu_copy_process(task_struct *p);
void rcu_force_quiescent_state();

// CPU hot-plug steps.
int rcutree_prepare_cpu(unsigned int cpu);
void rcu_cpu_starting(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcu_spawn_cpu_core_kthread(unsigned int cpu);

// Polled grace periods.
unsigned long get_state_synchronize_rcu();
unsigned long start_poll_synchronize_rcu();
bool poll_state_synchronize_rcu(unsigned long cookie);
void cond_synchronize_rcu(unsigned long cookie);
unsigned long get_completed_synchronize_rcu();

// Freeing after a grace period, batched per CPU. With a record, `ptr_or_offset`
// is the record's offset inside the object; without one it is the object,
// and the caller may sleep.
void kvfree_call_rcu(rcu_callback *head, void *ptr_or_offset);

template <typename T>
inline void __kvfree_rcu_record(T *ptr, rcu_callback *head)
{
    if (ptr)
        kvfree_call_rcu(head, reinterpret_cast<void *>(reinterpret_cast<char *>(head) -
                                                       reinterpret_cast<char *>(ptr)));
}

inline void kvfree_rcu_mightsleep(const void *ptr)
{
    if (ptr)
        kvfree_call_rcu(nullptr, const_cast<void *>(ptr));
}

#define kfree_rcu(ptr, rhf) __kvfree_rcu_record((ptr), (ptr) ? &(ptr)->rhf : nullptr)
#define __kvfree_rcu_pick(_1, _2, name, ...) name
#define __kvfree_rcu_1(ptr) kvfree_rcu_mightsleep(ptr)
#define kvfree_rcu(...) __kvfree_rcu_pick(__VA_ARGS__, kfree_rcu, __kvfree_rcu_1)(__VA_ARGS__)

class rcu_read_guard {
public:
    rcu_read_guard() { rcu_read_lock(); }
    ~rcu_read_guard() { rcu_read_unlock(); }
    rcu_read_guard(const rcu_read_guard &) = delete;
    rcu_read_guard &operator=(const rcu_read_guard &) = delete;
};
