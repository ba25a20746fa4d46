// Workqueues: per-CPU worker pools, queueing with the pending bit as the
// ownership token, workers that run items, flushing one item, start-up.

#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/percpu-defs.h>
#include <kovra/topology.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/idr.h>
#include <kovra/jiffies.h>
#include <kovra/kthread.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/sched_task.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

#include "workqueue_internal.h"

workqueue *system_wq;
workqueue *system_highpri_wq;
workqueue *system_long_wq;
workqueue *system_unbound_wq;
workqueue *system_freezable_wq;
workqueue *system_power_efficient_wq;
workqueue *system_freezable_power_efficient_wq;

static DEFINE_MUTEX(pools_mutex);
static DEFINE_IDR(pool_idr);
static LIST_HEAD(workqueues);
static bool workqueues_online;
static kmem_cache *pwq_cache;

// Two pools per CPU: nice 0 and nice -20.
static worker_pool *cpu_worker_pools[NR_CPUS];
// The one shared pool per priority for unbound workqueues.
static worker_pool *unbound_pools[NR_STD_WORKER_POOLS];

static constexpr int std_nice[NR_STD_WORKER_POOLS] = {0, -20};

// ---- The data word ----

static void set_work_data(work_item *work, unsigned long data)
{
    WARN_ON_ONCE(!work_pending(work));
    atomic_long_set(&work->data, static_cast<long>(data));
}

static void set_work_pwq(work_item *work, pool_workqueue *pwq, unsigned long extra)
{
    set_work_data(work, reinterpret_cast<unsigned long>(pwq) | WORK_DATA_PENDING | WORK_DATA_PWQ | extra);
}

static void set_work_pool_and_clear_pending(work_item *work, int pool_id)
{
    smp_wmb();
    set_work_data(work, static_cast<unsigned long>(pool_id) << WORK_DATA_POOL_SHIFT);
    smp_mb();
}

pool_workqueue *get_work_pwq(work_item *work)
{
    const unsigned long data = static_cast<unsigned long>(atomic_long_read(&work->data));
    if (data & WORK_DATA_PWQ)
        return reinterpret_cast<pool_workqueue *>(data & ~((1UL << WORK_DATA_FLAG_BITS) - 1));
    return nullptr;
}

static int get_work_pool_id(work_item *work)
{
    const unsigned long data = static_cast<unsigned long>(atomic_long_read(&work->data));
    if (data & WORK_DATA_PWQ)
        return reinterpret_cast<pool_workqueue *>(data & ~((1UL << WORK_DATA_FLAG_BITS) - 1))->pool->id;
    return static_cast<int>(static_cast<s32>(data >> WORK_DATA_POOL_SHIFT));
}

worker_pool *get_work_pool(work_item *work)
{
    if (pool_workqueue *pwq = get_work_pwq(work))
        return pwq->pool;
    const int id = get_work_pool_id(work);
    if (id == static_cast<int>(WORK_POOL_NONE))
        return nullptr;
    return static_cast<worker_pool *>(idr_find(&pool_idr, static_cast<unsigned long>(id)));
}

static int get_work_color(unsigned long data)
{
    return static_cast<int>((data >> WORK_DATA_COLOR_SHIFT) & (WORK_NR_COLORS - 1));
}

// ---- Pools ----

static unsigned int busy_hash(const work_item *work)
{
    return static_cast<unsigned int>((reinterpret_cast<u64>(work) * 0x61C8864680B583EBULL) >>
                                     (64 - BUSY_WORKER_HASH_ORDER));
}

static worker *find_worker_executing_work(worker_pool *pool, work_item *work)
{
    for (hlist_node *n = pool->busy_table[busy_hash(work)].first; n; n = n->next) {
        worker *w = container_of(n, &worker::hentry);
        if (w->current_work == work && w->current_fn == work->func)
            return w;
    }
    return nullptr;
}

void init_worker_pool_for_test(worker_pool *pool, int cpu)
{
    memset(pool, 0, sizeof(*pool));
    raw_spin_lock_init(&pool->lock);
    pool->cpu = cpu;
    pool->node = -1;
    pool->id = -1;
    pool->flags = POOLF_DISASSOCIATED;
    pool->last_progress = jiffies;
    INIT_LIST_HEAD(&pool->ready_list);
    INIT_LIST_HEAD(&pool->idle_workers);
    INIT_LIST_HEAD(&pool->workers);
    pool->refcnt = 1;
}

static worker *first_idle_worker(worker_pool *pool)
{
    if (list_empty(&pool->idle_workers))
        return nullptr;
    return container_of(pool->idle_workers.next, &worker::link);
}

static void kick_pool(worker_pool *pool)
{
    worker *w = first_idle_worker(pool);
    if (w && w->task)
        wake_up_process(w->task);
}

static bool need_more_worker(worker_pool *pool)
{
    return !list_empty(&pool->ready_list) && !pool->running_count;
}

static void worker_set_flags(worker *w, unsigned int flags)
{
    if ((flags & WKF_NOT_RUNNING) && !(w->flags & WKF_NOT_RUNNING))
        w->pool->running_count--;
    w->flags |= flags;
}

static void worker_clr_flags(worker *w, unsigned int flags)
{
    const unsigned int oflags = w->flags;
    w->flags &= ~flags;
    if ((flags & WKF_NOT_RUNNING) && (oflags & WKF_NOT_RUNNING) && !(w->flags & WKF_NOT_RUNNING))
        w->pool->running_count++;
}

// ---- Active limit and completion ----

static void pwq_activate_inactive_work(pool_workqueue *pwq, work_item *work)
{
    worker_pool *pool = pwq->pool;
    if (list_empty(&pool->ready_list))
        pool->last_progress = jiffies;
    // Move the item and everything linked behind it.
    for (;;) {
        list_head *next = work->entry.next;
        const bool linked = atomic_long_read(&work->data) & WORK_DATA_LINKED;
        list_move_tail(&work->entry, &pool->ready_list);
        if (!linked)
            break;
        work = container_of(next, &work_item::entry);
    }
    pwq->active++;
}

static void pwq_activate_first_inactive(pool_workqueue *pwq)
{
    work_item *work = container_of(pwq->inactive_list.next, &work_item::entry);
    unsigned long data = static_cast<unsigned long>(atomic_long_read(&work->data));
    atomic_long_set(&work->data, static_cast<long>(data & ~WORK_DATA_INACTIVE));
    pwq_activate_inactive_work(pwq, work);
}

static void pwq_dec_nr_in_flight(pool_workqueue *pwq, unsigned long work_data)
{
    const int color = get_work_color(work_data);
    if (!(work_data & WORK_DATA_INACTIVE)) {
        pwq->active--;
        if (!list_empty(&pwq->inactive_list) && pwq->active < pwq->max_active)
            pwq_activate_first_inactive(pwq);
    }
    pwq->in_flight[color]--;
    if (pwq->flushing_color == color && !pwq->in_flight[color])
        pwq->flushing_color = -1;
    pwq->refcnt--;
}

void init_pwq(pool_workqueue *pwq, workqueue *wq, worker_pool *pool)
{
    BUG_ON(reinterpret_cast<unsigned long>(pwq) & ((1UL << WORK_DATA_FLAG_BITS) - 1));
    memset(pwq, 0, sizeof(*pwq));
    pwq->pool = pool;
    pwq->wq = wq;
    pwq->flushing_color = -1;
    pwq->refcnt = 1;
    pwq->max_active = wq->configured_max_active;
    INIT_LIST_HEAD(&pwq->inactive_list);
    INIT_LIST_HEAD(&pwq->wq_node);
}

// ---- Queueing ----

static void insert_work(pool_workqueue *pwq, work_item *work, list_head *head, unsigned long extra)
{
    set_work_pwq(work, pwq, extra);
    list_add_tail(&work->entry, head);
    pwq->refcnt++;
}

static pool_workqueue *pick_pwq(int cpu, workqueue *wq)
{
    if (wq->flags & WQF_UNBOUND)
        return wq->default_pwq;
    if (cpu == WORK_CPU_UNBOUND)
        cpu = static_cast<int>(raw_smp_processor_id());
    return wq->percpu_pwqs[cpu];
}

void __queue_work(int cpu, workqueue *wq, work_item *work) KOVRA_NO_TSA
{
    if (unlikely(wq->flags & WQF_DRAINING)) {
        WARN_ON_ONCE(1);
        return;
    }
    pool_workqueue *pwq = pick_pwq(cpu, wq);

    // An instance still running elsewhere keeps the item on its pool.
    worker_pool *last_pool = get_work_pool(work);
    if (last_pool && last_pool != pwq->pool) {
        raw_spin_lock(&last_pool->lock);
        worker *w = find_worker_executing_work(last_pool, work);
        if (w && w->current_pool_wq->wq == wq) {
            pwq = w->current_pool_wq;
        } else {
            raw_spin_unlock(&last_pool->lock);
            raw_spin_lock(&pwq->pool->lock);
        }
    } else {
        raw_spin_lock(&pwq->pool->lock);
    }
    worker_pool *pool = pwq->pool;

    if (WARN_ON_ONCE(!list_empty(&work->entry))) {
        raw_spin_unlock(&pool->lock);
        return;
    }
    pwq->in_flight[pwq->queue_color]++;
    unsigned long work_flags = static_cast<unsigned long>(pwq->queue_color) << WORK_DATA_COLOR_SHIFT;
    list_head *worklist;
    if (pwq->active < pwq->max_active) {
        pwq->active++;
        worklist = &pool->ready_list;
        if (list_empty(worklist))
            pool->last_progress = jiffies;
    } else {
        work_flags |= WORK_DATA_INACTIVE;
        worklist = &pwq->inactive_list;
    }
    insert_work(pwq, work, worklist, work_flags);
    if (!pool->running_count)
        kick_pool(pool);
    raw_spin_unlock(&pool->lock);
}

bool queue_work_on(int cpu, workqueue *wq, work_item *work)
{
    unsigned long flags;
    local_irq_save(flags);
    bool ret = false;
    const long old = __atomic_fetch_or(&work->data.counter, static_cast<long>(WORK_DATA_PENDING),
                                       __ATOMIC_SEQ_CST);
    if (!(old & WORK_DATA_PENDING)) {
        __queue_work(cpu, wq, work);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

bool schedule_work(work_item *work)
{
    return queue_work(system_wq, work);
}

// ---- Running items ----

static worker *current_wq_worker()
{
    if (in_task() && (current->flags & PF_WQ_WORKER))
        return static_cast<worker *>(current->worker_private);
    return nullptr;
}

work_item *current_work()
{
    worker *w = current_wq_worker();
    return w ? w->current_work : nullptr;
}

static void move_linked_works(work_item *work, list_head *head)
{
    for (;;) {
        list_head *next = work->entry.next;
        const bool linked = atomic_long_read(&work->data) & WORK_DATA_LINKED;
        list_move_tail(&work->entry, head);
        if (!linked)
            break;
        work = container_of(next, &work_item::entry);
    }
}

void process_one_work(worker *worker, work_item *work) KOVRA_NO_TSA
{
    pool_workqueue *pwq = get_work_pwq(work);
    worker_pool *pool = worker->pool;
    const bool cpu_intensive = pwq->wq->flags & WQF_CPU_INTENSIVE;

    // Never run one item twice at once: queue behind the running instance.
    if (struct worker *collision = find_worker_executing_work(pool, work)) {
        move_linked_works(work, &collision->run_next);
        return;
    }
    hlist_node *hn = &worker->hentry;
    hlist_add_head(hn, &pool->busy_table[busy_hash(work)]);
    worker->current_work = work;
    worker->current_fn = work->func;
    worker->current_pool_wq = pwq;
    const unsigned long work_data = static_cast<unsigned long>(atomic_long_read(&work->data));
    worker->current_colour = get_work_color(work_data);
    strscpy(worker->desc, pwq->wq->name, sizeof(worker->desc));
    list_del_init(&work->entry);

    if (cpu_intensive)
        worker_set_flags(worker, WKF_CPU_INTENSIVE);
    if (need_more_worker(pool))
        kick_pool(pool);

    set_work_pool_and_clear_pending(work, pool->id);
    raw_spin_unlock_irq(&pool->lock);

    worker->current_fn(work);

    if (unlikely(preempt_count()))
        pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %ps\n",
               current->comm, static_cast<unsigned int>(preempt_count()), current->pid_nr,
               reinterpret_cast<void *>(worker->current_fn));

    raw_spin_lock_irq(&pool->lock);
    if (cpu_intensive)
        worker_clr_flags(worker, WKF_CPU_INTENSIVE);
    worker->last_func = worker->current_fn;
    hlist_del_init(hn);
    worker->current_work = nullptr;
    worker->current_fn = nullptr;
    worker->current_pool_wq = nullptr;
    worker->current_colour = 0x7FFFFFFF;
    pwq_dec_nr_in_flight(pwq, work_data);
}

static void process_scheduled_works(worker *worker) KOVRA_NO_TSA
{
    while (!list_empty(&worker->run_next)) {
        work_item *work = container_of(worker->run_next.next, &work_item::entry);
        process_one_work(worker, work);
    }
}

// ---- Workers ----

static void worker_enter_idle(worker *worker)
{
    worker_pool *pool = worker->pool;
    if (WARN_ON_ONCE(worker->flags & WKF_IDLE))
        return;
    worker->flags |= WKF_IDLE;
    pool->idle_count++;
    worker->idle_since = jiffies;
    list_add(&worker->link, &pool->idle_workers);
}

static void worker_leave_idle(worker *worker)
{
    worker_pool *pool = worker->pool;
    if (WARN_ON_ONCE(!(worker->flags & WKF_IDLE)))
        return;
    worker->flags &= ~WKF_IDLE;
    pool->idle_count--;
    list_del_init(&worker->link);
}

static worker *create_worker(worker_pool *pool);

// Creates a worker while one is needed; called with the pool lock held and
// returns with it held.
static bool manage_workers(worker *worker) KOVRA_NO_TSA
{
    worker_pool *pool = worker->pool;
    if (pool->flags & POOLF_MANAGER_ACTIVE)
        return false;
    pool->flags |= POOLF_MANAGER_ACTIVE;
    pool->manager = worker;
    while (need_more_worker(pool) && !pool->idle_count) {
        raw_spin_unlock_irq(&pool->lock);
        const bool made = create_worker(pool) != nullptr;
        if (!made)
        {
            __set_current_state(TASK_INTERRUPTIBLE);
            schedule_timeout(250);
        }
        raw_spin_lock_irq(&pool->lock);
    }
    pool->manager = nullptr;
    pool->flags &= ~POOLF_MANAGER_ACTIVE;
    return true;
}

static int worker_thread(void *data) KOVRA_NO_TSA
{
    worker *worker = static_cast<struct worker *>(data);
    worker_pool *pool = worker->pool;
    current->flags |= PF_WQ_WORKER;
    current->worker_private = worker;
    for (;;) {
        raw_spin_lock_irq(&pool->lock);
        if (unlikely(worker->flags & WKF_DIE)) {
            raw_spin_unlock_irq(&pool->lock);
            current->flags &= ~PF_WQ_WORKER;
            strscpy(current->comm, "kworker/dying", sizeof(current->comm));
            list_del(&worker->pool_node);
            kfree(worker);
            return 0;
        }
        worker_leave_idle(worker);
    recheck:
        if (need_more_worker(pool)) {
            if (!pool->idle_count && manage_workers(worker))
                goto recheck;
            WARN_ON_ONCE(!list_empty(&worker->run_next));
            worker_clr_flags(worker, WKF_PREP | WKF_REBOUND);
            do {
                pool->last_progress = jiffies;
                work_item *work = container_of(pool->ready_list.next, &work_item::entry);
                if (!(atomic_long_read(&work->data) & WORK_DATA_LINKED)) {
                    process_one_work(worker, work);
                    process_scheduled_works(worker);
                } else {
                    move_linked_works(work, &worker->run_next);
                    process_scheduled_works(worker);
                }
            } while (!list_empty(&pool->ready_list) && pool->running_count <= 1);
            worker_set_flags(worker, WKF_PREP);
        }
        worker_enter_idle(worker);
        __set_current_state(TASK_IDLE);
        raw_spin_unlock_irq(&pool->lock);
        schedule();
    }
}

static worker *create_worker(worker_pool *pool) KOVRA_NO_TSA
{
    worker *w = static_cast<worker *>(kzalloc(sizeof(worker), GFP_KERNEL));
    if (!w)
        return nullptr;
    INIT_LIST_HEAD(&w->link);
    INIT_LIST_HEAD(&w->run_next);
    INIT_LIST_HEAD(&w->pool_node);
    w->flags = WKF_PREP;
    w->current_colour = 0x7FFFFFFF;
    w->pool = pool;
    {
        raw_spin_guard g(&pool->lock);
        w->id = pool->next_worker_id++;
    }

    char id_buf[16];
    if (pool->cpu >= 0)
        snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, w->id, pool->attrs.nice < 0 ? "H" : "");
    else
        snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, w->id);
    w->task = kthread_create_on_node(worker_thread, w, pool->node, "kworker/%s", id_buf);
    if (IS_ERR(w->task)) {
        kfree(w);
        return nullptr;
    }
    set_user_nice(w->task, pool->attrs.nice);
    kthread_bind_mask(w->task, &pool->attrs.cpumask);

    mutex_lock(&pools_mutex);
    if (!(pool->flags & POOLF_DISASSOCIATED))
        kthread_set_per_cpu(w->task, pool->cpu);
    else
        w->flags |= WKF_UNBOUND;
    list_add_tail(&w->pool_node, &pool->workers);
    mutex_unlock(&pools_mutex);

    raw_spin_lock_irq(&pool->lock);
    pool->worker_count++;
    worker_enter_idle(w);
    wake_up_process(w->task);
    raw_spin_unlock_irq(&pool->lock);
    return w;
}

void wq_worker_sleeping(task_struct *task) KOVRA_NO_TSA
{
    worker *w = static_cast<worker *>(task->worker_private);
    if ((w->flags & WKF_NOT_RUNNING) || w->blocked)
        return;
    w->blocked = 1;
    worker_pool *pool = w->pool;
    raw_spin_lock_irq(&pool->lock);
    if (w->flags & WKF_NOT_RUNNING) {
        raw_spin_unlock_irq(&pool->lock);
        return;
    }
    pool->running_count--;
    if (need_more_worker(pool))
        kick_pool(pool);
    raw_spin_unlock_irq(&pool->lock);
}

void wq_worker_running(task_struct *task)
{
    worker *w = static_cast<worker *>(task->worker_private);
    if (!w->blocked)
        return;
    preempt_disable();
    if (!(w->flags & WKF_NOT_RUNNING))
        w->pool->running_count++;
    preempt_enable();
    w->blocked = 0;
}

work_func_t wq_worker_last_func(task_struct *task)
{
    return static_cast<worker *>(task->worker_private)->last_func;
}

// ---- Flushing one item ----

struct wq_barrier {
    work_item work;
    completion done;
    task_struct *task;
};

static void wq_barrier_func(work_item *work)
{
    complete(&container_of(work, &wq_barrier::work)->done);
}

bool flush_work(work_item *work) KOVRA_NO_TSA
{
    if (WARN_ON(!workqueues_online) || WARN_ON(!work->func))
        return false;
    worker_pool *pool = get_work_pool(work);
    if (!pool)
        return false;
    raw_spin_lock_irq(&pool->lock);
    pool_workqueue *pwq = get_work_pwq(work);
    worker *w = nullptr;
    if (pwq) {
        if (pwq->pool != pool) {
            raw_spin_unlock_irq(&pool->lock);
            return false;
        }
    } else {
        w = find_worker_executing_work(pool, work);
        if (!w) {
            raw_spin_unlock_irq(&pool->lock);
            return false;
        }
        pwq = w->current_pool_wq;
    }

    wq_barrier barr;
    INIT_WORK(&barr.work, wq_barrier_func);
    atomic_long_set(&barr.work.data, static_cast<long>(WORK_DATA_NO_POOL | WORK_DATA_PENDING));
    init_completion(&barr.done);
    barr.task = current;

    list_head *head;
    unsigned long linked = 0;
    int color;
    if (w) {
        head = w->run_next.next;
        color = w->current_colour;
    } else {
        const unsigned long data = static_cast<unsigned long>(atomic_long_read(&work->data));
        head = work->entry.next;
        color = get_work_color(data);
        linked = data & WORK_DATA_LINKED;
        atomic_long_set(&work->data, static_cast<long>(data | WORK_DATA_LINKED));
    }
    pwq->in_flight[color]++;
    insert_work(pwq, &barr.work, head,
                WORK_DATA_INACTIVE | linked | (static_cast<unsigned long>(color) << WORK_DATA_COLOR_SHIFT));
    raw_spin_unlock_irq(&pool->lock);
    wait_for_completion(&barr.done);
    return true;
}

unsigned int work_busy(work_item *work) KOVRA_NO_TSA
{
    unsigned int ret = work_pending(work) ? 1 : 0;
    worker_pool *pool = get_work_pool(work);
    if (pool) {
        raw_spin_guard g(&pool->lock);
        if (find_worker_executing_work(pool, work))
            ret |= 2;
    }
    return ret;
}

// ---- Workqueues ----

static int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
    const int lim = (flags & WQF_UNBOUND)
                        ? max(4 * static_cast<int>(nr_cpu_ids), WQ_UNBOUND_MAX_ACTIVE)
                        : WQ_MAX_ACTIVE;
    if (max_active < 1 || max_active > lim)
        pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
                max_active, name, 1, lim);
    return min(max(max_active, 1), lim);
}

static pool_workqueue *alloc_pwq(workqueue *wq, worker_pool *pool)
{
    pool_workqueue *pwq = static_cast<pool_workqueue *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
    if (!pwq)
        return nullptr;
    init_pwq(pwq, wq, pool);
    list_add(&pwq->wq_node, &wq->pwq_list);
    return pwq;
}

static void free_pwqs(workqueue *wq)
{
    while (!list_empty(&wq->pwq_list)) {
        pool_workqueue *pwq = container_of(wq->pwq_list.next, &pool_workqueue::wq_node);
        list_del(&pwq->wq_node);
        kmem_cache_free(pwq_cache, pwq);
    }
    kfree(wq->percpu_pwqs);
}

static int alloc_and_link_pwqs(workqueue *wq)
{
    const int prio = (wq->flags & WQF_HIGHPRI) ? 1 : 0;
    if (wq->flags & WQF_UNBOUND) {
        wq->default_pwq = alloc_pwq(wq, unbound_pools[prio]);
        return wq->default_pwq ? 0 : -ENOMEM;
    }
    // Each CPU's link is its own 256-byte aligned cache object.
    wq->percpu_pwqs = static_cast<pool_workqueue **>(kcalloc(nr_cpu_ids, sizeof(pool_workqueue *), GFP_KERNEL));
    if (!wq->percpu_pwqs)
        return -ENOMEM;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpu_worker_pools[cpu])
            continue;
        wq->percpu_pwqs[cpu] = alloc_pwq(wq, &cpu_worker_pools[cpu][prio]);
        if (!wq->percpu_pwqs[cpu]) {
            free_pwqs(wq);
            return -ENOMEM;
        }
    }
    return 0;
}

workqueue *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
    if ((flags & WQF_UNBOUND) && max_active == 1)
        flags |= WQF_ORDERED;
    workqueue *wq = static_cast<workqueue *>(kzalloc(sizeof(workqueue), GFP_KERNEL));
    if (!wq)
        return nullptr;
    va_list args;
    va_start(args, max_active);
    vsnprintf(wq->name, sizeof(wq->name), fmt, args);
    va_end(args);

    max_active = max_active ? max_active : WQ_DFL_ACTIVE;
    wq->configured_max_active = wq_clamp_max_active(max_active, flags, wq->name);
    wq->flags = flags;
    mutex_init(&wq->mutex);
    INIT_LIST_HEAD(&wq->pwq_list);
    INIT_LIST_HEAD(&wq->global_node);
    if (alloc_and_link_pwqs(wq)) {
        kfree(wq);
        return nullptr;
    }
    mutex_lock(&pools_mutex);
    list_add_tail(&wq->global_node, &workqueues);
    mutex_unlock(&pools_mutex);
    return wq;
}

// ---- Start-up ----

static int init_std_pool(worker_pool *pool, int cpu, int nice)
{
    init_worker_pool_for_test(pool, cpu);
    pool->attrs.nice = nice;
    if (cpu >= 0) {
        cpumask_set_cpu(static_cast<unsigned int>(cpu), &pool->attrs.cpumask);
        pool->node = cpu_to_node(static_cast<unsigned int>(cpu));
    } else {
        cpumask_copy(&pool->attrs.cpumask, cpu_possible_mask);
    }
    mutex_guard g(&pools_mutex);
    pool->id = idr_alloc(&pool_idr, pool, 0, 0x7FFFFFFF, GFP_KERNEL);
    return pool->id < 0 ? pool->id : 0;
}

void workqueue_init_early()
{
    pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), 256, SLAB_PANIC, nullptr);

    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpumask_test_cpu(static_cast<int>(cpu), cpu_possible_mask))
            continue;
        cpu_worker_pools[cpu] = static_cast<worker_pool *>(
            kmalloc(sizeof(worker_pool) * NR_STD_WORKER_POOLS, GFP_KERNEL));
        BUG_ON(!cpu_worker_pools[cpu]);
        for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
            BUG_ON(init_std_pool(&cpu_worker_pools[cpu][i], static_cast<int>(cpu), std_nice[i]));
    }
    for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
        unbound_pools[i] = static_cast<worker_pool *>(kmalloc(sizeof(worker_pool), GFP_KERNEL));
        BUG_ON(!unbound_pools[i]);
        BUG_ON(init_std_pool(unbound_pools[i], -1, std_nice[i]));
    }

    system_wq = alloc_workqueue("events", 0, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQF_HIGHPRI, 0);
    system_long_wq = alloc_workqueue("events_long", 0, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQF_UNBOUND,
                                        max(4 * static_cast<int>(nr_cpu_ids), WQ_UNBOUND_MAX_ACTIVE));
    system_freezable_wq = alloc_workqueue("events_freezable", WQF_FREEZABLE, 0);
    system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQF_POWER_EFFICIENT, 0);
    system_freezable_power_efficient_wq =
        alloc_workqueue("events_freezable_power_efficient", WQF_FREEZABLE | WQF_POWER_EFFICIENT, 0);
    BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
           !system_freezable_wq || !system_power_efficient_wq || !system_freezable_power_efficient_wq);
}

void workqueue_init()
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpumask_test_cpu(static_cast<int>(cpu), cpu_online_mask))
            continue;
        for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
            worker_pool *pool = &cpu_worker_pools[cpu][i];
            pool->flags &= ~POOLF_DISASSOCIATED;
            BUG_ON(!create_worker(pool));
        }
    }
    for (worker_pool *pool : unbound_pools)
        BUG_ON(!create_worker(pool));
    workqueues_online = true;
}
