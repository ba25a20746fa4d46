// Context tracking: which context each CPU is in, and the RCU watching
// counter. Idle and user mode on a tracked CPU are extended quiescent
// states: RCU on other CPUs sees them, and every pass through one, in the
// counter, without interrupting the CPU.

#include <kovra/bug.h>
#include <kovra/context_tracking.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/smp.h>
#include <kovra/tracepoint.h>

#include <asm/irqflags.h>

DEFINE_PER_CPU(struct context_tracking, context_tracking) = {
    .active = false,
    .recursion = 0,
    .state = {CT_RCU_WATCHING},
    .nesting = 1,
    .nmi_nesting = CT_NESTING_IRQ_NONIDLE,
};
DEFINE_STATIC_KEY_FALSE(context_tracking_key);
// Emitted on tracked CPUs at each switch into and out of user mode; the
// argument is always 0.
DEFINE_TRACEPOINT(user_enter);
DEFINE_TRACEPOINT(user_exit);

// The preemptible flavour's deferred report: a reader that left its section
// with interrupts off reports before the CPU stops being watched.
bool rcu_preempt_need_deferred_qs(task_struct *t);
void rcu_preempt_deferred_qs(task_struct *t);
// A wake-up RCU deferred on this CPU, done before user mode is entered.
void rcu_irq_work_resched();

namespace {

struct context_tracking *ct_this()
{
    return this_cpu_ptr(&context_tracking);
}

// Fully ordered: RCU on another CPU that samples the word orders its own
// accesses against everything this CPU did before and does after.
int ct_state_inc(int incby)
{
    return atomic_add_return(incby, &ct_this()->state);
}

// Leaving process level for an extended quiescent state (idle or user).
void ct_kernel_exit(int offset)
{
    struct context_tracking *ct = ct_this();
    WARN_ON_ONCE(ct->nmi_nesting != CT_NESTING_IRQ_NONIDLE);
    WRITE_ONCE(ct->nmi_nesting, 0L);
    if (ct->nesting != 1) {
        // A nested entry from process level: RCU keeps watching.
        WRITE_ONCE(ct->nesting, ct->nesting - 1);
        return;
    }
    task_struct *t = current;
    if (rcu_preempt_need_deferred_qs(t))
        rcu_preempt_deferred_qs(t);
    WRITE_ONCE(ct->nesting, 0L);
    // Tasks-trace readers on a CPU RCU does not watch order themselves
    // with full barriers: ask before the counter moves.
    WRITE_ONCE(t->trc_reader_special.b.need_mb, static_cast<u8>(true));
    ct_state_inc(offset);
    WRITE_ONCE(t->rcu_tasks_idle_cpu, static_cast<int>(raw_smp_processor_id()));
}

// Back to process level from an extended quiescent state.
void ct_kernel_enter(int offset)
{
    struct context_tracking *ct = ct_this();
    if (ct->nesting) {
        WRITE_ONCE(ct->nesting, ct->nesting + 1);
        return;
    }
    task_struct *t = current;
    WRITE_ONCE(t->rcu_tasks_idle_cpu, -1);
    ct_state_inc(offset);
    WRITE_ONCE(t->trc_reader_special.b.need_mb, static_cast<u8>(false));
    WRITE_ONCE(ct->nesting, 1L);
    WARN_ON_ONCE(ct->nmi_nesting);
    WRITE_ONCE(ct->nmi_nesting, CT_NESTING_IRQ_NONIDLE);
}

bool context_tracking_recursion_enter()
{
    struct context_tracking *ct = ct_this();
    const int recursion = ++ct->recursion;
    if (recursion == 1)
        return true;
    WARN_ONCE(recursion < 1, "Invalid context tracking recursion value %d\n", recursion);
    ct->recursion--;
    return false;
}

void context_tracking_recursion_exit()
{
    ct_this()->recursion--;
}

// Interrupt context: any hard-interrupt or NMI nesting, or a task that holds
// bottom halves off.
bool ct_in_interrupt()
{
    return (preempt_count() & (HARDIRQ_MASK | NMI_MASK)) || current->softirq_disable_cnt;
}

bool ct_first_track_done;

} // namespace

void ct_idle_enter()
{
    WARN_ON_ONCE(!irqs_disabled());
    ct_kernel_exit(CT_RCU_WATCHING + CT_STATE_IDLE);
}

void ct_idle_exit()
{
    unsigned long flags;
    local_irq_save(flags);
    ct_kernel_enter(CT_RCU_WATCHING - CT_STATE_IDLE);
    local_irq_restore(flags);
}

void __ct_user_enter(enum ctx_state state)
{
    struct context_tracking *ct = ct_this();
    WARN_ON_ONCE(!current->mm);
    if (!context_tracking_recursion_enter())
        return;
    if ((atomic_read(&ct->state) & CT_STATE_MASK) != state) {
        if (ct->active) {
            if (state == CT_STATE_USER)
                trace_point(&__tracepoint_user_enter, 0);
            // The return path may be past its last look at need-resched.
            rcu_irq_work_resched();
            // Everything RCU would hold against a task in user mode ends
            // here; the tick is no longer needed to see it.
            ct_kernel_exit(CT_RCU_WATCHING + state);
        } else {
            // Keep the context right for whichever CPU runs the task next;
            // nothing on this CPU reads it in order.
            atomic_add(state, &ct->state);
        }
    }
    context_tracking_recursion_exit();
}

void __ct_user_exit(enum ctx_state state)
{
    struct context_tracking *ct = ct_this();
    if (!context_tracking_recursion_enter())
        return;
    if ((atomic_read(&ct->state) & CT_STATE_MASK) == state) {
        if (ct->active) {
            ct_kernel_enter(CT_RCU_WATCHING - state);
            if (state == CT_STATE_USER)
                trace_point(&__tracepoint_user_exit, 0);
        } else {
            atomic_sub(state, &ct->state);
        }
    }
    context_tracking_recursion_exit();
}

void ct_user_enter(enum ctx_state state)
{
    if (ct_in_interrupt())
        return;
    unsigned long flags;
    local_irq_save(flags);
    __ct_user_enter(state);
    local_irq_restore(flags);
}

void ct_user_exit(enum ctx_state state)
{
    if (ct_in_interrupt())
        return;
    unsigned long flags;
    local_irq_save(flags);
    __ct_user_exit(state);
    local_irq_restore(flags);
}

void user_enter_callable()
{
    if (static_key_enabled(&context_tracking_key))
        ct_user_enter(CT_STATE_USER);
}

void user_exit_callable()
{
    if (static_key_enabled(&context_tracking_key))
        ct_user_exit(CT_STATE_USER);
}

// Interrupts and NMIs nest by 2 while RCU already watched, by 1 for the
// outermost one that found the CPU quiescent: the value 1 tells the exit
// path to go back to the quiescent state.
void ct_nmi_enter()
{
    struct context_tracking *ct = ct_this();
    WARN_ON_ONCE(ct->nmi_nesting < 0);
    long incby = 2;
    if (!(atomic_read(&ct->state) & CT_RCU_WATCHING)) {
        task_struct *t = current;
        if (!in_nmi())
            WRITE_ONCE(t->rcu_tasks_idle_cpu, -1);
        ct_state_inc(CT_RCU_WATCHING);
        WRITE_ONCE(t->trc_reader_special.b.need_mb, static_cast<u8>(false));
        incby = 1;
    }
    WRITE_ONCE(ct->nmi_nesting, ct->nmi_nesting + incby);
}

void ct_nmi_exit()
{
    struct context_tracking *ct = ct_this();
    WARN_ON_ONCE(ct->nmi_nesting <= 0);
    WARN_ON_ONCE(!(atomic_read(&ct->state) & CT_RCU_WATCHING));
    if (ct->nmi_nesting != 1) {
        WRITE_ONCE(ct->nmi_nesting, ct->nmi_nesting - 2);
        return;
    }
    WRITE_ONCE(ct->nmi_nesting, 0L);
    task_struct *t = current;
    WRITE_ONCE(t->trc_reader_special.b.need_mb, static_cast<u8>(true));
    ct_state_inc(CT_RCU_WATCHING);
    if (!in_nmi())
        WRITE_ONCE(t->rcu_tasks_idle_cpu, static_cast<int>(raw_smp_processor_id()));
}

void ct_irq_enter()
{
    ct_nmi_enter();
}

void ct_irq_exit()
{
    ct_nmi_exit();
}

void ct_irq_enter_irqson()
{
    unsigned long flags;
    local_irq_save(flags);
    ct_irq_enter();
    local_irq_restore(flags);
}

void ct_irq_exit_irqson()
{
    unsigned long flags;
    local_irq_save(flags);
    ct_irq_exit();
    local_irq_restore(flags);
}

void ct_cpu_track_user(int cpu)
{
    struct context_tracking *ct = per_cpu_ptr(&context_tracking, cpu);
    if (!ct->active) {
        ct->active = true;
        static_branch_inc(&context_tracking_key);
    }
    if (ct_first_track_done)
        return;
    // Tasks created before tracking started would carry no context.
    WARN_ON_ONCE(list_next_entry_task(&init_task) != &init_task);
    ct_first_track_done = true;
}
