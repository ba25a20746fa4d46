// Task records, kernel stacks and the task caches; process creation.

#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/percpu-defs.h>
#include <kovra/topology.h>
#include <kovra/cred.h>
#include <kovra/security.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/kthread.h>
#include <kovra/mempolicy.h>
#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <kovra/fdtable.h>
#include <kovra/fs_struct.h>
#include <kovra/ftrace.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/random.h>
#include <kovra/rcupdate.h>
#include <kovra/rcupdate_trace.h>
#include <kovra/fdtable.h>
#include <kovra/fs_struct.h>
#include <kovra/sched_task.h>
#include <kovra/signal.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/timekeeping.h>
#include <asm/ptrace.h>

#include "fork_internal.h"

int max_threads;
int nr_threads;
unsigned long total_forks;
static DEFINE_PER_CPU(unsigned long, process_counts);

static kmem_cache *task_struct_cachep;
static kmem_cache *sighand_cachep;
static kmem_cache *signal_cachep;

// Kernel-stack memory in KiB, in place of a per-node statistic.
static atomic_long_t kernel_stack_kb;

// ---- Kernel stacks ----

// A 32 KiB block: the stack is its lower 16 KiB, so the exception entry can
// tell an overflow by one address bit.
static constexpr unsigned int THREAD_STACK_ORDER = 3;
static constexpr int NR_CACHED_STACKS = 2;
static DEFINE_PER_CPU(void *, cached_stacks[NR_CACHED_STACKS]);

static void *take_cached_stack()
{
    preempt_guard g;
    for (void *&slot : this_cpu_var(cached_stacks)) {
        void *s = __atomic_exchange_n(&slot, nullptr, __ATOMIC_SEQ_CST);
        if (s)
            return s;
    }
    return nullptr;
}

static bool try_release_thread_stack_to_cache(void *stack)
{
    preempt_guard g;
    for (void *&slot : this_cpu_var(cached_stacks)) {
        void *expected = nullptr;
        if (__atomic_compare_exchange_n(&slot, &expected, stack, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

static void free_stack_pages(void *stack)
{
    free_pages(reinterpret_cast<unsigned long>(stack), THREAD_STACK_ORDER);
}

// The stack is no longer in use when this runs: the callback record lives in
// the stack memory itself.
static void thread_stack_free_rcu(rcu_callback *rh)
{
    void *stack = rh;
    if (!try_release_thread_stack_to_cache(stack))
        free_stack_pages(stack);
}

static int alloc_thread_stack_node(task_struct *tsk, int)
{
    void *stack = take_cached_stack();
    if (stack) {
        memset(stack, 0, THREAD_SIZE);
    } else {
        stack = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, THREAD_STACK_ORDER));
        if (!stack)
            return -ENOMEM;
    }
    tsk->stack = stack;
    refcount_set(&tsk->stack_refs, 1);
    atomic_long_add(THREAD_SIZE / 1024, &kernel_stack_kb);
    return 0;
}

static void release_task_stack(task_struct *tsk)
{
    WARN_ON(READ_ONCE(tsk->__state) != TASK_DEAD);
    void *stack = tsk->stack;
    tsk->stack = nullptr;
    if (try_release_thread_stack_to_cache(stack))
        return;
    call_rcu(static_cast<rcu_callback *>(stack), thread_stack_free_rcu);
}

void put_task_stack(task_struct *tsk)
{
    if (refcount_dec_and_test(&tsk->stack_refs))
        release_task_stack(tsk);
}

void exit_task_stack_account(task_struct *tsk)
{
    atomic_long_sub(THREAD_SIZE / 1024, &kernel_stack_kb);
}

int free_vm_stack_cache(unsigned int cpu)
{
    for (void *&slot : per_cpu(cached_stacks, cpu)) {
        void *s = __atomic_exchange_n(&slot, nullptr, __ATOMIC_SEQ_CST);
        if (s)
            free_stack_pages(s);
    }
    return 0;
}

void set_task_stack_end_magic(task_struct *tsk)
{
    *static_cast<unsigned long *>(tsk->stack) = STACK_END_MAGIC;
}

// ---- Task references and freeing ----

void free_task(task_struct *tsk)
{
    WARN_ON_ONCE(refcount_read(&tsk->stack_refs) != 0);
    if (tsk->flags & PF_KTHREAD)
        free_kthread_struct(tsk);
    security_task_free(tsk);
    exit_creds(tsk);
    ftrace_graph_exit_task(tsk);
    kmem_cache_free(task_struct_cachep, tsk);
}

void put_signal_struct(group_signal_state *sig)
{
    if (refcount_dec_and_test(&sig->sigcnt)) {
        put_pid(sig->tty_old_pgrp);
        kmem_cache_free(signal_cachep, sig);
    }
}

void __put_task_struct(task_struct *tsk)
{
    WARN_ON(!tsk->exit_state);
    WARN_ON(refcount_read(&tsk->usage));
    WARN_ON(tsk == current);
    put_signal_struct(tsk->signal);
    free_task(tsk);
}

static void __put_task_struct_rcu_cb(rcu_callback *rhp)
{
    __put_task_struct(container_of(rhp, &task_struct::rcu));
}

task_struct *get_task_struct(task_struct *t)
{
    refcount_inc(&t->usage);
    return t;
}

void put_task_struct(task_struct *t)
{
    if (!refcount_dec_and_test(&t->usage))
        return;
    // Sleeping locks are taken on the way; atomic callers defer the free.
    if (preemptible())
        __put_task_struct(t);
    else
        call_rcu(&t->rcu, __put_task_struct_rcu_cb);
}

static void delayed_put_task_struct(rcu_callback *rhp)
{
    task_struct *tsk = container_of(rhp, &task_struct::rcu);
    put_task_struct(tsk);
}

void put_task_struct_rcu_user(task_struct *task)
{
    if (refcount_dec_and_test(&task->rcu_users))
        call_rcu(&task->rcu, delayed_put_task_struct);
}

int nr_processes()
{
    unsigned long total = 0;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpumask_test_cpu(static_cast<int>(cpu), cpu_possible_mask))
            total += per_cpu(process_counts, cpu);
    return static_cast<int>(total);
}

void __cleanup_sighand(sighand *sighand)
{
    if (refcount_dec_and_test(&sighand->count))
        kmem_cache_free(sighand_cachep, sighand);
}

// ---- Boot ----

static constexpr int MIN_THREADS = 20;
static constexpr int MAX_THREADS = 0x3FFFFFFF;

static void set_max_threads(unsigned int max_threads_suggested)
{
    const u64 nr_pages = totalram_pages();
    u64 threads;
    // One thread stack per eighth of memory, without overflowing.
    if (64 - __builtin_clzll(nr_pages | 1) + 13 > 64)
        threads = MAX_THREADS;
    else
        threads = nr_pages * PAGE_SIZE / (8ULL * THREAD_SIZE);
    if (threads > max_threads_suggested)
        threads = max_threads_suggested;
    max_threads = static_cast<int>(min<u64>(max<u64>(threads, MIN_THREADS), MAX_THREADS));
}

int sysctl_max_threads_write(long value)
{
    if (value < 1 || value > MAX_THREADS)
        return -EINVAL;
    max_threads = static_cast<int>(value);
    return 0;
}

static void sighand_ctor(void *data)
{
    sighand *sighand = static_cast<struct sighand *>(data);
    spin_lock_init(&sighand->lock);
    init_waitqueue_head(&sighand->signalfd_waiters);
}

void fork_init()
{
    task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 64,
                                           SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    set_max_threads(MAX_THREADS);
    init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = static_cast<unsigned long>(max_threads / 2);
    init_task.signal->rlim[RLIMIT_NPROC].rlim_max = static_cast<unsigned long>(max_threads / 2);
    init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];
}

void proc_caches_init()
{
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand), 0,
                                       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_TYPESAFE_BY_RCU | SLAB_ACCOUNT,
                                       sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(group_signal_state), 0,
                                      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    mm_cache_init();
    signals_init();
}

// ---- Creation ----

static clone_caller_facts current_clone_facts()
{
    return {
        .group_unkillable = (current->signal->flags & SIGNAL_UNKILLABLE) != 0,
        .pidns_for_children_differs = false,
        .timens_for_children_differs = false,
        .may_create_user_ns = true,
    };
}

// The record was copied from the parent's, whose lock and wake-up state
// are its own: a copy made while another CPU held the parent's priority
// lock, or while the parent sat on a wake queue, would leave the child's
// lock taken for good or the child impossible to queue for a wake-up.
static void clear_inherited_lock_state(task_struct *tsk) KOVRA_NO_TSA
{
    raw_spin_lock_init(&tsk->priority_lock);
    tsk->pi_waiters = RB_ROOT_CACHED;
    tsk->pi_waiting_on = nullptr;
    tsk->pi_donor = nullptr;
    tsk->wake_q_link.next = nullptr;
}

static task_struct *dup_task_struct(task_struct *orig, int node)
{
    task_struct *tsk = static_cast<task_struct *>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
    if (!tsk)
        return nullptr;
    if (arch_dup_task_struct(tsk, orig) || alloc_thread_stack_node(tsk, node)) {
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    clear_tsk_thread_flag(tsk, TIF_NEED_RESCHED);
    clear_tsk_thread_flag(tsk, TIF_NEED_RESCHED_LAZY);
    clear_inherited_lock_state(tsk);
    set_task_stack_end_magic(tsk);
    u64 canary;
    get_random_bytes(&canary, sizeof(canary));
    tsk->stack_canary = canary & ~0xFFULL;
    if (orig->effective_cpus == &orig->allowed_cpus)
        tsk->effective_cpus = &tsk->allowed_cpus;
    tsk->requested_cpus = nullptr;
    refcount_set(&tsk->rcu_users, 2);
    refcount_set(&tsk->usage, 1);
    tsk->worker_private = nullptr;
    return tsk;
}

static int copy_sighand(u64 clone_flags, task_struct *tsk)
{
    if (clone_flags & CLONE_SIGHAND) {
        refcount_inc(&current->sighand->count);
        return 0;
    }
    sighand *sig = static_cast<sighand *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    if (!sig)
        return -ENOMEM;
    refcount_set(&sig->count, 1);
    tsk->sighand = sig;
    {
        spin_guard g(&current->sighand->lock);
        memcpy(sig->action, current->sighand->action, sizeof(sig->action));
    }
    if (clone_flags & CLONE_CLEAR_SIGHAND)
        for (sigaction_k &ka : sig->action)
            if (ka.handler != SIG_IGN)
                ka.handler = SIG_DFL;
    return 0;
}

static int copy_signal(u64 clone_flags, task_struct *tsk)
{
    if (clone_flags & CLONE_THREAD)
        return 0;
    group_signal_state *sig =
        static_cast<group_signal_state *>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
    if (!sig)
        return -ENOMEM;
    tsk->signal = sig;
    refcount_set(&sig->sigcnt, 1);
    atomic_set(&sig->live, 1);
    sig->nr_threads = 1;
    sig->quick_threads = 1;
    INIT_LIST_HEAD(&sig->thread_head);
    list_add_tail(&tsk->thread_node, &sig->thread_head);
    init_waitqueue_head(&sig->wait_chldexit);
    sig->curr_target = tsk;
    INIT_LIST_HEAD(&sig->shared_pending.list);
    {
        spin_guard g(&current->group_leader->alloc_lock);
        memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
    }
    sig->oom_score_adj = current->signal->oom_score_adj;
    sig->oom_score_adj_min = current->signal->oom_score_adj_min;
    mutex_init(&sig->cred_guard_mutex);
    return 0;
}

static void init_child_fields(task_struct *p, const clone_request *args)
{
    const u64 clone_flags = args->flags;
    p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? args->child_tid : nullptr;
    p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? args->child_tid : nullptr;
    // The parent's held robust futexes are not the child's.
    p->robust_list = nullptr;
    // The child's default slack is what the parent runs with now.
    p->default_timer_slack_ns = current->timer_slack_ns;
    p->flags &= ~(PF_IDLE | PF_WQ_WORKER | PF_SUPERPRIV | PF_NO_SETAFFINITY);
    p->flags |= PF_FORKNOEXEC;
    if (args->is_kthread)
        p->flags |= PF_KTHREAD;
    else
        p->flags &= ~PF_KTHREAD;
    if (args->is_io_thread) {
        p->flags |= PF_IO_WORKER;
        p->blocked = ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
    }
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    spin_lock_init(&p->alloc_lock);
    p->utime = p->stime = p->gtime = 0;
    p->nvcsw = p->involuntary_switches = 0;
    p->min_flt = p->maj_flt = 0;
    p->exit_state = 0;
    p->exit_code = 0;
    p->vfork_done = nullptr;
    // Signals sent to the parent alone stay the parent's.
    clear_tsk_thread_flag(p, TIF_SIGPENDING);
    clear_tsk_thread_flag(p, TIF_NOTIFY_SIGNAL);
    INIT_LIST_HEAD(&p->pending.list);
    p->pending.signal = 0;
    p->real_blocked = 0;
    p->last_siginfo = nullptr;
    p->ptrace_message = 0;
    // A thread sharing the address space cannot share the stack it runs
    // handlers on; a vfork child borrows the parent's until it execs.
    if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
        p->sas_ss_sp = 0;
        p->sas_ss_size = 0;
        p->sas_ss_flags = SS_DISABLE;
    }
}

// Undo of the resource steps, newest first.
static void undo_resources(task_struct *p, u64 clone_flags, int stage)
{
    if (stage > 2 && p->mm)
        mmput(p->mm);
    if (stage > 1 && !(clone_flags & CLONE_THREAD))
        put_signal_struct(p->signal);
    if (stage > 0)
        __cleanup_sighand(p->sighand);
}

static void delayed_free_task(rcu_callback *rhp)
{
    free_task(container_of(rhp, &task_struct::rcu));
}

static void free_failed_task(task_struct *p)
{
    WRITE_ONCE(p->__state, TASK_DEAD);
    mpol_put(p->mempolicy);
    p->mempolicy = nullptr;
    exit_task_stack_account(p);
    put_task_stack(p);
    call_rcu(&p->rcu, delayed_free_task);
}

// Links a fully built child under the task-list and signal locks.
static int link_child(task_struct *p, pid *pid, const clone_request *args)
    KOVRA_REQUIRES(tasklist_lock)
{
    const u64 clone_flags = args->flags;
    if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
        p->real_parent = current->real_parent;
        p->parent_exec_id = current->parent_exec_id;
        p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : current->group_leader->exit_signal;
    } else {
        p->real_parent = current;
        p->parent_exec_id = current->self_exec_id;
        p->exit_signal = args->exit_signal;
    }

    spin_guard g(&current->sighand->lock);
    if (!(ns_of_pid(pid)->pid_allocated & PIDNS_ADDING))
        return -ENOMEM;
    if (__fatal_signal_pending(current))
        return -EINTR;
    for (hlist_node &link : p->pid_links)
        INIT_HLIST_NODE(&link);

    if (!args->is_idle) {
        INIT_LIST_HEAD(&p->ptraced);
        INIT_LIST_HEAD(&p->ptrace_link);
        p->job_control = 0;
        p->ptrace_flags = 0;
        p->parent = p->real_parent;
        p->thread_pid = pid;
        if (thread_group_leader(p)) {
            p->signal->pids[PIDTYPE_TGID] = pid;
            p->signal->pids[PIDTYPE_PGID] = current->signal->pids[PIDTYPE_PGID];
            p->signal->pids[PIDTYPE_SID] = current->signal->pids[PIDTYPE_SID];
            // Under the task-list lock: a terminal going away clears every
            // listed process's field, and this one is listed below.
            p->signal->tty = current->signal->tty;
            if (is_child_reaper(pid)) {
                ns_of_pid(pid)->child_reaper = p;
                p->signal->flags |= SIGNAL_UNKILLABLE;
            }
            if (p->real_parent->signal->is_child_subreaper || p->real_parent->signal->has_child_subreaper)
                p->signal->has_child_subreaper = 1;
            list_add_tail(&p->sibling, &p->real_parent->children);
            list_add_tail_rcu(&p->tasks, &init_task.tasks);
            attach_pid(p, PIDTYPE_TGID);
            attach_pid(p, PIDTYPE_PGID);
            attach_pid(p, PIDTYPE_SID);
            this_cpu_var(process_counts)++;
        } else {
            current->signal->nr_threads++;
            current->signal->quick_threads++;
            atomic_inc(&current->signal->live);
            refcount_inc(&current->signal->sigcnt);
            list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
            list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
            task_join_group_stop(p);
        }
        attach_pid(p, PIDTYPE_PID);
        nr_threads++;
    }
    total_forks++;
    return 0;
}

namespace {

// The descriptor table is shared with CLONE_FILES, else copied.
int copy_files(u64 clone_flags, task_struct *tsk)
{
    files_struct *oldf = current->files;
    if (!oldf)
        return 0;
    if (clone_flags & CLONE_FILES) {
        atomic_inc(&oldf->sharers);
        return 0;
    }
    int error = 0;
    files_struct *newf = dup_fd(oldf, &error);
    if (!newf)
        return error;
    tsk->files = newf;
    return 0;
}

// Root and working directory: shared with CLONE_FS, else copied.
int copy_fs(u64 clone_flags, task_struct *tsk)
{
    fs_struct *fs = current->fs;
    if (!fs)
        return 0;
    if (clone_flags & CLONE_FS) {
        spin_guard g(&fs->lock);
        fs->users++;
        return 0;
    }
    tsk->fs = copy_fs_struct(fs);
    return tsk->fs ? 0 : -ENOMEM;
}

} // namespace

task_struct *copy_process(pid *pid, int trace, int node, clone_request *args)
{
    const u64 clone_flags = args->flags;
    int retval = clone_flags_check(clone_flags, current_clone_facts());
    if (retval)
        return ERR_PTR<task_struct>(retval);

    if (signal_pending_state(TASK_INTERRUPTIBLE, current))
        return ERR_PTR<task_struct>(-ERESTARTNOINTR);

    if (node == NUMA_NO_NODE)
        node = tsk_fork_get_node(current);
    task_struct *p = dup_task_struct(current, node);
    if (!p)
        return ERR_PTR<task_struct>(-ENOMEM);

    init_child_fields(p, args);
    ftrace_graph_init_task(p);
    // The child starts with its own copy of the parent's NUMA policy.
    p->mempolicy = mpol_dup(p->mempolicy);
    if (IS_ERR(p->mempolicy)) {
        retval = PTR_ERR(p->mempolicy);
        p->mempolicy = nullptr;
        goto bad_fork_free;
    }
    rcu_copy_process(p);
    rcu_tasks_copy_process(p);
    retval = copy_creds(p, clone_flags);
    if (retval)
        goto bad_fork_free;
    retval = security_task_alloc(p, clone_flags);
    if (retval)
        goto bad_fork_free;
    if (nr_threads >= max_threads) {
        retval = -EAGAIN;
        goto bad_fork_free;
    }
    if (args->is_kthread && set_kthread_struct(p)) {
        retval = -EAGAIN;
        goto bad_fork_free;
    }
    retval = sched_fork(clone_flags, p);
    if (retval)
        goto bad_fork_free;

    retval = copy_files(clone_flags, p);
    if (retval)
        goto bad_fork_free;
    retval = copy_fs(clone_flags, p);
    if (retval)
        goto bad_fork_free;
    retval = copy_sighand(clone_flags, p);
    if (retval)
        goto bad_fork_free;
    retval = copy_signal(clone_flags, p);
    if (retval) {
        undo_resources(p, clone_flags, 1);
        goto bad_fork_free;
    }
    retval = copy_mm(clone_flags, p);
    if (retval) {
        undo_resources(p, clone_flags, 2);
        goto bad_fork_free;
    }
    retval = copy_thread(p, clone_flags, args->stack, args->tls, args->thread_fn, args->thread_arg);
    if (retval) {
        undo_resources(p, clone_flags, 3);
        goto bad_fork_free;
    }

    if (pid != &init_struct_pid) {
        pid = alloc_pid(&init_pid_ns, args->set_tid, args->set_tid_size);
        if (IS_ERR(pid)) {
            retval = PTR_ERR(pid);
            undo_resources(p, clone_flags, 3);
            goto bad_fork_free;
        }
    }

    clear_tsk_thread_flag(p, TIF_SINGLESTEP);
    clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);
    clear_tsk_thread_flag(p, TIF_SYSCALL_EMU);

    p->pid_nr = pid_nr(pid);
    if (clone_flags & CLONE_THREAD) {
        p->group_leader = current->group_leader;
        p->tgid_nr = current->tgid_nr;
    } else {
        p->group_leader = p;
        p->tgid_nr = p->pid_nr;
    }
    p->parent_death_signal = 0;
    INIT_LIST_HEAD(&p->thread_group);
    p->nr_dirtied = 0;
    p->nr_dirtied_pause = 128 >> (PAGE_SHIFT - 10);
    sched_cgroup_fork(p);
    p->start_time = ktime_get_ns();
    p->start_boottime = ktime_get_boottime_ns();

    write_lock(&tasklist_lock);
    retval = link_child(p, pid, args);
    if (test_tsk_thread_flag(current, TIF_SYSCALL_TRACEPOINT))
        set_tsk_thread_flag(p, TIF_SYSCALL_TRACEPOINT);
    write_unlock(&tasklist_lock);
    if (retval) {
        if (pid != &init_struct_pid)
            free_pid(pid);
        undo_resources(p, clone_flags, 3);
        goto bad_fork_free;
    }

    sched_post_fork(p);
    (void)trace;
    return p;

bad_fork_free:
    free_failed_task(p);
    return ERR_PTR<task_struct>(retval);
}

pid_t kernel_clone(clone_request *args)
{
    const u64 clone_flags = args->flags;
    if ((clone_flags & CLONE_PIDFD) && (clone_flags & CLONE_PARENT_SETTID) && args->pidfd == args->parent_tid)
        return -EINVAL;

    int trace = 0;
    if (!(clone_flags & CLONE_UNTRACED)) {
        if (clone_flags & CLONE_VFORK)
            trace = PTRACE_EVENT_VFORK;
        else if (args->exit_signal != SIGCHLD)
            trace = PTRACE_EVENT_CLONE;
        else
            trace = PTRACE_EVENT_FORK;
        if (!(current->ptrace_flags & (1U << (trace + 3))))
            trace = 0;
    }

    task_struct *p = copy_process(nullptr, trace, NUMA_NO_NODE, args);
    if (IS_ERR(p))
        return static_cast<pid_t>(PTR_ERR(p));

    pid *pid = get_task_pid(p, PIDTYPE_PID);
    const pid_t nr = pid_vnr(pid);
    if (clone_flags & CLONE_PARENT_SETTID)
        (void)copy_to_user(args->parent_tid, &nr, sizeof(nr));

    completion vfork;
    if (clone_flags & CLONE_VFORK) {
        p->vfork_done = &vfork;
        init_completion(&vfork);
        get_task_struct(p);
    }

    wake_up_new_task(p);

    if (clone_flags & CLONE_VFORK) {
        if (wait_for_completion_state(&vfork, TASK_KILLABLE)) {
            // A fatal signal: the child keeps running but signals nothing.
            spin_guard g(&p->alloc_lock);
            p->vfork_done = nullptr;
        }
        put_task_struct(p);
    }
    put_pid(pid);
    return nr;
}

pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    clone_request args = {};
    args.flags = ((flags & 0xFFFFFFFFUL) & ~CSIGNAL) | CLONE_VM | CLONE_UNTRACED;
    args.exit_signal = static_cast<int>(flags & CSIGNAL);
    args.thread_fn = fn;
    args.thread_arg = arg;
    args.is_kthread = 1;
    return kernel_clone(&args);
}

pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    clone_request args = {};
    args.flags = ((flags & 0xFFFFFFFFUL) & ~CSIGNAL) | CLONE_VM | CLONE_UNTRACED;
    args.exit_signal = static_cast<int>(flags & CSIGNAL);
    args.thread_fn = fn;
    args.thread_arg = arg;
    return kernel_clone(&args);
}

static int idle_dummy(void *)
{
    return 0;
}

task_struct *fork_idle(int cpu)
{
    clone_request args = {};
    args.flags = CLONE_VM;
    args.is_kthread = 1;
    args.is_idle = 1;
    args.thread_fn = idle_dummy;
    task_struct *task = copy_process(&init_struct_pid, 0, cpu_to_node(static_cast<unsigned int>(cpu)), &args);
    if (!IS_ERR(task)) {
        for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; type++)
            INIT_HLIST_NODE(&task->pid_links[type]);
        task->thread_pid = &init_struct_pid;
        init_idle(task, cpu);
    }
    return task;
}

// ---- System calls ----

// Pid files are not built: a request for one is refused rather than
// silently left without its descriptor.
static bool wants_pidfd(u64 flags)
{
    return flags & CLONE_PIDFD;
}

long __arm64_sys_clone(const pt_regs *regs)
{
    const u64 clone_flags = SC_ARG(regs, 0) & 0xFFFFFFFFULL;
    if (wants_pidfd(clone_flags))
        return -EINVAL;
    clone_request args = {};
    args.flags = clone_flags & ~CSIGNAL;
    args.exit_signal = static_cast<int>(clone_flags & CSIGNAL);
    args.pidfd = reinterpret_cast<int __user *>(SC_ARG(regs, 2));
    args.parent_tid = reinterpret_cast<int __user *>(SC_ARG(regs, 2));
    args.child_tid = reinterpret_cast<int __user *>(SC_ARG(regs, 4));
    args.stack = SC_ARG(regs, 1);
    args.tls = SC_ARG(regs, 3);
    return kernel_clone(&args);
}

long __arm64_sys_clone3(const pt_regs *regs)
{
    const void __user *uargs = reinterpret_cast<const void __user *>(SC_ARG(regs, 0));
    const size_t size = SC_ARG(regs, 1);
    if (size > PAGE_SIZE)
        return -E2BIG;
    if (size < CLONE_ARGS_SIZE_VER0)
        return -EINVAL;
    clone_args kargs = {};
    if (copy_from_user(&kargs, uargs, min(size, sizeof(kargs))))
        return -EFAULT;
    for (size_t off = sizeof(kargs); off < size; off++) {
        u8 b;
        if (get_user(b, static_cast<const u8 __user *>(uargs) + off))
            return -EFAULT;
        if (b)
            return -E2BIG;
    }
    int err = clone3_args_valid(kargs, size);
    if (err)
        return err;
    int set_tid[32];
    if (kargs.set_tid_size &&
        copy_from_user(set_tid, reinterpret_cast<const void __user *>(kargs.set_tid),
                       kargs.set_tid_size * sizeof(int)))
        return -EFAULT;
    if (wants_pidfd(kargs.flags))
        return -EINVAL;
    clone_request args = {};
    args.flags = kargs.flags;
    args.pidfd = reinterpret_cast<int __user *>(kargs.pidfd);
    args.child_tid = reinterpret_cast<int __user *>(kargs.child_tid);
    args.parent_tid = reinterpret_cast<int __user *>(kargs.parent_tid);
    args.exit_signal = static_cast<int>(kargs.exit_signal);
    args.stack = kargs.stack + kargs.stack_size;
    args.stack_size = kargs.stack_size;
    args.tls = kargs.tls;
    args.set_tid = kargs.set_tid_size ? set_tid : nullptr;
    args.set_tid_size = kargs.set_tid_size;
    args.cgroup = static_cast<int>(kargs.cgroup);
    return kernel_clone(&args);
}
