// Freeing objects after a grace period in batches: each CPU collects object
// addresses in page-sized blocks and frees a whole batch once one grace
// period has passed for all of it, instead of queuing one callback per
// object.

#define pr_fmt(fmt) "rcu: " fmt
#define MODULE_PARAM_PREFIX "rcutree."

#include "kvfree_rcu.h"
#include "tree.h"

#include <kovra/gfp.h>
#include <kovra/jiffies.h>
#include <kovra/mm.h>
#include <kovra/moduleparam.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/timer.h>
#include <kovra/vmalloc.h>

int rcu_min_cached_objs = 5;
atomic_long_t kfree_rcu_objects_freed;
int rcu_delay_page_cache_fill_msec = 5000;
module_param(rcu_min_cached_objs, int, 0444);
module_param(rcu_delay_page_cache_fill_msec, int, 0444);

namespace {

DEFINE_PER_CPU(kfree_batch_cpu, krc);

// Light allocation: never retry, never dip into reserves, never warn.
constexpr gfp_t KFREE_BLOCK_GFP = GFP_KERNEL | __GFP_NORETRY | __GFP_NOMEMALLOC | __GFP_NOWARN;

ptr_block *get_cached_block(kfree_batch_cpu *krcp) KOVRA_REQUIRES(krcp->lock)
{
    ptr_block *b = krcp->page_cache;
    if (b) {
        krcp->page_cache = b->next;
        krcp->page_cache_count--;
    }
    return b;
}

// False when the cache is full and the caller keeps the page.
bool put_cached_block(kfree_batch_cpu *krcp, ptr_block *b) KOVRA_REQUIRES(krcp->lock)
{
    if (krcp->page_cache_count >= READ_ONCE(rcu_min_cached_objs))
        return false;
    b->next = krcp->page_cache;
    krcp->page_cache = b;
    krcp->page_cache_count++;
    return true;
}

void schedule_delayed_monitor_work(kfree_batch_cpu *krcp) KOVRA_REQUIRES(krcp->lock)
{
    const unsigned long delay = kfree_monitor_delay(krcp->count);
    const unsigned long when = jiffies + delay;
    if (timer_pending(&krcp->monitor_timer)) {
        // Only ever pulled forward.
        timer_reduce(&krcp->monitor_timer, when);
        return;
    }
    mod_timer(&krcp->monitor_timer, when);
}

void run_page_cache_worker(kfree_batch_cpu *krcp)
{
    if (READ_ONCE(rcu_scheduler_active) != RCU_SCHEDULER_RUNNING ||
        atomic_xchg(&krcp->fill_running, 1))
        return;
    if (atomic_read(&krcp->fill_backoff))
        mod_timer(&krcp->page_fill_timer,
                  jiffies + __msecs_to_jiffies(static_cast<unsigned int>(rcu_delay_page_cache_fill_msec)));
    else
        queue_work(system_highpri_wq, &krcp->page_fill);
}

// Store `ptr` in the channel's newest block, starting a block when needed.
// The lock may be dropped to allocate when `can_sleep`.
bool add_ptr_to_block(kfree_batch_cpu *krcp, void *ptr, bool can_sleep, unsigned long *flags)
    KOVRA_REQUIRES(krcp->lock)
{
    const int ch = kfree_channel_of(ptr);
    ptr_block *b = krcp->blocks[ch];
    if (!b || b->count == KVFREE_BULK_MAX_ENTR) {
        b = get_cached_block(krcp);
        if (!b && can_sleep) {
            raw_spin_unlock_irqrestore(&krcp->lock, *flags);
            b = reinterpret_cast<ptr_block *>(__get_free_page(KFREE_BLOCK_GFP));
            *flags = raw_spin_lock_irqsave(&krcp->lock);
        }
        if (!b)
            return false;
        b->count = 0;
        b->next = krcp->blocks[ch];
        krcp->blocks[ch] = b;
    }
    b->entries[b->count++] = ptr;
    return true;
}

void free_block_objects(int ch, ptr_block *b)
{
    if (ch == 0) {
        kmem_cache_free_bulk(nullptr, b->count, b->entries);
    } else {
        for (unsigned long i = 0; i < b->count; i++)
            vfree(b->entries[i]);
    }
}

// Runs once a grace period has passed since the slot was handed off.
void kfree_rcu_work(work_item *work)
{
    kfree_batch_work *krwp = container_of(work, &kfree_batch_work::work);
    kfree_batch_cpu *krcp = krwp->krcp;
    unsigned long flags = raw_spin_lock_irqsave(&krcp->lock);
    ptr_block *blocks[2] = {krwp->blocks_free[0], krwp->blocks_free[1]};
    rcu_callback *head = krwp->head_free;
    krwp->blocks_free[0] = krwp->blocks_free[1] = nullptr;
    krwp->head_free = nullptr;
    krwp->queued = false;
    raw_spin_unlock_irqrestore(&krcp->lock, flags);

    for (int ch = 0; ch < 2; ch++) {
        for (ptr_block *b = blocks[ch], *next; b; b = next) {
            next = b->next;
            free_block_objects(ch, b);
            atomic_long_add(static_cast<long>(b->count), &kfree_rcu_objects_freed);
            flags = raw_spin_lock_irqsave(&krcp->lock);
            const bool cached = put_cached_block(krcp, b);
            raw_spin_unlock_irqrestore(&krcp->lock, flags);
            if (!cached)
                free_page(reinterpret_cast<unsigned long>(b));
        }
    }
    for (rcu_callback *r = head, *next; r; r = next) {
        next = r->next;
        const unsigned long offset = reinterpret_cast<unsigned long>(r->func);
        if (WARN_ON_ONCE(!kfree_offset_is_valid(offset)))
            continue;
        kvfree(reinterpret_cast<char *>(r) - offset);
        atomic_long_inc(&kfree_rcu_objects_freed);
    }
}

void kfree_rcu_work_after_gp(rcu_callback *rh)
{
    kfree_batch_work *krwp = container_of(rh, &kfree_batch_work::rh);
    queue_work(system_wq, &krwp->work);
}

void kfree_rcu_monitor(work_item *work)
{
    kfree_batch_cpu *krcp = container_of(work, &kfree_batch_cpu::monitor);
    kfree_rcu_monitor_now(krcp);
}

void kfree_monitor_timer_fn(wheel_timer *t)
{
    kfree_batch_cpu *krcp = container_of(t, &kfree_batch_cpu::monitor_timer);
    queue_work(system_wq, &krcp->monitor);
}

void fill_page_cache_func(work_item *work)
{
    kfree_batch_cpu *krcp = container_of(work, &kfree_batch_cpu::page_fill);
    const int nr = atomic_read(&krcp->fill_backoff) ? 1 : READ_ONCE(rcu_min_cached_objs);
    for (int i = 0; i < nr; i++) {
        auto *b = reinterpret_cast<ptr_block *>(__get_free_page(KFREE_BLOCK_GFP));
        if (!b)
            break;
        unsigned long flags = raw_spin_lock_irqsave(&krcp->lock);
        const bool added = put_cached_block(krcp, b);
        raw_spin_unlock_irqrestore(&krcp->lock, flags);
        if (!added) {
            free_page(reinterpret_cast<unsigned long>(b));
            break;
        }
    }
    atomic_set(&krcp->fill_running, 0);
    atomic_set(&krcp->fill_backoff, 0);
}

void page_fill_timer_fn(wheel_timer *t)
{
    kfree_batch_cpu *krcp = container_of(t, &kfree_batch_cpu::page_fill_timer);
    queue_work(system_wq, &krcp->page_fill);
}

} // namespace

int kfree_channel_of(const void *ptr)
{
    return is_vmalloc_addr(ptr) ? 1 : 0;
}

// Hand the queued objects over to a free slot, which frees them after a
// grace period.
void kfree_rcu_monitor_now(kfree_batch_cpu *krcp) KOVRA_NO_TSA
{
    unsigned long flags = raw_spin_lock_irqsave(&krcp->lock);
    for (kfree_batch_work &w : krcp->work) {
        if (!kfree_slot_can_take(krcp, &w))
            continue;
        // The slot is empty: it takes everything.
        for (int ch = 0; ch < 2; ch++) {
            w.blocks_free[ch] = krcp->blocks[ch];
            krcp->blocks[ch] = nullptr;
        }
        w.head_free = krcp->head;
        krcp->head = nullptr;
        krcp->count = 0;
        w.queued = true;
        call_rcu(&w.rh, kfree_rcu_work_after_gp);
    }
    // A busy slot kept something back: try again later.
    if (need_offload_krc(krcp))
        schedule_delayed_monitor_work(krcp);
    raw_spin_unlock_irqrestore(&krcp->lock, flags);
}

void kvfree_call_rcu(rcu_callback *head, void *ptr_or_offset) KOVRA_NO_TSA
{
    const bool headless = !head;
    void *ptr = headless ? ptr_or_offset
                         : reinterpret_cast<char *>(head) - reinterpret_cast<unsigned long>(ptr_or_offset);
    if (!ptr)
        return;
    bool queued = false;
    unsigned long flags;
    local_irq_save(flags);
    kfree_batch_cpu *krcp = __this_cpu_ptr(&krc);
    raw_spin_lock(&krcp->lock);
    if (krcp->initialized && add_ptr_to_block(krcp, ptr, headless, &flags)) {
        queued = true;
    } else {
        run_page_cache_worker(krcp);
        if (!headless) {
            head->func = reinterpret_cast<void (*)(rcu_callback *)>(ptr_or_offset);
            head->next = krcp->head;
            krcp->head = head;
            queued = true;
        }
    }
    if (queued) {
        krcp->count++;
        if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_RUNNING)
            schedule_delayed_monitor_work(krcp);
    }
    raw_spin_unlock_irqrestore(&krcp->lock, flags);
    if (!queued) {
        // No room and no page: wait out the grace period here instead.
        synchronize_rcu();
        kvfree(ptr);
    }
}

unsigned long kfree_rcu_shrink_count()
{
    unsigned long count = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        kfree_batch_cpu *krcp = &per_cpu(krc, cpu);
        count += static_cast<unsigned long>(READ_ONCE(krcp->count) + READ_ONCE(krcp->page_cache_count));
        atomic_set(&krcp->fill_backoff, 1);
    }
    return count;
}

unsigned long kfree_rcu_shrink_scan(unsigned long nr_to_scan) KOVRA_NO_TSA
{
    unsigned long freed = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        kfree_batch_cpu *krcp = &per_cpu(krc, cpu);
        unsigned long flags = raw_spin_lock_irqsave(&krcp->lock);
        ptr_block *spare = krcp->page_cache;
        const int nspare = krcp->page_cache_count;
        krcp->page_cache = nullptr;
        krcp->page_cache_count = 0;
        const unsigned long n = static_cast<unsigned long>(krcp->count + nspare);
        raw_spin_unlock_irqrestore(&krcp->lock, flags);
        for (ptr_block *b = spare, *next; b; b = next) {
            next = b->next;
            free_page(reinterpret_cast<unsigned long>(b));
        }
        kfree_rcu_monitor_now(krcp);
        freed += n;
        if (n >= nr_to_scan)
            break;
        nr_to_scan -= n;
    }
    return freed ? freed : SHRINK_STOP;
}

void kfree_rcu_scheduler_running() KOVRA_NO_TSA
{
    int cpu;
    for_each_possible_cpu(cpu) {
        kfree_batch_cpu *krcp = &per_cpu(krc, cpu);
        unsigned long flags = raw_spin_lock_irqsave(&krcp->lock);
        if (need_offload_krc(krcp))
            schedule_delayed_monitor_work(krcp);
        raw_spin_unlock_irqrestore(&krcp->lock, flags);
    }
}

namespace {

unsigned long kfree_rcu_shrink_count_cb(shrinker *, shrink_control *)
{
    const unsigned long n = kfree_rcu_shrink_count();
    return n ? n : SHRINK_EMPTY;
}

unsigned long kfree_rcu_shrink_scan_cb(shrinker *, shrink_control *sc)
{
    return kfree_rcu_shrink_scan(sc->nr_to_scan);
}

shrinker kfree_rcu_shrinker = {
    .count_objects = kfree_rcu_shrink_count_cb,
    .scan_objects = kfree_rcu_shrink_scan_cb,
    .batch = 0,
    .seeks = DEFAULT_SEEKS,
    .flags = 0,
    .list = {},
    .name = nullptr,
    .private_data = nullptr,
};

} // namespace

void kfree_rcu_batch_init()
{
    if (rcu_delay_page_cache_fill_msec < 0 || rcu_delay_page_cache_fill_msec > 100 * 1000) {
        rcu_delay_page_cache_fill_msec =
            rcu_delay_page_cache_fill_msec < 0 ? 0 : 100 * 1000;
        pr_info("Adjusting rcutree.rcu_delay_page_cache_fill_msec to %d ms.\n",
                rcu_delay_page_cache_fill_msec);
    }
    int cpu;
    for_each_possible_cpu(cpu) {
        kfree_batch_cpu *krcp = &per_cpu(krc, cpu);
        raw_spin_lock_init(&krcp->lock);
        for (kfree_batch_work &w : krcp->work) {
            INIT_WORK(&w.work, kfree_rcu_work);
            w.krcp = krcp;
        }
        INIT_WORK(&krcp->monitor, kfree_rcu_monitor);
        timer_setup(&krcp->monitor_timer, kfree_monitor_timer_fn, 0);
        INIT_WORK(&krcp->page_fill, fill_page_cache_func);
        timer_setup(&krcp->page_fill_timer, page_fill_timer_fn, 0);
        krcp->initialized = true;
    }
    if (register_shrinker(&kfree_rcu_shrinker, "rcu-kfree"))
        pr_err("Failed to register kfree_rcu() shrinker!\n");
}
