// Softirqs and bottom-half control. Bottom-half disabling is a per-CPU
// sleeping lock plus a nesting count; raised vectors run in the task that
// ends the outermost section, in "ksoftirqd/%u", or for the timer vectors
// in "ktimers/%u". Nothing ever runs on the interrupt stack.
#include <kovra/bug.h>
#include <kovra/smp.h>
#include <kovra/slab.h>
#include <kovra/kthread.h>
#include <kovra/init.h>
#include <kovra/errno.h>
#include <kovra/err.h>
#include <kovra/jiffies.h>
#include <kovra/percpu-defs.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>
#include <kovra/sched.h>
#include <kovra/softirq.h>
#include <kovra/tick.h>

const char *const softirq_names[NR_SOFTIRQS] = {
    "HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

static softirq_action softirq_vec[NR_SOFTIRQS];

struct softirq_ctrl {
    spinlock_t lock;
    int cnt;
};

static DEFINE_PER_CPU(u32, softirq_pending_mask);
static DEFINE_PER_CPU(unsigned long, timer_softirq_pending);
static DEFINE_PER_CPU(task_struct *, ksoftirqd);
static DEFINE_PER_CPU(task_struct *, ktimers);
static DEFINE_PER_CPU(softirq_ctrl, softirq_ctrl_data) = {.lock = __SPIN_LOCK_UNLOCKED(softirq_ctrl_data.lock)};
static DEFINE_PER_CPU(unsigned int, softirq_counts[NR_SOFTIRQS]);

#define PF_MEMALLOC 0x00000800U
#define TIMER_SOFTIRQS ((1UL << TIMER_SOFTIRQ) | (1UL << HRTIMER_SOFTIRQ))
#define MAX_SOFTIRQ_RESTART 10

static inline unsigned int softirq_count()
{
    return static_cast<unsigned int>(current->softirq_disable_cnt) & SOFTIRQ_MASK;
}

static inline bool in_interrupt()
{
    return (preempt_count() & (HARDIRQ_MASK | NMI_MASK)) || softirq_count();
}

u32 local_softirq_pending()
{
    return this_cpu_read(softirq_pending_mask);
}

void softirq_set_threads(unsigned int cpu, task_struct *ksoftirqd_task, task_struct *ktimers_task)
{
    per_cpu(ksoftirqd, cpu) = ksoftirqd_task;
    per_cpu(ktimers, cpu) = ktimers_task;
}

static void wakeup_softirqd()
{
    task_struct *tsk = this_cpu_read(ksoftirqd);
    if (tsk)
        wake_up_process(tsk);
}

static void wake_timersd()
{
    task_struct *tsk = this_cpu_read(ktimers);
    if (tsk)
        wake_up_process(tsk);
}

void open_softirq(int nr, void (*action)(softirq_action *))
{
    softirq_vec[nr].action = action;
}

void __raise_softirq_irqoff(unsigned int nr)
{
    this_cpu_write(softirq_pending_mask, this_cpu_read(softirq_pending_mask) | (1U << nr));
}

bool local_bh_blocked()
{
    return this_cpu_read(softirq_ctrl_data.cnt) != 0;
}

void raise_softirq_irqoff(unsigned int nr)
{
    __raise_softirq_irqoff(nr);
    // A task inside a bottom-half section here runs it at its end.
    if (!in_interrupt() && !this_cpu_read(softirq_ctrl_data.cnt))
        wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
    unsigned long flags;
    local_irq_save(flags);
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
}

void raise_ktimers_thread(unsigned int nr)
{
    this_cpu_write(timer_softirq_pending, this_cpu_read(timer_softirq_pending) | (1UL << nr));
}

void raise_timer_softirq()
{
    unsigned long flags;
    local_irq_save(flags);
    raise_ktimers_thread(TIMER_SOFTIRQ);
    wake_timersd();
    local_irq_restore(flags);
}

void raise_hrtimer_softirq()
{
    // Called from hard-interrupt context: interrupt exit wakes the thread.
    raise_ktimers_thread(HRTIMER_SOFTIRQ);
}

void __local_bh_disable_ip(unsigned long ip, unsigned int cnt) KOVRA_NO_TSA
{
    WARN_ON_ONCE(in_hardirq());
    if (!current->softirq_disable_cnt) {
        if (preemptible()) {
            migrate_disable();
            spin_lock(&this_cpu_var(softirq_ctrl_data).lock);
            rcu_read_lock();
        } else {
            WARN_ON_ONCE(this_cpu_read(softirq_ctrl_data.cnt));
        }
    }
    const int newcnt = this_cpu_read(softirq_ctrl_data.cnt) + static_cast<int>(cnt);
    this_cpu_write(softirq_ctrl_data.cnt, newcnt);
    current->softirq_disable_cnt = newcnt;
    (void)ip;
}

static void __local_bh_enable(unsigned int cnt, bool unlock) KOVRA_NO_TSA
{
    if (current->softirq_disable_cnt != this_cpu_read(softirq_ctrl_data.cnt))
        WARN(1, "DEBUG_LOCKS_WARN_ON(%s)", "current->softirq_disable_cnt != this_cpu_read(softirq_ctrl.cnt)");
    const int newcnt = this_cpu_read(softirq_ctrl_data.cnt) - static_cast<int>(cnt);
    this_cpu_write(softirq_ctrl_data.cnt, newcnt);
    current->softirq_disable_cnt = newcnt;
    if (!newcnt && unlock) {
        rcu_read_unlock();
        spin_unlock(&this_cpu_var(softirq_ctrl_data).lock);
        migrate_enable();
    }
}

static void handle_softirqs()
{
    const unsigned int old_flags = current->flags;
    const unsigned long end = jiffies + 1;
    int max_restart = MAX_SOFTIRQ_RESTART;

    current->flags &= ~PF_MEMALLOC;
    for (;;) {
        u32 pending = this_cpu_read(softirq_pending_mask);
        this_cpu_write(softirq_pending_mask, 0U);
        local_irq_enable();

        while (pending) {
            const unsigned int vec_nr = static_cast<unsigned int>(__builtin_ctz(pending));
            pending &= pending - 1;
            softirq_action *h = &softirq_vec[vec_nr];
            this_cpu_var(softirq_counts)[vec_nr]++;
            const int prev_count = preempt_count();
            if (h->action)
                h->action(h);
            if (unlikely(prev_count != preempt_count())) {
                pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
                       vec_nr, softirq_names[vec_nr], reinterpret_cast<void *>(h->action), prev_count,
                       preempt_count());
                preempt_count_set(static_cast<u32>(prev_count));
            }
        }

        local_irq_disable();
        if (!this_cpu_read(softirq_pending_mask))
            break;
        if (time_before(jiffies, end) && !need_resched() && --max_restart)
            continue;
        wakeup_softirqd();
        break;
    }
    current->flags = (current->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
}

extern "C" void __do_softirq()
{
    handle_softirqs();
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
    const bool preempt_on = preemptible();
    unsigned long flags;
    WARN_ON_ONCE(in_hardirq());
    local_irq_save(flags);

    if (this_cpu_read(softirq_ctrl_data.cnt) == static_cast<int>(cnt) && this_cpu_read(softirq_pending_mask)) {
        if (!preempt_on) {
            wakeup_softirqd();
        } else {
            // The outermost level becomes the serving level; the lock stays
            // held while the handlers run.
            __local_bh_enable(SOFTIRQ_OFFSET, false);
            handle_softirqs();
            cnt = SOFTIRQ_OFFSET;
        }
    }
    __local_bh_enable(cnt, preempt_on);
    local_irq_restore(flags);
    (void)ip;
}

void do_softirq_post_smp_call_flush(unsigned int was_pending)
{
    const u32 pending = local_softirq_pending();
    (void)WARN_ON_ONCE(was_pending != pending && (pending & ~was_pending) != (1U << SCHED_SOFTIRQ));
    if (pending && !this_cpu_read(softirq_ctrl_data.cnt))
        wakeup_softirqd();
}

// Thread bodies, run by the per-CPU thread service.

bool ksoftirqd_should_run(unsigned int cpu)
{
    return per_cpu(softirq_pending_mask, cpu) != 0;
}

void run_ksoftirqd(unsigned int)
{
    __local_bh_disable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_OFFSET);
    local_irq_disable();
    if (local_softirq_pending())
        handle_softirqs();
    __local_bh_enable(SOFTIRQ_OFFSET, true);
    WARN_ON_ONCE(in_interrupt());
    local_irq_enable();
}

bool ktimers_should_run(unsigned int cpu)
{
    return per_cpu(timer_softirq_pending, cpu) != 0;
}

void run_timersd(unsigned int)
{
    __local_bh_disable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_OFFSET);
    local_irq_disable();
    const unsigned long timer_si = this_cpu_read(timer_softirq_pending);
    this_cpu_write(timer_softirq_pending, 0UL);
    this_cpu_write(softirq_pending_mask, this_cpu_read(softirq_pending_mask) | static_cast<u32>(timer_si));
    handle_softirqs();
    __local_bh_enable(SOFTIRQ_OFFSET, true);
    local_irq_enable();
}

// Hard-interrupt bookkeeping.

void irq_enter_rcu()
{
    preempt_count_add(HARDIRQ_OFFSET);
    const unsigned int irq_count = (static_cast<unsigned int>(preempt_count()) & (HARDIRQ_MASK | NMI_MASK)) |
                                   softirq_count();
    if (is_idle_task(current) && irq_count == HARDIRQ_OFFSET)
        tick_irq_enter();
}

void irq_enter()
{
    // Context tracking joins here once it exists.
    irq_enter_rcu();
}

void irq_exit_rcu()
{
    preempt_count_sub(HARDIRQ_OFFSET);
    if (!in_interrupt() && local_softirq_pending() && !this_cpu_read(softirq_ctrl_data.cnt))
        wakeup_softirqd();
    if (this_cpu_read(timer_softirq_pending) && !(preempt_count() & (HARDIRQ_MASK | NMI_MASK)))
        wake_timersd();
    if ((is_idle_task(current) && !need_resched()) && !in_hardirq())
        tick_nohz_irq_exit();
}

void irq_exit()
{
    irq_exit_rcu();
}

void softirq_init()
{
    // The tasklet vectors are installed here together with the tasklet
    // queues.
}

int arch_dynirq_lower_bound(unsigned int from)
{
    return static_cast<int>(from);
}

int arch_probe_nr_irqs()
{
    return 0;
}

int arch_early_irq_init()
{
    return 0;
}

// ---- The per-CPU threads ----

namespace {

struct softirq_thread {
    bool (*should_run)(unsigned int cpu);
    void (*run)(unsigned int cpu);
    unsigned int cpu;
};

int softirq_thread_fn(void *data)
{
    const auto *t = static_cast<const softirq_thread *>(data);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            return 0;
        }
        if (!t->should_run(t->cpu)) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        t->run(t->cpu);
    }
}

task_struct *spawn_one(bool (*should_run)(unsigned int), void (*run)(unsigned int), unsigned int cpu,
                       const char *name)
{
    auto *t = static_cast<softirq_thread *>(kmalloc(sizeof(softirq_thread), GFP_KERNEL));
    if (!t)
        return nullptr;
    *t = {should_run, run, cpu};
    task_struct *tsk = kthread_create(softirq_thread_fn, t, "%s/%u", name, cpu);
    if (IS_ERR(tsk)) {
        kfree(t);
        return nullptr;
    }
    kthread_bind(tsk, cpu);
    return tsk;
}

} // namespace

// "ksoftirqd/N" runs pending soft interrupts, "ktimers/N" (lowest real-time
// priority) the timer wheel and soft hrtimers of its CPU.
int softirq_spawn_cpu_threads(unsigned int cpu)
{
    if (per_cpu(ksoftirqd, cpu))
        return 0;
    task_struct *sirq = spawn_one(ksoftirqd_should_run, run_ksoftirqd, cpu, "ksoftirqd");
    task_struct *timers = spawn_one(ktimers_should_run, run_timersd, cpu, "ktimers");
    if (!sirq || !timers)
        return -ENOMEM;
    sched_set_fifo_low(timers);
    softirq_set_threads(cpu, sirq, timers);
    wake_up_process(sirq);
    wake_up_process(timers);
    return 0;
}

extern "C" int spawn_ksoftirqd()
{
    return softirq_spawn_cpu_threads(smp_processor_id());
}
early_initcall(spawn_ksoftirqd);
