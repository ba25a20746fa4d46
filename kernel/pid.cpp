// Process identifiers in the initial namespace and below: cyclic number
// allocation, the task lists of each pid, and lookups under RCU.

#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/percpu-defs.h>
#include <kovra/topology.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/err.h>
#include <kovra/kernel.h>
#include <kovra/pid.h>
#include <kovra/printk.h>
#include <kovra/sched_task.h>
#include <kovra/slab.h>

int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;

// One lock for every namespace's number map and count.
static DEFINE_SPINLOCK(pidmap_lock);
DEFINE_RWLOCK(tasklist_lock);

pid_namespace init_pid_ns = {
    .idr = IDR_INIT_BASE(init_pid_ns.idr, 0),
    .rcu = {},
    .pid_allocated = PIDNS_ADDING,
    .child_reaper = &init_task,
    .pid_cachep = nullptr,
    .level = 0,
    .parent = nullptr,
    .reboot = 0,
};

pid init_struct_pid = {
    .count = REFCOUNT_INIT(1),
    .level = 0,
    .lock = __SPIN_LOCK_UNLOCKED(init_struct_pid.lock),
    .tasks = {{nullptr}, {nullptr}, {nullptr}, {nullptr}},
    .inodes = {nullptr},
    .wait_pidfd = {.lock = __SPIN_LOCK_UNLOCKED(init_struct_pid.wait_pidfd.lock),
                   .head = LIST_HEAD_INIT(init_struct_pid.wait_pidfd.head)},
    .rcu = {},
    .numbers = {{.nr = 0, .ns = &init_pid_ns}},
};

static void delayed_put_pid(rcu_callback *rhp)
{
    put_pid(container_of(rhp, &pid::rcu));
}

void put_pid(pid *pid)
{
    if (!pid)
        return;
    pid_namespace *ns = pid->numbers[pid->level].ns;
    if (refcount_dec_and_test(&pid->count))
        kmem_cache_free(ns->pid_cachep, pid);
}

void free_pid(pid *pid)
{
    {
        spin_lock_irq(&pidmap_lock);
        for (unsigned int i = 0; i <= pid->level; i++) {
            upid *upid = pid->numbers + i;
            pid_namespace *ns = upid->ns;
            switch (--ns->pid_allocated) {
            case 2:
            case 1:
                // The reaper may be waiting for the last tasks to go.
                if (ns->child_reaper)
                    wake_up_process(ns->child_reaper);
                break;
            case PIDNS_ADDING:
                // The namespace's first process never started.
                WARN_ON(ns->child_reaper);
                ns->pid_allocated = 0;
                break;
            }
            idr_remove(&ns->idr, static_cast<unsigned long>(upid->nr));
        }
        spin_unlock_irq(&pidmap_lock);
    }
    call_rcu(&pid->rcu, delayed_put_pid);
}

// Releases the numbers reserved so far by a failed allocation.
static void unreserve_numbers(pid *pid, pid_namespace *ns, unsigned int from)
{
    spin_lock_irq(&pidmap_lock);
    for (unsigned int i = from + 1; i <= ns->level; i++) {
        upid *upid = pid->numbers + i;
        idr_remove(&upid->ns->idr, static_cast<unsigned long>(upid->nr));
    }
    // On the namespace's first allocation, start numbering at 1 again.
    if (ns->pid_allocated == PIDNS_ADDING)
        ns->idr.idr_next = 0;
    spin_unlock_irq(&pidmap_lock);
}

static int reserve_number(pid_namespace *tmp, const int *set_tid, size_t &set_tid_size,
                          size_t ns_level, unsigned int i)
{
    int tid = 0;
    if (set_tid_size) {
        tid = set_tid[ns_level - i];
        if (tid < 1 || tid >= pid_max)
            return -EINVAL;
        // Only process 1 may enter a namespace that has no reaper yet.
        if (tid != 1 && !tmp->child_reaper)
            return -EINVAL;
        set_tid_size--;
    }
    idr_preload(GFP_KERNEL);
    spin_lock_irq(&pidmap_lock);
    int nr;
    if (tid) {
        nr = idr_alloc(&tmp->idr, nullptr, tid, tid + 1, GFP_ATOMIC);
        if (nr == -ENOSPC)
            nr = -EEXIST;
    } else {
        // Numbers below RESERVED_PIDS go only once, to early tasks.
        const int pid_min = tmp->idr.idr_next > RESERVED_PIDS ? RESERVED_PIDS : 1;
        nr = idr_alloc_cyclic(&tmp->idr, nullptr, pid_min, pid_max, GFP_ATOMIC);
        if (nr == -ENOSPC)
            nr = -EAGAIN;
    }
    spin_unlock_irq(&pidmap_lock);
    idr_preload_end();
    return nr;
}

pid *alloc_pid(pid_namespace *ns, const int *set_tid, size_t set_tid_size)
{
    if (set_tid_size > ns->level + 1)
        return ERR_PTR<pid>(-EINVAL);

    pid *pid = static_cast<struct pid *>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
    if (!pid)
        return ERR_PTR<struct pid>(-ENOMEM);

    pid->level = ns->level;
    pid_namespace *tmp = ns;
    for (int i = static_cast<int>(ns->level); i >= 0; i--) {
        const int nr = reserve_number(tmp, set_tid, set_tid_size, ns->level,
                                      static_cast<unsigned int>(i));
        if (nr < 0) {
            unreserve_numbers(pid, ns, static_cast<unsigned int>(i));
            kmem_cache_free(ns->pid_cachep, pid);
            return ERR_PTR<struct pid>(nr);
        }
        pid->numbers[i].nr = nr;
        pid->numbers[i].ns = tmp;
        tmp = tmp->parent;
    }

    refcount_set(&pid->count, 1);
    spin_lock_init(&pid->lock);
    for (hlist_head &h : pid->tasks)
        h.first = nullptr;
    pid->inodes.first = nullptr;
    init_waitqueue_head(&pid->wait_pidfd);

    spin_lock_irq(&pidmap_lock);
    if (!(ns->pid_allocated & PIDNS_ADDING)) {
        spin_unlock_irq(&pidmap_lock);
        unreserve_numbers(pid, ns, static_cast<unsigned int>(-1));
        kmem_cache_free(ns->pid_cachep, pid);
        return ERR_PTR<struct pid>(-ENOMEM);
    }
    for (upid *upid = pid->numbers + ns->level; upid >= pid->numbers; --upid) {
        idr_replace(&upid->ns->idr, pid, static_cast<unsigned long>(upid->nr));
        upid->ns->pid_allocated++;
    }
    spin_unlock_irq(&pidmap_lock);
    return pid;
}

void disable_pid_allocation(pid_namespace *ns)
{
    spin_lock_irq(&pidmap_lock);
    ns->pid_allocated &= ~PIDNS_ADDING;
    spin_unlock_irq(&pidmap_lock);
}

pid *find_pid_ns(int nr, pid_namespace *ns)
{
    if (nr < 0)
        return nullptr;
    return static_cast<pid *>(idr_find(&ns->idr, static_cast<unsigned long>(nr)));
}

pid *find_vpid(int nr)
{
    return find_pid_ns(nr, task_active_pid_ns(current));
}

pid *find_get_pid(int nr)
{
    rcu_read_guard g;
    return get_pid(find_vpid(nr));
}

pid *find_ge_pid(int nr, pid_namespace *ns)
{
    return static_cast<pid *>(idr_get_next(&ns->idr, &nr));
}

int pid_nr_ns(pid *pid, pid_namespace *ns)
{
    if (!pid || !ns || ns->level > pid->level)
        return 0;
    const upid *upid = &pid->numbers[ns->level];
    return upid->ns == ns ? upid->nr : 0;
}

int pid_vnr(pid *pid)
{
    return pid_nr_ns(pid, task_active_pid_ns(current));
}

pid_namespace *task_active_pid_ns(task_struct *tsk)
{
    return ns_of_pid(task_pid(tsk));
}

static task_struct *task_of_link(hlist_node *link, enum pid_type type)
{
    const size_t off = offsetof(task_struct, pid_links) + static_cast<size_t>(type) * sizeof(hlist_node);
    return reinterpret_cast<task_struct *>(reinterpret_cast<char *>(link) - off);
}

static pid **task_pid_ptr(task_struct *task, enum pid_type type)
{
    return type == PIDTYPE_PID ? &task->thread_pid : &task->signal->pids[type];
}

int __task_pid_nr_ns(task_struct *task, enum pid_type type, pid_namespace *ns)
{
    rcu_read_guard g;
    if (!ns)
        ns = task_active_pid_ns(current);
    return pid_nr_ns(rcu_dereference(*task_pid_ptr(task, type)), ns);
}

task_struct *pid_task(pid *pid, enum pid_type type)
{
    if (!pid)
        return nullptr;
    hlist_node *first = rcu_dereference(pid->tasks[type].first);
    return first ? task_of_link(first, type) : nullptr;
}

task_struct *get_pid_task(pid *pid, enum pid_type type)
{
    rcu_read_guard g;
    task_struct *result = pid_task(pid, type);
    if (result)
        get_task_struct(result);
    return result;
}

pid *get_task_pid(task_struct *task, enum pid_type type)
{
    rcu_read_guard g;
    return get_pid(rcu_dereference(*task_pid_ptr(task, type)));
}

task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns)
{
    return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

task_struct *find_task_by_vpid(int nr)
{
    return find_task_by_pid_ns(nr, task_active_pid_ns(current));
}

task_struct *find_get_task_by_vpid(int nr)
{
    rcu_read_guard g;
    task_struct *task = find_task_by_vpid(nr);
    if (task)
        get_task_struct(task);
    return task;
}

// The task lists are read under RCU: links are published with a release.
static void hlist_add_head_rcu(hlist_node *n, hlist_head *h)
{
    hlist_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    if (first)
        first->pprev = &n->next;
    __atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
}

static void hlist_del_rcu(hlist_node *n)
{
    hlist_node *next = n->next;
    hlist_node **pprev = n->pprev;
    WRITE_ONCE(*pprev, next);
    if (next)
        next->pprev = pprev;
    n->pprev = nullptr;
}

void attach_pid(task_struct *task, enum pid_type type)
{
    pid *pid = *task_pid_ptr(task, type);
    hlist_add_head_rcu(&task->pid_links[type], &pid->tasks[type]);
}

static void __change_pid(task_struct *task, enum pid_type type, pid *nw)
{
    pid **pid_ptr = task_pid_ptr(task, type);
    pid *pid = *pid_ptr;
    hlist_del_rcu(&task->pid_links[type]);
    *pid_ptr = nw;
    for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
        if (pid->tasks[tmp].first)
            return;
    free_pid(pid);
}

void detach_pid(task_struct *task, enum pid_type type)
{
    __change_pid(task, type, nullptr);
}

void change_pid(task_struct *task, enum pid_type type, pid *pid)
{
    __change_pid(task, type, pid);
    attach_pid(task, type);
}

void transfer_pid(task_struct *old, task_struct *nw, enum pid_type type)
{
    if (type == PIDTYPE_PID)
        nw->thread_pid = old->thread_pid;
    hlist_node *o = &old->pid_links[type];
    hlist_node *n = &nw->pid_links[type];
    // Replace in place so that lookups see one task or the other.
    n->next = o->next;
    n->pprev = o->pprev;
    if (n->next)
        n->next->pprev = &n->next;
    __atomic_store_n(n->pprev, n, __ATOMIC_RELEASE);
    o->pprev = nullptr;
}

void pid_idr_init()
{
    // Room for a generous number of tasks per CPU, within the global cap.
    const int cpus = static_cast<int>(nr_cpu_ids);
    pid_max = min(max(pid_max, 1024 * cpus), PID_MAX_LIMIT);
    pid_max_min = max(pid_max_min, 8 * cpus);
    pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

    idr_init(&init_pid_ns.idr);
    init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(pid), 0,
                                               SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}
