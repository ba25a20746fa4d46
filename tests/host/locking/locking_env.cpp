// Timed sleeps for the lock tests' model scheduler: a bounded sleep polls the
// task's state, which a wake-up sets back to running; one jiffy is a
// millisecond here.

#include <chrono>
#include <thread>

#include "sched_host.h"

long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    using clock = std::chrono::steady_clock;
    task_struct *me = current;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout);
    while (__atomic_load_n(&me->__state, __ATOMIC_SEQ_CST) != TASK_RUNNING) {
        if (clock::now() >= deadline) {
            __set_current_state(TASK_RUNNING);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<long>(left) : 0;
}
