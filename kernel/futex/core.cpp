// Futex keys, the hash table of wait queues, and queueing on it.

#include <kovra/futex.h>

#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/jhash.h>
#include <kovra/kernel.h>
#include <kovra/log2.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/slab.h>

namespace {

futex_bucket *futex_queues;
unsigned long futex_hashsize;
DEFINE_MUTEX(futex_init_lock);

// The table is made on first use: it is sized by the CPU count, known only
// once the CPUs have been counted.
futex_bucket *futex_table()
{
    futex_bucket *t = __atomic_load_n(&futex_queues, __ATOMIC_ACQUIRE);
    if (likely(t))
        return t;
    mutex_guard g(&futex_init_lock);
    if (futex_queues)
        return futex_queues;
    const unsigned long size = roundup_pow_of_two(256UL * max(nr_cpu_ids, 1u));
    t = static_cast<futex_bucket *>(kvzalloc(size * sizeof(futex_bucket), GFP_KERNEL));
    BUG_ON(!t);
    for (unsigned long i = 0; i < size; i++) {
        atomic_set(&t[i].waiters, 0);
        spin_lock_init(&t[i].lock);
        plist_head_init(&t[i].chain);
    }
    futex_hashsize = size;
    __atomic_store_n(&futex_queues, t, __ATOMIC_RELEASE);
    return t;
}

constexpr unsigned long USER_END = 1UL << 48;

} // namespace

futex_bucket *futex_hash(const futex_key *key)
{
    futex_bucket *t = futex_table();
    u32 words[4];
    __builtin_memcpy(words, key, sizeof(words));
    const u32 hash = jhash2(words, 4, key->offset);
    return &t[hash & (futex_hashsize - 1)];
}

// A private key is the address space and the address; no page is touched,
// so it is valid even for an unmapped word. A shared key is made for
// anonymous memory of this address space; the word must be readable.
int get_futex_key(u32 __user *uaddr, unsigned int flags, futex_key *key, int rw)
{
    unsigned long address = reinterpret_cast<unsigned long>(uaddr);
    key->offset = static_cast<u32>(address % 4096);
    if (unlikely(address % sizeof(u32)))
        return -EINVAL;
    address -= key->offset;
    if (unlikely(address + sizeof(u32) > USER_END || address + sizeof(u32) < address))
        return -EFAULT;
    key->word0 = reinterpret_cast<u64>(current->mm);
    key->word1 = address;
    if (!(flags & FLAGS_SHARED))
        return 0;
    u32 probe;
    if (get_user(probe, uaddr))
        return -EFAULT;
    key->offset += FUT_OFF_MMSHARED;
    return 0;
}

void futex_hb_waiters_inc(futex_bucket *hb)
{
    atomic_inc(&hb->waiters);
    smp_mb__after_atomic();
}

void futex_hb_waiters_dec(futex_bucket *hb)
{
    atomic_dec(&hb->waiters);
}

int futex_hb_waiters_pending(futex_bucket *hb)
{
    smp_mb();
    return atomic_read(&hb->waiters);
}

// Counting ourselves before taking the lock lets a waker that changed the
// word skip the lock when nobody is there, without missing us.
futex_bucket *futex_q_lock(futex_waiter *q) KOVRA_NO_TSA
{
    futex_bucket *hb = futex_hash(&q->key);
    futex_hb_waiters_inc(hb);
    q->lock_ptr = &hb->lock;
    spin_lock(&hb->lock);
    return hb;
}

void futex_q_unlock(futex_bucket *hb) KOVRA_NO_TSA
{
    spin_unlock(&hb->lock);
    futex_hb_waiters_dec(hb);
}

void __futex_queue(futex_waiter *q, futex_bucket *hb)
{
    // Real-time waiters keep their order; everyone else queues at 100.
    const int prio = min(current->base_prio, MAX_RT_PRIO);
    plist_node_init(&q->list, prio);
    plist_add(&q->list, &hb->chain);
    q->task = current;
}

void __futex_unqueue(futex_waiter *q)
{
    if (WARN_ON_ONCE(!q->lock_ptr) || WARN_ON_ONCE(plist_node_empty(&q->list)))
        return;
    futex_bucket *hb = container_of(q->lock_ptr, &futex_bucket::lock);
    plist_del(&q->list, &hb->chain);
    futex_hb_waiters_dec(hb);
}

// 1 if q was still queued and this removed it, 0 if a waker got there first.
int futex_unqueue(futex_waiter *q) KOVRA_NO_TSA
{
    for (;;) {
        spinlock_t *lock_ptr = __atomic_load_n(&q->lock_ptr, __ATOMIC_ACQUIRE);
        if (!lock_ptr)
            return 0;
        spin_lock(lock_ptr);
        // A requeue may have moved us to another bucket meanwhile.
        if (unlikely(lock_ptr != q->lock_ptr)) {
            spin_unlock(lock_ptr);
            continue;
        }
        __futex_unqueue(q);
        BUG_ON(q->pi_state);
        spin_unlock(lock_ptr);
        return 1;
    }
}

futex_waiter *futex_top_waiter(futex_bucket *hb, const futex_key *key)
{
    for (plist_entry &n : list_entries(&hb->chain.node_list, &plist_entry::node_list)) {
        futex_waiter *q = container_of(&n, &futex_waiter::list);
        if (futex_match(&q->key, key))
            return q;
    }
    return nullptr;
}

void futex_wake_mark(wake_q_head *wake_q, futex_waiter *q)
{
    task_struct *p = q->task;
    if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
        return;
    get_task_struct(p);
    __futex_unqueue(q);
    // Once lock_ptr is clear the sleeper may return and free q; nothing
    // here touches q after this store.
    __atomic_store_n(&q->lock_ptr, nullptr, __ATOMIC_RELEASE);
    wake_q_add_safe(wake_q, p);
}

void double_lock_hb(futex_bucket *hb1, futex_bucket *hb2) KOVRA_NO_TSA
{
    if (hb1 > hb2) {
        futex_bucket *t = hb1;
        hb1 = hb2;
        hb2 = t;
    }
    spin_lock(&hb1->lock);
    if (hb1 != hb2)
        spin_lock(&hb2->lock);
}

void double_unlock_hb(futex_bucket *hb1, futex_bucket *hb2) KOVRA_NO_TSA
{
    spin_unlock(&hb1->lock);
    if (hb1 != hb2)
        spin_unlock(&hb2->lock);
}

hrtimer_sleeper *futex_setup_timer(ktime_t *time, hrtimer_sleeper *timeout, unsigned int flags,
                                   u64 range_ns)
{
    if (!time)
        return nullptr;
    // Hard expiry: the ktimers thread that runs soft expiry is not started
    // yet.
    hrtimer_init_sleeper(timeout, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
                         HRTIMER_MODE_ABS_HARD);
    hrtimer_set_expires_range_ns(&timeout->timer, *time, range_ns);
    return timeout;
}
