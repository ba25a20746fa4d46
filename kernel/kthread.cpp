// Kernel threads: the creation daemon, the common entry routine and the
// stop protocol.

#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/percpu-defs.h>
#include <kovra/topology.h>
#include <kovra/bitops.h>
#include <kovra/errno.h>
#include <kovra/kthread.h>
#include <kovra/list.h>
#include <kovra/sched_task.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

task_struct *kthreadd_task;

// A request kthreadd serves; `done` is taken by whichever side gets there
// first, and that side's partner frees the request.
struct kthread_request {
    int (*threadfn)(void *data);
    void *data;
    int node;
    task_struct *result;
    completion *done;
    list_head list;
};

static DEFINE_SPINLOCK(kthread_create_lock);
static LIST_HEAD(kthread_create_list);

// Scheduler service: set a not-yet-running task's CPUs.
void set_cpus_allowed_common(task_struct *p, const cpumask *mask, u32 flags);

static kthread *to_kthread(task_struct *k)
{
    WARN_ON(!(k->flags & PF_KTHREAD));
    return static_cast<kthread *>(k->worker_private);
}

static kthread *__to_kthread(task_struct *p)
{
    void *kt = p->worker_private;
    return (kt && (p->flags & PF_KTHREAD)) ? static_cast<kthread *>(kt) : nullptr;
}

bool set_kthread_struct(task_struct *p)
{
    if (WARN_ON_ONCE(__to_kthread(p)))
        return false;
    kthread *kt = static_cast<kthread *>(kzalloc(sizeof(*kt), GFP_KERNEL));
    if (!kt)
        return true;
    init_completion(&kt->exit_done);
    init_completion(&kt->park_done);
    p->vfork_done = &kt->exit_done;
    p->worker_private = kt;
    return false;
}

void free_kthread_struct(task_struct *k)
{
    kthread *kt = __to_kthread(k);
    if (!kt)
        return;
    k->worker_private = nullptr;
    kfree(kt->long_name);
    kfree(kt);
}

bool kthread_should_stop()
{
    return test_bit(KT_SHOULD_STOP, &to_kthread(current)->flags);
}

bool __kthread_should_park(task_struct *k)
{
    return test_bit(KT_SHOULD_PARK, &to_kthread(k)->flags);
}

bool kthread_should_park()
{
    return __kthread_should_park(current);
}

void *kthread_data(task_struct *k)
{
    return to_kthread(k)->data;
}

bool kthread_is_per_cpu(task_struct *k)
{
    kthread *kt = __to_kthread(k);
    return kt && test_bit(KT_IS_PER_CPU, &kt->flags);
}

void kthread_set_per_cpu(task_struct *k, int cpu)
{
    kthread *kt = __to_kthread(k);
    if (!kt)
        return;
    WARN_ON_ONCE(!(k->flags & PF_NO_SETAFFINITY));
    if (cpu < 0) {
        clear_bit(KT_IS_PER_CPU, &kt->flags);
        return;
    }
    kt->cpu = static_cast<unsigned int>(cpu);
    set_bit(KT_IS_PER_CPU, &kt->flags);
}

void get_kthread_comm(char *buf, size_t buf_size, task_struct *tsk)
{
    kthread *kt = __to_kthread(tsk);
    if (kt && kt->long_name) {
        strscpy_pad(buf, kt->long_name, buf_size);
        return;
    }
    strscpy_pad(buf, tsk->comm, buf_size);
}

int tsk_fork_get_node(task_struct *tsk)
{
    return -1;
}

[[noreturn]] void kthread_exit(long result)
{
    kthread *kt = to_kthread(current);
    kt->result = static_cast<int>(result);
    do_exit(0);
}

[[noreturn]] void kthread_complete_and_exit(completion *comp, long code)
{
    if (comp)
        complete(comp);
    kthread_exit(code);
}

static void __kthread_parkme(struct kthread *self)
{
    for (;;) {
        set_current_state(TASK_PARKED);
        if (!test_bit(KT_SHOULD_PARK, &self->flags))
            break;
        preempt_disable();
        complete(&self->park_done);
        schedule_preempt_disabled();
        preempt_enable();
    }
    __set_current_state(TASK_RUNNING);
}

void kthread_parkme()
{
    __kthread_parkme(to_kthread(current));
}

static int kthread(void *_create)
{
    kthread_request *create = static_cast<kthread_request *>(_create);
    int (*threadfn)(void *) = create->threadfn;
    void *data = create->data;
    struct kthread *self = to_kthread(current);

    completion *done = __atomic_exchange_n(&create->done, nullptr, __ATOMIC_SEQ_CST);
    if (!done) {
        // The requester was killed and gave up.
        kfree(create);
        kthread_exit(-EINTR);
    }
    self->thread_fn = threadfn;
    self->data = data;
    set_user_nice(current, 0);

    // Report to the requester and wait for the first wake-up.
    __set_current_state(TASK_UNINTERRUPTIBLE);
    create->result = current;
    preempt_disable();
    complete(done);
    schedule_preempt_disabled();
    preempt_enable();

    int ret = -EINTR;
    if (!test_bit(KT_SHOULD_STOP, &self->flags)) {
        __kthread_parkme(self);
        ret = threadfn(data);
    }
    kthread_exit(ret);
}

static void create_kthread(kthread_request *create)
{
    const int pid = kernel_thread(kthread, create, CLONE_FS | CLONE_FILES | SIGCHLD);
    if (pid < 0) {
        completion *done = __atomic_exchange_n(&create->done, nullptr, __ATOMIC_SEQ_CST);
        if (!done) {
            kfree(create);
            return;
        }
        create->result = ERR_PTR<task_struct>(pid);
        complete(done);
    }
}

static void ignore_signals(task_struct *t)
{
    for (sigaction_k &ka : t->sighand->action)
        ka.handler = SIG_IGN;
}

int kthreadd(void *)
{
    task_struct *tsk = current;
    strscpy(tsk->comm, "kthreadd", sizeof(tsk->comm));
    ignore_signals(tsk);
    current->flags |= PF_NOFREEZE;

    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (list_empty(&kthread_create_list))
            schedule();
        __set_current_state(TASK_RUNNING);

        spin_lock(&kthread_create_lock);
        while (!list_empty(&kthread_create_list)) {
            kthread_request *create = container_of(kthread_create_list.next, &kthread_request::list);
            list_del_init(&create->list);
            spin_unlock(&kthread_create_lock);
            create_kthread(create);
            spin_lock(&kthread_create_lock);
        }
        spin_unlock(&kthread_create_lock);
    }
}

static task_struct *__kthread_create_on_node(int (*threadfn)(void *), void *data, int node,
                                             const char namefmt[], va_list args)
{
    completion done;
    init_completion(&done);
    kthread_request *create = static_cast<kthread_request *>(kmalloc(sizeof(*create), GFP_KERNEL));
    if (!create)
        return ERR_PTR<task_struct>(-ENOMEM);
    create->threadfn = threadfn;
    create->data = data;
    create->node = node;
    create->done = &done;

    spin_lock(&kthread_create_lock);
    list_add_tail(&create->list, &kthread_create_list);
    spin_unlock(&kthread_create_lock);
    wake_up_process(kthreadd_task);

    if (wait_for_completion_killable(&done)) {
        // Killed: if kthreadd or the thread has not taken `done` yet, it
        // frees the request; otherwise the reply is imminent.
        if (__atomic_exchange_n(&create->done, nullptr, __ATOMIC_SEQ_CST))
            return ERR_PTR<task_struct>(-EINTR);
        wait_for_completion(&done);
    }
    task_struct *task = create->result;
    kfree(create);
    if (IS_ERR(task))
        return task;

    char name[TASK_COMM_LEN + 1];
    va_list aq;
    va_copy(aq, args);
    const int len = vsnprintf(name, sizeof(name), namefmt, aq);
    va_end(aq);
    if (len >= TASK_COMM_LEN) {
        struct kthread *kt = to_kthread(task);
        kt->long_name = kvasprintf(GFP_KERNEL, namefmt, args);
    }
    spin_lock(&task->alloc_lock);
    strscpy(task->comm, name, TASK_COMM_LEN);
    spin_unlock(&task->alloc_lock);
    return task;
}

task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[], ...)
{
    va_list args;
    va_start(args, namefmt);
    task_struct *task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
    va_end(args);
    return task;
}

// The thread comes up on the CPU's node, bound to it; the CPU number is the
// name format's only argument.
task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu, const char *namefmt)
{
    task_struct *p = kthread_create_on_node(threadfn, data, cpu_to_node(cpu), namefmt, cpu);
    if (IS_ERR(p))
        return p;
    kthread_bind(p, cpu);
    to_kthread(p)->cpu = cpu;
    return p;
}

static void __kthread_bind_mask(task_struct *p, const cpumask *mask, unsigned int state)
{
    if (!wait_task_inactive(p, state)) {
        WARN_ON(1);
        return;
    }
    {
        raw_spin_guard g(&p->priority_lock);
        set_cpus_allowed_common(p, mask, 0);
        p->flags |= PF_NO_SETAFFINITY;
    }
}

void kthread_bind_mask(task_struct *p, const cpumask *mask)
{
    __kthread_bind_mask(p, mask, TASK_UNINTERRUPTIBLE);
}

void kthread_bind(task_struct *p, unsigned int cpu)
{
    cpumask one = {};
    cpumask_set_cpu(cpu, &one);
    __kthread_bind_mask(p, &one, TASK_UNINTERRUPTIBLE);
}

void kthread_unpark(task_struct *k)
{
    struct kthread *kt = to_kthread(k);
    if (!test_bit(KT_SHOULD_PARK, &kt->flags))
        return;
    if (test_bit(KT_IS_PER_CPU, &kt->flags)) {
        cpumask one = {};
        cpumask_set_cpu(kt->cpu, &one);
        __kthread_bind_mask(k, &one, TASK_PARKED);
    }
    clear_bit(KT_SHOULD_PARK, &kt->flags);
    wake_up_state(k, TASK_PARKED);
}

int kthread_stop(task_struct *k)
{
    get_task_struct(k);
    struct kthread *kt = to_kthread(k);
    set_bit(KT_SHOULD_STOP, &kt->flags);
    kthread_unpark(k);
    set_tsk_thread_flag(k, TIF_NOTIFY_SIGNAL);
    wake_up_process(k);
    wait_for_completion(&kt->exit_done);
    const int ret = kt->result;
    put_task_struct(k);
    return ret;
}

// The thread runs __kthread_parkme at its next check; a thread parking
// itself returns at once and parks when it gets there.
int kthread_park(task_struct *k)
{
    struct kthread *kt = to_kthread(k);
    if (WARN_ON(k->flags & PF_EXITING))
        return -ENOSYS;
    if (WARN_ON_ONCE(test_bit(KT_SHOULD_PARK, &kt->flags)))
        return -EBUSY;
    set_bit(KT_SHOULD_PARK, &kt->flags);
    if (k != current) {
        wake_up_process(k);
        // The completion says the thread is about to sleep parked; the
        // inactive check says it got there.
        wait_for_completion(&kt->park_done);
        WARN_ON_ONCE(!wait_task_inactive(k, TASK_PARKED));
    }
    return 0;
}
