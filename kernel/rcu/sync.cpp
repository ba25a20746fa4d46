// rcu_sync: writers move readers off their fast path for as long as any
// writer is inside, with a grace period at each switch so that no reader
// ever straddles the change.

#include <kovra/bug.h>
#include <kovra/rcu_sync.h>

namespace {

// The wait queue's lock guards state and count; the analysis cannot follow
// it through the record pointer.
void sync_lock(rcu_sync *rsp) KOVRA_NO_TSA { spin_lock(&rsp->gp_wait.lock); }
void sync_unlock(rcu_sync *rsp) KOVRA_NO_TSA { spin_unlock(&rsp->gp_wait.lock); }

void rcu_sync_call(rcu_sync *rsp)
{
    call_rcu(&rsp->cb_head, rcu_sync_func);
}

} // namespace

void rcu_sync_init(rcu_sync *rsp)
{
    rsp->gp_state = GP_IDLE;
    rsp->gp_count = 0;
    rsp->cb_head = {};
    init_waitqueue_head(&rsp->gp_wait);
}

// Only before any reader can look: no lock, no grace period.
void rcu_sync_enter_start(rcu_sync *rsp)
{
    rsp->gp_count++;
    rsp->gp_state = GP_PASSED;
}

void rcu_sync_func(rcu_callback *rhp) KOVRA_NO_TSA
{
    rcu_sync *rsp = container_of(rhp, &rcu_sync::cb_head);
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_IDLE);
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);

    const unsigned long flags = spin_lock_irqsave(&rsp->gp_wait.lock);
    if (rsp->gp_count) {
        // A writer came in meanwhile: readers are still on the slow path,
        // so it may go on at once.
        WRITE_ONCE(rsp->gp_state, GP_PASSED);
        __wake_up_locked(&rsp->gp_wait, TASK_NORMAL, 1);
    } else if (rsp->gp_state == GP_REPLAY) {
        // A writer entered and left after our grace period began: its
        // updates need a full grace period of their own before readers
        // go back to the fast path.
        WRITE_ONCE(rsp->gp_state, GP_EXIT);
        rcu_sync_call(rsp);
    } else {
        WRITE_ONCE(rsp->gp_state, GP_IDLE);
    }
    spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

void rcu_sync_enter(rcu_sync *rsp)
{
    sync_lock(rsp);
    const int gp_state = rsp->gp_state;
    if (gp_state == GP_IDLE) {
        WRITE_ONCE(rsp->gp_state, GP_ENTER);
        WARN_ON_ONCE(rsp->gp_count);
    }
    rsp->gp_count++;
    sync_unlock(rsp);

    if (gp_state == GP_IDLE) {
        // The first writer pays the grace period itself: every reader that
        // saw IDLE is gone once it returns.
        synchronize_rcu();
        rcu_sync_func(&rsp->cb_head);
        return;
    }
    // In EXIT or REPLAY readers are still on the slow path: no wait.
    wait_event(rsp->gp_wait, READ_ONCE(rsp->gp_state) >= GP_PASSED);
}

void rcu_sync_exit(rcu_sync *rsp)
{
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_IDLE);

    sync_lock(rsp);
    // An exit without an enter must not take the count below zero: the next
    // writer would then find no writer present and let readers back on the
    // fast path while it works.
    if (WARN_ON_ONCE(rsp->gp_count == 0)) {
        sync_unlock(rsp);
        return;
    }
    if (!--rsp->gp_count) {
        if (rsp->gp_state == GP_PASSED) {
            WRITE_ONCE(rsp->gp_state, GP_EXIT);
            rcu_sync_call(rsp);
        } else if (rsp->gp_state == GP_EXIT) {
            // The queued callback must run once more.
            WRITE_ONCE(rsp->gp_state, GP_REPLAY);
        }
    }
    sync_unlock(rsp);
}

void rcu_sync_dtor(rcu_sync *rsp)
{
    WARN_ON_ONCE(READ_ONCE(rsp->gp_count));
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);

    sync_lock(rsp);
    // One more pass of the pending callback is enough: nobody can enter a
    // record that is going away.
    if (rsp->gp_state == GP_REPLAY)
        WRITE_ONCE(rsp->gp_state, GP_EXIT);
    const int gp_state = rsp->gp_state;
    sync_unlock(rsp);

    if (gp_state != GP_IDLE) {
        rcu_barrier();
        WARN_ON_ONCE(READ_ONCE(rsp->gp_state) != GP_IDLE);
    }
}
