// Deferred-free batching: the per-CPU records and the rules the batching
// follows, apart from the code that runs them.
#pragma once

#include <kovra/atomic.h>
#include <kovra/jiffies.h>
#include <kovra/rcupdate.h>
#include <kovra/shrinker.h>
#include <kovra/spinlock.h>
#include <kovra/timer.h>
#include <kovra/workqueue.h>

// One page of object addresses.
#define KVFREE_BULK_MAX_ENTR 510
struct ptr_block {
    unsigned long count;
    ptr_block *next;
    void *entries[KVFREE_BULK_MAX_ENTR];
};
static_assert(sizeof(ptr_block) == 4096);

// How long objects wait before a batch is handed off: five seconds, cut
// to one jiffy once a block's worth is waiting.
#define KFREE_DRAIN_JIFFIES (5 * HZ)


struct kfree_batch_cpu;

// A batch handed off and waiting for its grace period.
struct kfree_batch_work {
    rcu_callback rh;
    work_item work;
    bool queued;
    rcu_callback *head_free;
    ptr_block *blocks_free[2];
    kfree_batch_cpu *krcp;
};

struct kfree_batch_cpu {
    rcu_callback *head;
    ptr_block *blocks[2];
    kfree_batch_work work[2];
    raw_spinlock_t lock;
    work_item monitor;
    wheel_timer monitor_timer;
    bool initialized;
    int count;
    work_item page_fill;
    wheel_timer page_fill_timer;
    atomic_t fill_backoff;
    atomic_t fill_running;
    ptr_block *page_cache;
    int page_cache_count;
};

extern int rcu_min_cached_objs;
// Objects the batches have freed since boot.
extern atomic_long_t kfree_rcu_objects_freed;
extern int rcu_delay_page_cache_fill_msec;

// Channel 0 holds slab objects, channel 1 vmalloc ones.
int kfree_channel_of(const void *ptr);

static inline unsigned long kfree_monitor_delay(int count)
{
    return count >= KVFREE_BULK_MAX_ENTR ? 1 : KFREE_DRAIN_JIFFIES;
}

// Objects are waiting in the CPU record.
static inline bool need_offload_krc(const kfree_batch_cpu *krcp)
{
    return krcp->blocks[0] || krcp->blocks[1] || krcp->head;
}

// A slot takes a new batch only when it holds nothing: objects added to a
// slot whose grace period is already under way could be freed before a
// grace period has passed for them.
static inline bool kfree_slot_can_take(const kfree_batch_cpu *krcp, const kfree_batch_work *w)
{
    return need_offload_krc(krcp) && !w->queued && !w->blocks_free[0] && !w->blocks_free[1] &&
           !w->head_free;
}
void kfree_rcu_monitor_now(kfree_batch_cpu *krcp);
unsigned long kfree_rcu_shrink_count();
unsigned long kfree_rcu_shrink_scan(unsigned long nr_to_scan);
void kfree_rcu_batch_init();
void kfree_rcu_scheduler_running();

// The offset stored in a chained record must stay inside the first page.
static inline bool kfree_offset_is_valid(unsigned long offset)
{
    return offset < 4096;
}
