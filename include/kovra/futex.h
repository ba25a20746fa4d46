// Futexes: sleeping on and waking at a 32-bit user word. The kernel keeps
// no object per word; sleepers queue in a hash table under a key naming it.
#pragma once

#include <abi/futex.h>
#include <kovra/atomic.h>
#include <kovra/hrtimer.h>
#include <kovra/plist.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>
#include <kovra/uaccess.h>

struct task_struct;
struct mm_struct;
struct wake_q_head;

// Internal flags.
#define FLAGS_SHARED 0x01
#define FLAGS_CLOCKRT 0x02
#define FLAGS_HAS_TIMEOUT 0x04

// Kind bits carried in the low bits of the key's offset.
#define FUT_OFF_INODE 1
#define FUT_OFF_MMSHARED 2

struct futex_key {
    u64 word0; // address space (private and shared anonymous keys)
    u64 word1; // page-aligned address
    u32 offset;
};

static inline bool futex_match(const futex_key *a, const futex_key *b)
{
    return a && b && a->word0 == b->word0 && a->word1 == b->word1 && a->offset == b->offset;
}

struct futex_bucket {
    atomic_t waiters;
    spinlock_t lock;
    plist_list chain;
} __attribute__((aligned(64)));

struct futex_waiter {
    plist_entry list;
    task_struct *task;
    spinlock_t *lock_ptr;
    futex_key key;
    void *pi_state;
    void *rt_waiter;
    u32 bitset;
};

// Keys, buckets and queueing.
int get_futex_key(u32 __user *uaddr, unsigned int flags, futex_key *key, int rw);
futex_bucket *futex_hash(const futex_key *key);
futex_bucket *futex_q_lock(futex_waiter *q) KOVRA_NO_TSA;
void futex_q_unlock(futex_bucket *hb) KOVRA_NO_TSA;
void __futex_queue(futex_waiter *q, futex_bucket *hb);
void __futex_unqueue(futex_waiter *q);
int futex_unqueue(futex_waiter *q);
futex_waiter *futex_top_waiter(futex_bucket *hb, const futex_key *key);
void futex_wake_mark(wake_q_head *wake_q, futex_waiter *q);
void futex_hb_waiters_inc(futex_bucket *hb);
void futex_hb_waiters_dec(futex_bucket *hb);
int futex_hb_waiters_pending(futex_bucket *hb);
void double_lock_hb(futex_bucket *hb1, futex_bucket *hb2) KOVRA_NO_TSA;
void double_unlock_hb(futex_bucket *hb1, futex_bucket *hb2) KOVRA_NO_TSA;
hrtimer_sleeper *futex_setup_timer(ktime_t *time, hrtimer_sleeper *timeout, unsigned int flags,
                                   u64 range_ns);

// The user word, read or changed while a bucket lock is held: no fault is
// resolved, a missing page is -EFAULT and the caller retries unlocked.
int futex_get_value_locked(u32 *dest, u32 __user *from);
int futex_cmpxchg_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval);
int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr);
int fault_in_user_writeable(u32 __user *uaddr);

// The operations.
int futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset);
int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset);
int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
                  int nr_wake2, int op);
int futex_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
                  int nr_requeue, u32 *cmpval, int requeue_pi);
long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2,
              u32 val3);

// Robust lists of a task that exits or executes a new program.
void futex_exit_release(task_struct *tsk);
void futex_exec_release(task_struct *tsk);
void exit_robust_list(task_struct *curr);
int handle_futex_death(u32 __user *uaddr, task_struct *curr, bool pi, bool pending_op);
