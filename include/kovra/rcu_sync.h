// A switch between a cheap reader path and a locked one: readers stay on the
// fast path while no writer is interested, and writers wait a grace period
// on the way in so that no fast-path reader overlaps them.
#pragma once

#include <kovra/rcupdate.h>
#include <kovra/wait.h>

enum { GP_IDLE = 0, GP_ENTER, GP_PASSED, GP_EXIT, GP_REPLAY };

struct rcu_sync {
    int gp_state;
    int gp_count;
    // Its lock is also the record's lock: state and count change under it.
    waitqueue_head gp_wait;
    rcu_callback cb_head;
};

void rcu_sync_init(rcu_sync *rsp);
void rcu_sync_enter_start(rcu_sync *rsp);
void rcu_sync_enter(rcu_sync *rsp);
void rcu_sync_exit(rcu_sync *rsp);
void rcu_sync_dtor(rcu_sync *rsp);
void rcu_sync_func(rcu_callback *rhp);

// Called inside an RCU read-side section: true while readers may take the
// fast path.
static inline bool rcu_sync_is_idle(const rcu_sync *rsp)
{
    return !READ_ONCE(rsp->gp_state);
}
