// Lock records, without their operations: the task descriptor embeds some of
// them (its priority lock and inheritance tree), so they must not pull in the
// scheduler's headers.
#pragma once

#include <kovra/compiler.h>
#include <kovra/rbtree.h>

// The queued spinlock word. Byte 0 is the lock, byte 1 the pending waiter,
// the high half the tail of the queue of waiting CPUs: (cpu + 1) << 18 |
// node index << 16. The halves and the locked byte are also written alone.
struct KOVRA_CAPABILITY("raw_spinlock") raw_spinlock_t {
    union {
        u32 val;
        struct {
            u8 locked;
            u8 pending;
        };
        struct {
            u16 locked_pending;
            u16 tail;
        };
    };
};
static_assert(sizeof(raw_spinlock_t) == 4);

#define _Q_LOCKED_VAL 1U
#define _Q_LOCKED_MASK 0xffU
#define _Q_PENDING_VAL 0x100U
#define _Q_LOCKED_PENDING_MASK 0xffffU
#define _Q_TAIL_MASK 0xffff0000U
#define _Q_TAIL_IDX_OFFSET 16
#define _Q_TAIL_CPU_OFFSET 18

// The priority-inheriting lock core under every sleeping lock. The owner word
// holds the owning task's address, with RT_MUTEX_HAS_WAITERS in bit 0 while
// waiters are queued or a slow path runs.
struct KOVRA_CAPABILITY("rt_mutex") rt_mutex_base {
    raw_spinlock_t wait_lock;
    rbtree_root_leftmost waiters KOVRA_GUARDED_BY(wait_lock);
    unsigned long owner;
};

#define RT_MUTEX_HAS_WAITERS 1UL

#define __RAW_SPIN_LOCK_UNLOCKED(name) {{0}}
#define __RT_MUTEX_BASE_INITIALIZER(name) {__RAW_SPIN_LOCK_UNLOCKED(name), RB_ROOT_CACHED, 0}

// A sleeping spinlock and a mutex are each nothing but the lock core; they are
// separate types so that the compiler keeps their operations apart.
struct KOVRA_CAPABILITY("spinlock") spinlock_t : rt_mutex_base {};
struct KOVRA_CAPABILITY("mutex") mutex : rt_mutex_base {};

// Reader-writer base of the sleeping reader-writer spinlock: readers count in
// `readers` while READER_BIAS is present; a writer holds `rtmutex`.
struct rwbase_rt {
    int readers;
    rt_mutex_base rtmutex;
};

#define READER_BIAS (1U << 31)
#define WRITER_BIAS (1U << 30)

struct KOVRA_CAPABILITY("rwlock") rwlock_t {
    rwbase_rt rwbase;
};
