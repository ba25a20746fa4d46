// The hand-driven RCU of the rcu_sync tests, and the wake-up entry the wait
// queues call, on the model scheduler.

#include "sync_env.h"

#include <mutex>
#include <vector>

#include "sched_host.h"

namespace sync_env {

std::function<void()> on_synchronize;

namespace {
std::mutex lock;
std::vector<rcu_callback *> queued;
int gp_calls;
} // namespace

void reset()
{
    std::lock_guard<std::mutex> g(lock);
    queued.clear();
    gp_calls = 0;
    on_synchronize = nullptr;
}

int synchronize_calls()
{
    std::lock_guard<std::mutex> g(lock);
    return gp_calls;
}

int pending()
{
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int>(queued.size());
}

int run_pending()
{
    std::vector<rcu_callback *> batch;
    {
        std::lock_guard<std::mutex> g(lock);
        batch.swap(queued);
    }
    for (rcu_callback *rhp : batch)
        rhp->func(rhp);
    return static_cast<int>(batch.size());
}

} // namespace sync_env

void synchronize_rcu()
{
    {
        std::lock_guard<std::mutex> g(sync_env::lock);
        sync_env::gp_calls++;
    }
    if (sync_env::on_synchronize)
        sync_env::on_synchronize();
}

void call_rcu(rcu_callback *head, void (*func)(rcu_callback *))
{
    head->func = func;
    std::lock_guard<std::mutex> g(sync_env::lock);
    sync_env::queued.push_back(head);
}

void rcu_barrier()
{
    sync_env::run_pending();
}

int try_to_wake_up(task_struct *p, unsigned int state, int)
{
    return wake_up_state(p, state);
}

// Reached only through wait_woken, which rcu_sync never uses.
long schedule_timeout(long timeout)
{
    schedule();
    return timeout;
}

bool kthread_should_stop()
{
    return false;
}
