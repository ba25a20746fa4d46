// Sequence counts: a writer makes the count odd for the length of a change,
// readers retry while it is odd or moved. The latch form keeps two copies so
// that a reader interrupting the writer always finds one complete copy.
#pragma once

#include <kovra/compiler.h>
#include <kovra/types.h>

static __always_inline void seq_cpu_relax()
{
#if defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#elif defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

struct seqcount_t {
    unsigned int sequence;
};

struct seqcount_latch_t {
    seqcount_t seqcount;
};

#define SEQCNT_ZERO(name) {0}
#define SEQCNT_LATCH_ZERO(name) {SEQCNT_ZERO(name)}

static inline void seqcount_init(seqcount_t *s) { s->sequence = 0; }

static __always_inline unsigned int raw_read_seqcount(const seqcount_t *s)
{
    return __atomic_load_n(&s->sequence, __ATOMIC_ACQUIRE);
}

// Waits for an even count and returns it.
static __always_inline unsigned int read_seqcount_begin(const seqcount_t *s)
{
    unsigned int seq;
    while ((seq = raw_read_seqcount(s)) & 1)
        seq_cpu_relax();
    return seq;
}

static __always_inline bool read_seqcount_retry(const seqcount_t *s, unsigned int start)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(&s->sequence, __ATOMIC_RELAXED) != start;
}

// Runs `read` until it sees a snapshot no writer overlapped, then returns
// what the last run returned. `read` must only load: it may run many times.
template <typename Read>
static __always_inline auto seqcount_read(const seqcount_t *s, Read read)
{
    unsigned int seq;
    decltype(read()) value;
    do {
        seq = read_seqcount_begin(s);
        value = read();
    } while (read_seqcount_retry(s, seq));
    return value;
}

static __always_inline void write_seqcount_begin(seqcount_t *s)
{
    __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

static __always_inline void write_seqcount_end(seqcount_t *s)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
}

// Bumps the count once without the odd/even protocol (the hrtimer layer's
// marker of a callback starting or finishing).
static __always_inline void raw_write_seqcount_barrier(seqcount_t *s)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

// Latch: readers use copy (count & 1); the writer switches them to the other
// copy before touching one.
static __always_inline unsigned int raw_read_seqcount_latch(const seqcount_latch_t *s)
{
    return __atomic_load_n(&s->seqcount.sequence, __ATOMIC_ACQUIRE);
}

static __always_inline bool raw_read_seqcount_latch_retry(const seqcount_latch_t *s,
                                                          unsigned int start)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(&s->seqcount.sequence, __ATOMIC_RELAXED) != start;
}

static __always_inline void raw_write_seqcount_latch(seqcount_latch_t *s)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&s->seqcount.sequence, s->seqcount.sequence + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}
