// Scalable bitmaps of tags spread over cache lines, with per-CPU allocation
// hints, and tag queues that wake waiters for free tags in batches.
#pragma once

#include <kovra/atomic.h>
#include <kovra/gfp.h>
#include <kovra/list.h>
#include <kovra/percpu.h>
#include <kovra/spinlock.h>

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH 8

// The word and its cleared mask sit on separate 64-byte lines so that
// allocators and freers do not share one.
struct sbitmap_map_word {
    unsigned long word; // bit set = in use
    char pad0[56];
    unsigned long cleared; // freed but not yet folded back into word
    raw_spinlock_t swap_lock;
    char pad1[52];
};
static_assert(sizeof(sbitmap_map_word) == 128);
static_assert(__builtin_offsetof(sbitmap_map_word, cleared) == 64);

struct sbitmap {
    unsigned int depth;
    unsigned int shift; // log2 of the bits per word
    unsigned int map_nr;
    bool round_robin;
    sbitmap_map_word *map;
    unsigned int *alloc_hint; // per-CPU
};

// Waiting for a tag. Until the scheduler's wait queues exist the queue keeps
// its own small ones; an entry's wake routine says what waking it means.
struct sbq_wait_queue_head;

struct sbq_wait_queue_entry {
    list_head entry; // initialise empty before first use
    sbq_wait_queue_head *queue; // the queue the entry was last put on
    bool exclusive;
    void (*wake)(sbq_wait_queue_entry *wq_entry);
    void *private_data;
};

struct sbq_wait_queue_head {
    spinlock_t lock;
    list_head head;
    char pad[64 - sizeof(spinlock_t) - sizeof(list_head)];
};
static_assert(sizeof(sbq_wait_queue_head) == 64);

struct sbitmap_queue;

struct sbq_waiter {
    sbitmap_queue *sbq; // the queue this waiter is counted on, or none
    sbq_wait_queue_entry wait;
};

struct sbitmap_queue {
    sbitmap sb;
    unsigned int wake_batch;
    atomic_t wake_index;
    sbq_wait_queue_head *ws;
    atomic_t ws_active;
    unsigned int min_shallow_depth;
    atomic_t completion_cnt;
    atomic_t wakeup_cnt;
};

int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
                      bool round_robin, bool alloc_hint);
void sbitmap_free(sbitmap *sb);
void sbitmap_resize(sbitmap *sb, unsigned int depth);
int sbitmap_get(sbitmap *sb);
int sbitmap_get_shallow(sbitmap *sb, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const sbitmap *sb);
unsigned int __sbitmap_weight(const sbitmap *sb, bool set);
unsigned int sbitmap_weight(const sbitmap *sb);

int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
                            gfp_t flags, int node);
void sbitmap_queue_free(sbitmap_queue *sbq);
void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth);
int __sbitmap_queue_get(sbitmap_queue *sbq);
int sbitmap_queue_get_shallow(sbitmap_queue *sbq, unsigned int shallow_depth);
unsigned long __sbitmap_queue_get_batch(sbitmap_queue *sbq, int nr_tags, unsigned int *offset);
void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_clear_batch(sbitmap_queue *sbq, int offset, int *tags, int nr_tags);
void sbitmap_queue_wake_up(sbitmap_queue *sbq, int nr);
void sbitmap_queue_wake_all(sbitmap_queue *sbq);
void sbitmap_queue_min_shallow_depth(sbitmap_queue *sbq, unsigned int min_shallow_depth);
void sbitmap_queue_recalculate_wake_batch(sbitmap_queue *sbq, unsigned int users);

void sbitmap_prepare_to_wait(sbitmap_queue *sbq, sbq_wait_queue_head *ws, sbq_waiter *sbq_wait);
void sbitmap_finish_wait(sbitmap_queue *sbq, sbq_wait_queue_head *ws, sbq_waiter *sbq_wait);
void sbitmap_add_wait_queue(sbitmap_queue *sbq, sbq_wait_queue_head *ws, sbq_waiter *sbq_wait);
void sbitmap_del_wait_queue(sbq_waiter *sbq_wait);

static inline void sbitmap_queue_clear_tag(sbitmap_queue *sbq, unsigned int nr)
{
    sbitmap_queue_clear(sbq, nr, raw_smp_processor_id());
}
