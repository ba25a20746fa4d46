// The raw spinlock: a queued spinlock. One waiter spins on the lock word
// through the pending bit; every further waiter queues a per-CPU node and
// spins on that node alone, so contention does not bounce one cache line
// between all waiting CPUs.

#include "lock_events.h"

#include <kovra/percpu.h>
#include <kovra/preempt.h>
#include <kovra/softirq.h>
#include <kovra/spinlock.h>

#include <asm/irqflags.h>

namespace {

// Task, bottom half, hard interrupt, non-maskable interrupt.
constexpr unsigned int MAX_NODES = 4;

struct qnode {
    qnode *next;
    int locked;
    // Node 0 only: this CPU's nodes in use.
    int count;
};

// One CPU's nodes fill one cache line.
struct alignas(64) qnode_set {
    qnode nodes[MAX_NODES];
};

// Indexed by CPU number: each CPU touches only its own entry, the way the
// per-CPU area would lay them out.
qnode_set qnodes[NR_CPUS];

#ifdef KOVRA_HOST
extern "C" int sched_yield();

// Host threads stand in for CPUs but can be descheduled while holding the
// lock or a queue slot; giving the host CPU away keeps a loaded test machine
// from turning every hand-over into a full time slice.
inline void spin_hint()
{
    __builtin_ia32_pause();
    sched_yield();
}

template <typename T>
inline void wait_for_change(T *p, T)
{
    spin_hint();
}
#else
inline void spin_hint()
{
    __asm__ volatile("yield" ::: "memory");
}

// Sleep until the word may have changed: arm the exclusive monitor on it and
// wait for an event; a store by another CPU clears the monitor and wakes us.
inline void wait_for_change(u32 *p, u32 old)
{
    u32 tmp;
    __asm__ volatile("sevl\n"
                     "wfe\n"
                     "ldxr %w0, %1\n"
                     "eor %w0, %w0, %w2\n"
                     "cbnz %w0, 1f\n"
                     "wfe\n"
                     "1:"
                     : "=&r"(tmp)
                     : "Q"(*p), "r"(old)
                     : "memory");
}

inline void wait_for_change(int *p, int old)
{
    wait_for_change(reinterpret_cast<u32 *>(p), static_cast<u32>(old));
}

inline void wait_for_change(u8 *p, u8 old)
{
    u32 tmp;
    __asm__ volatile("sevl\n"
                     "wfe\n"
                     "ldxrb %w0, %1\n"
                     "eor %w0, %w0, %w2\n"
                     "cbnz %w0, 1f\n"
                     "wfe\n"
                     "1:"
                     : "=&r"(tmp)
                     : "Q"(*p), "r"(static_cast<u32>(old))
                     : "memory");
}

inline void wait_for_change(qnode **p, qnode *old)
{
    unsigned long tmp;
    __asm__ volatile("sevl\n"
                     "wfe\n"
                     "ldxr %0, %1\n"
                     "eor %0, %0, %2\n"
                     "cbnz %0, 1f\n"
                     "wfe\n"
                     "1:"
                     : "=&r"(tmp)
                     : "Q"(*p), "r"(old)
                     : "memory");
}
#endif

// Load with the given ordering until cond holds; returns the value seen.
template <int Order, typename T, typename Cond>
inline T cond_load(T *p, Cond cond)
{
    for (;;) {
        const T v = __atomic_load_n(p, Order);
        if (cond(v))
            return v;
        wait_for_change(p, v);
    }
}

inline u32 encode_tail(unsigned int cpu, unsigned int idx)
{
    return ((cpu + 1) << _Q_TAIL_CPU_OFFSET) | (idx << _Q_TAIL_IDX_OFFSET);
}

inline qnode *decode_tail(u32 tail)
{
    const unsigned int cpu = (tail >> _Q_TAIL_CPU_OFFSET) - 1;
    const unsigned int idx = (tail >> _Q_TAIL_IDX_OFFSET) & 3;
    return &qnodes[cpu].nodes[idx];
}

inline bool queued_spin_trylock(raw_spinlock_t *lock)
{
    u32 val = __atomic_load_n(&lock->val, __ATOMIC_RELAXED);
    if (val)
        return false;
    return __atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

inline void queued_spin_lock(raw_spinlock_t *lock)
{
    u32 val = 0;
    if (likely(__atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
                                           __ATOMIC_RELAXED)))
        return;
    queued_spin_lock_slowpath(lock, val);
}

inline void queued_spin_unlock(raw_spinlock_t *lock)
{
    __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

} // namespace

void queued_spin_lock_slowpath(raw_spinlock_t *lock, u32 val)
{
    // The pending waiter is just turning into the owner: give it one wait.
    if (val == _Q_PENDING_VAL) {
        wait_for_change(&lock->val, val);
        val = __atomic_load_n(&lock->val, __ATOMIC_RELAXED);
    }

    if (!(val & ~_Q_LOCKED_MASK)) {
        // Neither pending nor queued: become the pending waiter.
        val = __atomic_fetch_or(&lock->val, _Q_PENDING_VAL, __ATOMIC_ACQUIRE);
        if (!(val & ~_Q_LOCKED_MASK)) {
            if (val & _Q_LOCKED_VAL)
                cond_load<__ATOMIC_ACQUIRE>(&lock->locked, [](u8 v) { return v == 0; });
            // Take the lock and drop pending in one store.
            __atomic_store_n(&lock->locked_pending, static_cast<u16>(_Q_LOCKED_VAL), __ATOMIC_RELAXED);
            return;
        }
        // Someone else is pending or queued; undo our bit if it was ours.
        if (!(val & _Q_PENDING_VAL))
            __atomic_store_n(&lock->pending, 0, __ATOMIC_RELAXED);
    }

    const unsigned int cpu = raw_smp_processor_id();
    qnode *node = &qnodes[cpu].nodes[0];
    const unsigned int idx = static_cast<unsigned int>(node->count++);
    const u32 tail = encode_tail(cpu, idx);
    trace_contention_begin(lock, LCB_F_SPIN);

    if (unlikely(idx >= MAX_NODES)) {
        // Nested deeper than we have nodes for: spin on the word unqueued,
        // unfair but correct.
        while (!queued_spin_trylock(lock))
            spin_hint();
        goto release;
    }

    node = &qnodes[cpu].nodes[idx];
    // An interrupt taking the next node must see this one counted first.
    barrier();
    node->locked = 0;
    node->next = nullptr;

    if (queued_spin_trylock(lock))
        goto release;

    {
        // The node's initialisation must be visible before the tail names it.
        smp_wmb();
        const u32 old = static_cast<u32>(__atomic_exchange_n(&lock->tail, static_cast<u16>(tail >> 16),
                                                             __ATOMIC_RELAXED))
                        << 16;
        qnode *next = nullptr;

        if (old & _Q_TAIL_MASK) {
            qnode *prev = decode_tail(old);
            __atomic_store_n(&prev->next, node, __ATOMIC_RELAXED);
            cond_load<__ATOMIC_ACQUIRE>(&node->locked, [](int v) { return v != 0; });
            next = __atomic_load_n(&node->next, __ATOMIC_RELAXED);
        }

        // Head of the queue: wait for the owner and the pending waiter.
        val = cond_load<__ATOMIC_ACQUIRE>(&lock->val, [](u32 v) { return !(v & _Q_LOCKED_PENDING_MASK); });

        // Last in the queue: take the lock and empty the queue at once.
        if ((val & _Q_TAIL_MASK) == tail &&
            __atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            goto release;

        // Others queued behind: take the lock, leave the tail, and pass the
        // head on.
        __atomic_store_n(&lock->locked, static_cast<u8>(_Q_LOCKED_VAL), __ATOMIC_RELAXED);
        if (!next)
            next = cond_load<__ATOMIC_RELAXED>(&node->next, [](qnode *v) { return v != nullptr; });
        __atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
    }

release:
    trace_contention_end(lock, 0);
    qnodes[cpu].nodes[0].count--;
}

void _raw_spin_lock(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    preempt_disable();
    queued_spin_lock(lock);
}

void _raw_spin_lock_irq(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    local_irq_disable();
    preempt_disable();
    queued_spin_lock(lock);
}

unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    const unsigned long flags = arch_local_irq_save();
    preempt_disable();
    queued_spin_lock(lock);
    return flags;
}

// A bottom-half-disabled section stays preemptible here, but a raw spinlock
// holder must not be preempted: the bottom-half forms hold preemption off
// for the critical section as well.
void _raw_spin_lock_bh(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    local_bh_disable();
    preempt_disable();
    queued_spin_lock(lock);
}

int _raw_spin_trylock(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    preempt_disable();
    if (queued_spin_trylock(lock))
        return 1;
    preempt_enable();
    return 0;
}

int _raw_spin_trylock_bh(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    local_bh_disable();
    preempt_disable();
    if (queued_spin_trylock(lock))
        return 1;
    preempt_enable();
    local_bh_enable();
    return 0;
}

void _raw_spin_unlock(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    queued_spin_unlock(lock);
    preempt_enable();
}

void _raw_spin_unlock_irq(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    queued_spin_unlock(lock);
    local_irq_enable();
    preempt_enable();
}

void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags) KOVRA_NO_TSA
{
    queued_spin_unlock(lock);
    local_irq_restore(flags);
    preempt_enable();
}

void _raw_spin_unlock_bh(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    queued_spin_unlock(lock);
    preempt_enable();
    local_bh_enable();
}

// The names the rest of the kernel calls.
void raw_spin_lock_init(raw_spinlock_t *lock)
{
    __atomic_store_n(&lock->val, 0U, __ATOMIC_RELAXED);
}

void raw_spin_lock(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    _raw_spin_lock(lock);
}

bool raw_spin_trylock(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    return _raw_spin_trylock(lock);
}

void raw_spin_unlock(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    _raw_spin_unlock(lock);
}

unsigned long raw_spin_lock_irqsave(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    return _raw_spin_lock_irqsave(lock);
}

void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags) KOVRA_NO_TSA
{
    _raw_spin_unlock_irqrestore(lock, flags);
}
