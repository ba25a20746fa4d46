// Host wait queues for library code that sleeps (memory pools): entries are
// marked woken and removed by a wake-up, and a sleeping thread waits on one
// condition variable until its entry is marked or the timeout, counted in
// milliseconds per jiffy, runs out. Weak, so tests that build the scheduler's
// own wait queues (or their own stand-ins) keep those.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <kovra/wait.h>

namespace {

std::mutex wait_host_mutex;
std::condition_variable wait_host_cv;
thread_local wait_entry *wait_host_entry;

} // namespace

[[gnu::weak]] void __init_waitqueue_head(waitqueue_head *wq_head, const char *, void *)
{
    spin_lock_init(&wq_head->lock);
    INIT_LIST_HEAD(&wq_head->head);
}

[[gnu::weak]] void init_wait_entry(wait_entry *wq_entry, int flags)
{
    wq_entry->flags = static_cast<unsigned int>(flags);
    wq_entry->private_ = nullptr;
    wq_entry->func = nullptr;
    INIT_LIST_HEAD(&wq_entry->entry);
}

[[gnu::weak]] void prepare_to_wait(waitqueue_head *wq_head, wait_entry *wq_entry, int)
{
    std::lock_guard<std::mutex> g(wait_host_mutex);
    wq_entry->flags &= ~(WQ_FLAG_EXCLUSIVE | WQ_FLAG_WOKEN);
    if (list_empty(&wq_entry->entry))
        list_add_tail(&wq_entry->entry, &wq_head->head);
    wait_host_entry = wq_entry;
}

[[gnu::weak]] void finish_wait(waitqueue_head *, wait_entry *wq_entry)
{
    std::lock_guard<std::mutex> g(wait_host_mutex);
    list_del_init(&wq_entry->entry);
    if (wait_host_entry == wq_entry)
        wait_host_entry = nullptr;
}

[[gnu::weak]] int __wake_up(waitqueue_head *wq_head, unsigned int, int, void *)
{
    std::lock_guard<std::mutex> g(wait_host_mutex);
    while (!list_empty(&wq_head->head)) {
        wait_entry *e = list_first_entry(&wq_head->head, wait_entry, entry);
        e->flags |= WQ_FLAG_WOKEN;
        list_del_init(&e->entry);
    }
    wait_host_cv.notify_all();
    return 0;
}

[[gnu::weak]] long io_schedule_timeout(long timeout)
{
    std::unique_lock<std::mutex> g(wait_host_mutex);
    wait_entry *e = wait_host_entry;
    const bool woken = wait_host_cv.wait_for(g, std::chrono::milliseconds(timeout), [e] {
        return !e || (e->flags & WQ_FLAG_WOKEN);
    });
    return woken ? 1 : 0;
}
