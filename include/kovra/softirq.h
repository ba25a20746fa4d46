// Softirqs: ten per-CPU deferred-work vectors, and bottom-half control. On
// this kernel a bottom-half-disabled section holds a per-CPU sleeping lock;
// raised vectors run at the end of the outermost section or in the
// per-CPU threads.
#pragma once

#include <kovra/types.h>

enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    IRQ_POLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS
};

// One level of bottom-half disabling; serving a softirq adds SOFTIRQ_OFFSET.
#define SOFTIRQ_DISABLE_OFFSET 0x200U

struct softirq_action {
    void (*action)(softirq_action *);
};

extern const char *const softirq_names[NR_SOFTIRQS];

void open_softirq(int nr, void (*action)(softirq_action *));
void __raise_softirq_irqoff(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
void raise_ktimers_thread(unsigned int nr);
void raise_timer_softirq();
void raise_hrtimer_softirq();

void __local_bh_disable_ip(unsigned long ip, unsigned int cnt);
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
bool local_bh_blocked();
void do_softirq_post_smp_call_flush(unsigned int was_pending);

static inline void local_bh_disable()
{
    __local_bh_disable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)),
                          SOFTIRQ_DISABLE_OFFSET);
}

static inline void local_bh_enable()
{
    __local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)),
                         SOFTIRQ_DISABLE_OFFSET);
}

// Scoped bottom-half-disabled section.
class bh_guard {
public:
    bh_guard() { local_bh_disable(); }
    ~bh_guard() { local_bh_enable(); }
    bh_guard(const bh_guard &) = delete;
    bh_guard &operator=(const bh_guard &) = delete;
};

// The pending mask of this CPU (interrupts off).
u32 local_softirq_pending();

void irq_enter_rcu();
void irq_enter();
void irq_exit_rcu();
void irq_exit();

extern "C" void __do_softirq();
void softirq_init();
int arch_dynirq_lower_bound(unsigned int from);
int arch_probe_nr_irqs();
int arch_early_irq_init();

// The per-CPU threads register themselves here when the per-CPU thread
// service creates them (null until then: wake-ups are skipped).
struct task_struct;
void softirq_set_threads(unsigned int cpu, task_struct *ksoftirqd, task_struct *ktimers);
// Creates and starts the soft-interrupt threads of a CPU.
int softirq_spawn_cpu_threads(unsigned int cpu);
bool ksoftirqd_should_run(unsigned int cpu);
void run_ksoftirqd(unsigned int cpu);
bool ktimers_should_run(unsigned int cpu);
void run_timersd(unsigned int cpu);
