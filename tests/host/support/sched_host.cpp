// The model scheduler behind host_locking_tests: the scheduler, interrupt,
// bottom-half, RCU and log services the lock sources call, on host threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "sched_host.h"

#include <kovra/bug.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>
#include <kovra/rtmutex.h>
#include <kovra/softirq.h>

#include <asm/irqflags.h>

struct host_task {
    task_struct task{};
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> fatal_signal{false};
    std::atomic<bool> sleeping{false};
    std::atomic<int> usage{1};
    std::thread thread;
    int rcu_depth = 0;
    int bh_count = 0;
    unsigned long irq_flags = 0;
};

namespace {

// Each live thread gets a CPU number of its own, so the queued spinlock's
// per-CPU nodes are never shared by two threads.
std::mutex cpu_lock;
bool cpu_used[NR_CPUS];
std::atomic<int> next_pid{2};

unsigned int take_cpu()
{
    std::lock_guard<std::mutex> g(cpu_lock);
    for (unsigned int c = 0; c < NR_CPUS; c++) {
        if (!cpu_used[c]) {
            cpu_used[c] = true;
            return c;
        }
    }
    std::abort();
}

void give_cpu(unsigned int c)
{
    std::lock_guard<std::mutex> g(cpu_lock);
    cpu_used[c] = false;
}

void init_host_task(host_task *t, const char *name, int prio, u64 deadline) KOVRA_NO_TSA
{
    task_struct *p = &t->task;
    p->thread_info.preempt_count = PREEMPT_ENABLED;
    p->thread_info.cpu = take_cpu();
    p->__state = TASK_RUNNING;
    p->base_prio = p->prio = prio;
    p->deadline.deadline = deadline;
    raw_spin_lock_init(&p->priority_lock);
    p->pi_waiters = RB_ROOT_CACHED;
    p->on_cpu = 1;
    p->pid = next_pid++;
    std::strncpy(p->comm, name, TASK_COMM_LEN - 1);
}

host_task *task_of(task_struct *p)
{
    return container_of(p, &host_task::task);
}

struct own_task_holder {
    std::unique_ptr<host_task> t;
    ~own_task_holder()
    {
        if (t)
            give_cpu(t->task.thread_info.cpu);
    }
};

thread_local host_task *cur;
thread_local own_task_holder own_task;

host_task *cur_task()
{
    if (!cur) {
        own_task.t = std::make_unique<host_task>();
        init_host_task(own_task.t.get(), "host", DEFAULT_PRIO, 0);
        cur = own_task.t.get();
    }
    return cur;
}

std::mutex log_lock;
std::string log_text;
std::atomic<int> warnings{0};

void log_append(const char *fmt, va_list args)
{
    char text[512];
    vsnprintf(text, sizeof(text), fmt, args);
    std::lock_guard<std::mutex> g(log_lock);
    log_text += text;
}

} // namespace

task_struct *get_current()
{
    return &cur_task()->task;
}

host_task_ptr host_task_start(const char *name, int prio, std::function<void()> fn, u64 deadline)
{
    host_task_ptr t(new host_task);
    init_host_task(t.get(), name, prio, deadline);
    host_task *raw = t.get();
    raw->thread = std::thread([raw, fn = std::move(fn)] {
        cur = raw;
        fn();
    });
    return t;
}

void host_task_join(host_task *t)
{
    if (t->thread.joinable()) {
        t->thread.join();
        give_cpu(t->task.thread_info.cpu);
    }
}

void host_task_deleter::operator()(host_task *t) const
{
    host_task_join(t);
    delete t;
}

task_struct *host_task_struct(host_task *t)
{
    return &t->task;
}

task_struct *host_current_task()
{
    return get_current();
}

void host_set_current_prio(int prio, u64 deadline)
{
    task_struct *p = get_current();
    p->base_prio = p->prio = prio;
    p->deadline.deadline = deadline;
}

void host_set_prio(task_struct *p, int prio)
{
    const unsigned long flags = raw_spin_lock_irqsave(&p->priority_lock);
    p->base_prio = prio;
    int eff = prio;
    if (p->pi_donor && p->pi_donor->prio < eff)
        eff = p->pi_donor->prio;
    WRITE_ONCE(p->prio, eff);
    raw_spin_unlock_irqrestore(&p->priority_lock, flags);
    rt_mutex_adjust_pi(p);
}

void host_send_signal(task_struct *p, bool fatal)
{
    if (fatal)
        task_of(p)->fatal_signal = true;
    set_tsk_thread_flag(p, TIF_SIGPENDING);
    wake_up_state(p, TASK_INTERRUPTIBLE | (fatal ? TASK_WAKEKILL : 0));
}

bool host_task_sleeping(task_struct *p)
{
    return task_of(p)->sleeping.load();
}

bool host_wait_until(const std::function<bool()> &cond)
{
    task_struct *me = get_current();
    __atomic_store_n(&me->on_cpu, 0, __ATOMIC_SEQ_CST);
    bool ok = false;
    for (int i = 0; i < 5000 && !(ok = cond()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    __atomic_store_n(&me->on_cpu, 1, __ATOMIC_SEQ_CST);
    return ok;
}

int host_rcu_depth()
{
    return cur_task()->rcu_depth;
}

std::string host_take_log()
{
    std::lock_guard<std::mutex> g(log_lock);
    std::string s;
    s.swap(log_text);
    return s;
}

int host_take_warnings()
{
    return warnings.exchange(0);
}

// Scheduler.

extern "C" void schedule()
{
    host_task *t = cur_task();
    std::unique_lock<std::mutex> l(t->m);
    if (__atomic_load_n(&t->task.__state, __ATOMIC_SEQ_CST) == TASK_RUNNING)
        return;
    t->sleeping = true;
    __atomic_store_n(&t->task.on_cpu, 0, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&t->task.__state, __ATOMIC_SEQ_CST) != TASK_RUNNING)
        t->cv.wait(l);
    __atomic_store_n(&t->task.on_cpu, 1, __ATOMIC_SEQ_CST);
    t->sleeping = false;
}

void schedule_rtlock()
{
    schedule();
}

int wake_up_state(task_struct *p, unsigned int state)
{
    host_task *t = task_of(p);
    int ret = 0;
    const unsigned long flags = raw_spin_lock_irqsave(&p->priority_lock);
    smp_mb();
    {
        std::lock_guard<std::mutex> g(t->m);
        if (__atomic_load_n(&p->__state, __ATOMIC_SEQ_CST) & state) {
            __atomic_store_n(&p->__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
            t->cv.notify_all();
            ret = 1;
        } else if (p->lock_saved_state & state) {
            // Blocked on a sleeping lock: the wake-up is kept for later.
            p->lock_saved_state = TASK_RUNNING;
            ret = 1;
        }
    }
    raw_spin_unlock_irqrestore(&p->priority_lock, flags);
    return ret;
}

int wake_up_process(task_struct *p)
{
    return wake_up_state(p, TASK_NORMAL);
}

void wake_q_add(wake_q_head *head, task_struct *task)
{
    wake_q_node *node = &task->wake_q_link;
    wake_q_node *expected = nullptr;
    if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED))
        return;
    get_task_struct(task);
    *head->lastp = node;
    head->lastp = &node->next;
}

void wake_up_q(wake_q_head *head)
{
    wake_q_node *node = head->first;
    while (node != WAKE_Q_TAIL) {
        task_struct *task = container_of(node, &task_struct::wake_q_link);
        node = node->next;
        __atomic_store_n(&task->wake_q_link.next, nullptr, __ATOMIC_SEQ_CST);
        wake_up_process(task);
        put_task_struct(task);
    }
    wake_q_init(head);
}

void rt_mutex_setprio(task_struct *p, task_struct *pi_task)
{
    int prio = p->base_prio;
    if (pi_task && pi_task->prio < prio)
        prio = pi_task->prio;
    p->pi_donor = pi_task;
    WRITE_ONCE(p->prio, prio);
}

void migrate_disable()
{
    get_current()->migrate_disable_depth++;
}

void migrate_enable()
{
    get_current()->migrate_disable_depth--;
}

extern "C" void preempt_schedule() {}
extern "C" void preempt_schedule_notrace() {}

int io_schedule_prepare()
{
    return 0;
}

void io_schedule_finish(int) {}

task_struct *get_task_struct(task_struct *t)
{
    task_of(t)->usage++;
    return t;
}

void put_task_struct(task_struct *t)
{
    task_of(t)->usage--;
}

bool __fatal_signal_pending(task_struct *p)
{
    return task_of(p)->fatal_signal.load();
}

unsigned int raw_smp_processor_id()
{
    return cur_task()->task.thread_info.cpu;
}

// Interrupt mask and bottom halves: per-task state, nothing to mask.

unsigned long arch_local_save_flags()
{
    return cur_task()->irq_flags;
}

void arch_local_irq_restore(unsigned long flags)
{
    cur_task()->irq_flags = flags;
}

void arch_local_irq_enable()
{
    cur_task()->irq_flags = 0;
}

void arch_local_irq_disable()
{
    cur_task()->irq_flags = 0x80;
}

void __local_bh_disable_ip(unsigned long, unsigned int cnt)
{
    cur_task()->bh_count += static_cast<int>(cnt);
}

void __local_bh_enable_ip(unsigned long, unsigned int cnt)
{
    cur_task()->bh_count -= static_cast<int>(cnt);
}

// RCU: only the nesting, which the tests check.

void __rcu_read_lock()
{
    cur_task()->rcu_depth++;
}

void __rcu_read_unlock()
{
    cur_task()->rcu_depth--;
}

// The log and warnings.

extern "C" int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_append(fmt, args);
    va_end(args);
    return 0;
}

void __warn_printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_append(fmt, args);
    va_end(args);
}

// Every trap site the lock sources have besides warnings is a corrupted
// waiter tree; the tests only count.
void kovra_host_bug_trap(unsigned long)
{
    warnings++;
}
