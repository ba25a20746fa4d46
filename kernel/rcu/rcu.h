// Grace-period sequence numbers shared by every RCU flavour: the low two
// bits are the phase (0 idle, 1 in progress), the rest counts grace periods.
// All comparisons are wrap-aware: the counter starts close to its wrap so
// that mistakes show up soon after boot.
#pragma once

#include <kovra/atomic.h>
#include <kovra/bug.h>
#include <kovra/compiler.h>
#include <kovra/cpumask.h>

#define RCU_SEQ_CTR_SHIFT 2
#define RCU_SEQ_STATE_MASK ((1UL << RCU_SEQ_CTR_SHIFT) - 1)

// A quarter of the counter space: a CPU that falls this far behind can no
// longer trust plain comparisons with its leaf.
#define RCU_SEQ_QUARTER (~0UL >> 2)

static inline bool rcu_seq_after_eq(unsigned long a, unsigned long b)
{
    return static_cast<long>(a - b) >= 0;
}

static inline bool rcu_seq_before(unsigned long a, unsigned long b)
{
    return static_cast<long>(a - b) < 0;
}

static inline bool rcu_seq_after(unsigned long a, unsigned long b)
{
    return static_cast<long>(a - b) > 0;
}

static inline unsigned long rcu_seq_ctr(unsigned long s)
{
    return s >> RCU_SEQ_CTR_SHIFT;
}

static inline int rcu_seq_state(unsigned long s)
{
    return static_cast<int>(s & RCU_SEQ_STATE_MASK);
}

static inline void rcu_seq_start(unsigned long *sp)
{
    smp_mb();
    WRITE_ONCE(*sp, *sp + 1);
    smp_mb();
    WARN_ON_ONCE(rcu_seq_state(*sp) != 1);
}

static inline unsigned long rcu_seq_endval(const unsigned long *sp)
{
    return (READ_ONCE(*sp) | RCU_SEQ_STATE_MASK) + 1;
}

static inline void rcu_seq_end(unsigned long *sp)
{
    smp_mb();
    WRITE_ONCE(*sp, rcu_seq_endval(sp));
}

static inline unsigned long rcu_seq_current(const unsigned long *sp)
{
    return READ_ONCE(*sp) & ~RCU_SEQ_STATE_MASK;
}

// The value at which a full grace period that starts after now has ended.
static inline unsigned long rcu_seq_snap(const unsigned long *sp)
{
    smp_mb();
    return (READ_ONCE(*sp) + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK;
}

static inline bool rcu_seq_done(const unsigned long *sp, unsigned long s)
{
    return rcu_seq_after_eq(READ_ONCE(*sp), s);
}

// For long-lived cookies: only a counter just short of the cookie (1..7
// behind) is not done, so a cookie older than half the counter space still
// reads as done instead of blocking for another half wrap.
static inline bool rcu_seq_done_exact(const unsigned long *sp, unsigned long s)
{
    const unsigned long behind = s - READ_ONCE(*sp);
    return behind == 0 || behind > 2 * RCU_SEQ_STATE_MASK + 1;
}

// Has a grace period completed since `old` was taken from a counter now at `cur`?
static inline bool rcu_seq_completed_gp(unsigned long old, unsigned long cur)
{
    return rcu_seq_before(old, cur & ~RCU_SEQ_STATE_MASK);
}

// Has a grace period started since `old`?
static inline bool rcu_seq_new_gp(unsigned long old, unsigned long cur)
{
    return rcu_seq_before((old + RCU_SEQ_STATE_MASK) & ~RCU_SEQ_STATE_MASK, cur);
}

// The cookie value no snapshot can produce: already completed.
#define RCU_GET_STATE_COMPLETED 0x1UL

// Used by every flavour's scans and reports.
static inline bool cpu_is_online(int cpu)
{
    return cpumask_test_cpu(cpu, cpu_online_mask);
}
