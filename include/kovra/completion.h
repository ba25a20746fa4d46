// Completions: a count of finished events that waiters consume one at a
// time, on a simple wait queue.
#pragma once

#include <kovra/swait.h>

// Done for every present and future waiter.
#define COMPLETION_ALL_DONE 0xFFFFFFFFu

struct completion {
    unsigned int done;
    swait_queue_head wait;
};

static inline void init_completion(completion *x)
{
    x->done = 0;
    init_swait_queue_head(&x->wait);
}

// Re-arm; only while nobody waits.
static inline void reinit_completion(completion *x)
{
    x->done = 0;
}

void complete(completion *x);
void complete_all(completion *x);
bool try_wait_for_completion(completion *x);
bool completion_done(completion *x);

void wait_for_completion(completion *x);
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout);
void wait_for_completion_io(completion *x);
unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout);
int wait_for_completion_interruptible(completion *x);
long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout);
int wait_for_completion_killable(completion *x);
long wait_for_completion_killable_timeout(completion *x, unsigned long timeout);
int wait_for_completion_state(completion *x, unsigned int state);
