// Callback lists: a plain counted list for callbacks in transit, and the
// per-CPU list cut into four segments by the grace period each waits for.
// Nothing here locks; the caller protects the list.
#pragma once

#include <kovra/atomic.h>
#include <kovra/rcupdate.h>
#include <kovra/types.h>

struct rcu_cblist {
    rcu_callback *head;
    rcu_callback **tail;
    long count;
};

enum : int {
    SEG_DONE = 0,       // grace period over, ready to invoke
    SEG_WAIT = 1,       // waiting for gp_seq[SEG_WAIT]
    SEG_NEXT_READY = 2, // waiting for a later grace period
    SEG_NEXT = 3,       // newly queued, no grace period yet
    SEG_COUNT = 4,
};

#define SEGF_ENABLED 0x01
#define SEGF_CORE 0x02
#define SEGF_LOCKING 0x04
#define SEGF_CB_THREAD 0x08
#define SEGF_GP_THREAD 0x10
#define SEGF_OFFLOADED 0x20

struct rcu_segcblist {
    rcu_callback *head;
    rcu_callback **seg_tail[SEG_COUNT];
    unsigned long gp_seq[SEG_COUNT];
    atomic_long_t count;
    long seg_count[SEG_COUNT];
    u8 flags;
};

void rcu_cblist_init(rcu_cblist *list);
void rcu_cblist_enqueue(rcu_cblist *list, rcu_callback *rhp);
void rcu_cblist_flush_enqueue(rcu_cblist *target, rcu_cblist *source, rcu_callback *rhp);
rcu_callback *rcu_cblist_dequeue(rcu_cblist *list);

static inline bool rcu_segcblist_test_flags(const rcu_segcblist *l, u8 flags)
{
    return READ_ONCE(l->flags) & flags;
}

static inline bool rcu_segcblist_is_enabled(const rcu_segcblist *l)
{
    return rcu_segcblist_test_flags(l, SEGF_ENABLED);
}

static inline bool rcu_segcblist_is_offloaded(const rcu_segcblist *l)
{
    return rcu_segcblist_test_flags(l, SEGF_LOCKING);
}

static inline bool rcu_segcblist_completely_offloaded(const rcu_segcblist *l)
{
    return !rcu_segcblist_test_flags(l, SEGF_CORE) && rcu_segcblist_test_flags(l, SEGF_LOCKING);
}

static inline long rcu_segcblist_n_cbs(const rcu_segcblist *l)
{
    return atomic_long_read(&l->count);
}

static inline bool rcu_segcblist_empty(const rcu_segcblist *l)
{
    return !READ_ONCE(l->head);
}

// Nothing follows segment `seg`.
static inline bool rcu_segcblist_restempty(const rcu_segcblist *l, int seg)
{
    return !READ_ONCE(*READ_ONCE(l->seg_tail[seg]));
}

static inline bool rcu_segcblist_segempty(const rcu_segcblist *l, int seg)
{
    if (seg == SEG_DONE)
        return l->seg_tail[SEG_DONE] == &l->head;
    return l->seg_tail[seg - 1] == l->seg_tail[seg];
}

void rcu_segcblist_init(rcu_segcblist *l);
void rcu_segcblist_disable(rcu_segcblist *l);
void rcu_segcblist_offload(rcu_segcblist *l, bool on);
void rcu_segcblist_add_len(rcu_segcblist *l, long n);
void rcu_segcblist_inc_len(rcu_segcblist *l);

bool rcu_segcblist_ready_cbs(const rcu_segcblist *l);
bool rcu_segcblist_pend_cbs(const rcu_segcblist *l);
rcu_callback *rcu_segcblist_first_cb(const rcu_segcblist *l);
rcu_callback *rcu_segcblist_first_pend_cb(const rcu_segcblist *l);
bool rcu_segcblist_nextgp(const rcu_segcblist *l, unsigned long *seq);
long rcu_segcblist_n_segment_cbs(const rcu_segcblist *l);

void rcu_segcblist_enqueue(rcu_segcblist *l, rcu_callback *rhp);
bool rcu_segcblist_entrain(rcu_segcblist *l, rcu_callback *rhp);
void rcu_segcblist_extract_done_cbs(rcu_segcblist *l, rcu_cblist *out);
void rcu_segcblist_extract_pend_cbs(rcu_segcblist *l, rcu_cblist *out);
void rcu_segcblist_insert_count(rcu_segcblist *l, const rcu_cblist *from);
void rcu_segcblist_insert_done_cbs(rcu_segcblist *l, rcu_cblist *from);
void rcu_segcblist_insert_pend_cbs(rcu_segcblist *l, rcu_cblist *from);
void rcu_segcblist_advance(rcu_segcblist *l, unsigned long seq);
bool rcu_segcblist_accelerate(rcu_segcblist *l, unsigned long seq);
void rcu_segcblist_merge(rcu_segcblist *target, rcu_segcblist *source);
