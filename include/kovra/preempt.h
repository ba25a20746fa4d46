// The preemption count: preemption, softirq, hard-IRQ and NMI nesting in one
// word of thread_info, with the inverted reschedule request beside it.
#pragma once

#include <kovra/compiler.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>

#define PREEMPT_OFFSET 0x1UL
#define SOFTIRQ_OFFSET 0x100UL
#define HARDIRQ_OFFSET 0x10000UL
#define NMI_OFFSET 0x100000UL
#define PREEMPT_MASK 0xffUL
#define SOFTIRQ_MASK 0xff00UL
#define HARDIRQ_MASK 0xf0000UL
#define NMI_MASK 0xf00000UL

// The high half of the pair: 1 = no reschedule pending.
#define PREEMPT_NEED_RESCHED_SHIFT 32
#define PREEMPT_ENABLED (1ULL << PREEMPT_NEED_RESCHED_SHIFT)
// A task switched in for the first time holds the count its parent's
// __schedule took, plus the run-queue lock's.
#define FORK_PREEMPT_COUNT (2ULL | PREEMPT_ENABLED)
// Thread flag bits the preemption points test.
#define PREEMPT_TIF_NEED_RESCHED (1UL << 1)
#define PREEMPT_TIF_NEED_RESCHED_LAZY (1UL << 7)

static __always_inline u64 *preempt_count_ptr()
{
    return &current_thread_info()->preempt_count;
}

static __always_inline int preempt_count()
{
    return static_cast<int>(static_cast<u32>(READ_ONCE(*preempt_count_ptr())));
}

static __always_inline void preempt_count_set(u32 count)
{
    u64 *w = preempt_count_ptr();
    WRITE_ONCE(*w, (READ_ONCE(*w) & ~0xffffffffULL) | count);
}

// The count is only ever changed by its own task (interrupts nest and
// unwind), so a plain read-modify-write of the pair is enough.
static __always_inline void preempt_count_add(int val)
{
    u64 *w = preempt_count_ptr();
    WRITE_ONCE(*w, READ_ONCE(*w) + static_cast<u64>(static_cast<s64>(val)));
}

static __always_inline void preempt_count_sub(int val)
{
    preempt_count_add(-val);
}

static __always_inline void set_preempt_need_resched()
{
    u64 *w = preempt_count_ptr();
    WRITE_ONCE(*w, READ_ONCE(*w) & 0xffffffffULL);
}

static __always_inline void clear_preempt_need_resched()
{
    u64 *w = preempt_count_ptr();
    WRITE_ONCE(*w, READ_ONCE(*w) | PREEMPT_ENABLED);
}

static __always_inline bool test_preempt_need_resched()
{
    return !(READ_ONCE(*preempt_count_ptr()) >> PREEMPT_NEED_RESCHED_SHIFT);
}

// True when leaving a preempt-off section must reschedule: the pair fell to
// 0 (or an interrupt made it 0 meanwhile), or only a lazy request is pending
// and no lazy-disable section is open.
static __always_inline bool __preempt_count_dec_and_test()
{
    thread_info *ti = current_thread_info();
    const u64 pc = READ_ONCE(ti->preempt_count) - 1;
    WRITE_ONCE(ti->preempt_count, pc);
    if (pc == 0 || READ_ONCE(ti->preempt_count) == 0)
        return true;
    return pc == PREEMPT_ENABLED && READ_ONCE(ti->lazy_disable_count) == 0 &&
           (READ_ONCE(ti->flags) & PREEMPT_TIF_NEED_RESCHED_LAZY);
}

// The reschedule test of a preemption point at count 0.
static __always_inline bool should_resched(int preempt_offset)
{
    thread_info *ti = current_thread_info();
    const u64 pc = READ_ONCE(ti->preempt_count);
    if (pc == static_cast<u64>(preempt_offset))
        return true;
    return pc == (static_cast<u64>(preempt_offset) | PREEMPT_ENABLED) &&
           READ_ONCE(ti->lazy_disable_count) == 0 &&
           (READ_ONCE(ti->flags) & PREEMPT_TIF_NEED_RESCHED_LAZY);
}

#define in_nmi() (preempt_count() & NMI_MASK)
#define in_hardirq() (preempt_count() & HARDIRQ_MASK)
#define in_serving_softirq() (preempt_count() & SOFTIRQ_MASK)
#define in_task() (!(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK)))
#define preemptible() (preempt_count() == 0 && !irqs_disabled())

extern "C" void preempt_schedule();
extern "C" void preempt_schedule_notrace();

#define preempt_disable()                                                                        \
    do {                                                                                         \
        preempt_count_add(1);                                                                    \
        barrier();                                                                               \
    } while (0)

#define sched_preempt_enable_no_resched()                                                        \
    do {                                                                                         \
        barrier();                                                                               \
        preempt_count_sub(1);                                                                    \
    } while (0)
#define preempt_enable_no_resched() sched_preempt_enable_no_resched()

#define preempt_enable()                                                                         \
    do {                                                                                         \
        barrier();                                                                               \
        if (unlikely(__preempt_count_dec_and_test()))                                            \
            preempt_schedule();                                                                  \
    } while (0)

#define preempt_enable_notrace()                                                                 \
    do {                                                                                         \
        barrier();                                                                               \
        if (unlikely(__preempt_count_dec_and_test()))                                            \
            preempt_schedule_notrace();                                                          \
    } while (0)

#define preempt_check_resched()                                                                  \
    do {                                                                                         \
        if (should_resched(0))                                                                   \
            preempt_schedule();                                                                  \
    } while (0)

// Scoped preemption-off section.
class preempt_guard {
public:
    preempt_guard() { preempt_disable(); }
    ~preempt_guard() { preempt_enable(); }
    preempt_guard(const preempt_guard &) = delete;
    preempt_guard &operator=(const preempt_guard &) = delete;
};
