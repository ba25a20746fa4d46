// Waiting for the generator to become ready, and the jitter fallback that
// makes entropy out of the cycle counter's scheduling noise meanwhile. Both
// need a scheduler and a running timer wheel: nothing in start-up calls
// them, only tasks that must not proceed with an unseeded generator.

#include <kovra/random.h>

#include <kovra/errno.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/timer.h>
#include <kovra/wait.h>

#include "random_internal.h"

namespace {

constexpr unsigned int NUM_TRIAL_SAMPLES = 8192;
// One fifteenth of a second of ticks: a counter slower than that gains
// nothing from the timer jitter.
constexpr unsigned int MAX_SAMPLES_PER_BIT = HZ / 15;

struct entropy_timer_state {
    unsigned long entropy;
    wheel_timer timer;
    unsigned int samples;
    unsigned int samples_per_bit;
};

// Each expiry lands at an instant the sampling loop could not predict; after
// samples_per_bit of them one bit is credited.
void entropy_timer(wheel_timer *t)
{
    entropy_timer_state *state = container_of(t, &entropy_timer_state::timer);
    if (++state->samples == state->samples_per_bit) {
        random_credit_init_bits(1);
        state->samples = 0;
    }
}

void try_to_generate_entropy()
{
    entropy_timer_state stack;
    unsigned int num_different = 0;
    unsigned long last = random_get_entropy();

    for (unsigned int i = 1; i < NUM_TRIAL_SAMPLES; i++) {
        stack.entropy = random_get_entropy();
        if (stack.entropy != last)
            num_different++;
        last = stack.entropy;
    }
    stack.samples_per_bit = DIV_ROUND_UP(NUM_TRIAL_SAMPLES, num_different + 1);
    if (stack.samples_per_bit > MAX_SAMPLES_PER_BIT)
        return;

    stack.samples = 0;
    timer_setup(&stack.timer, entropy_timer, 0);
    while (!rng_is_initialized() && !signal_pending_state(TASK_INTERRUPTIBLE, current)) {
        if (!timer_pending(&stack.timer))
            mod_timer(&stack.timer, jiffies);
        random_mix_pool_bytes(&stack.entropy, sizeof(stack.entropy));
        schedule();
        stack.entropy = random_get_entropy();
    }
    timer_delete_sync(&stack.timer);
    random_mix_pool_bytes(&stack.entropy, sizeof(stack.entropy));
}

} // namespace

int wait_for_random_bytes()
{
    waitqueue_head *wq = random_ready_wait();
    while (!rng_is_initialized()) {
        try_to_generate_entropy();
        wait_entry wait;
        init_wait_entry(&wait, 0);
        long timeout = HZ;
        int ret = 0;
        for (;;) {
            const long sig = prepare_to_wait_event(wq, &wait, TASK_INTERRUPTIBLE);
            if (rng_is_initialized())
                break;
            if (sig) {
                ret = -ERESTARTSYS;
                break;
            }
            timeout = schedule_timeout(timeout);
            if (!timeout)
                break;
        }
        finish_wait(wq, &wait);
        if (ret)
            return ret;
    }
    return 0;
}
