// RCU for the host tests: readers publish the grace-period counter they
// started under; a grace period advances the counter and waits until no
// reader still shows an older value. Read sections cost a store and a fence,
// so read-mostly structures can be measured fairly against std containers.

#include "kernel_env.h"

#include <kovra/rcupdate.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct rcu_reader {
    std::atomic<unsigned long> ctr{0}; // 0: outside any read section
    int nesting = 0;
};

std::atomic<unsigned long> gp_ctr{1};
std::mutex registry_lock;
std::vector<rcu_reader *> registry;
std::mutex gp_lock;

struct reader_slot {
    rcu_reader reader;
    reader_slot()
    {
        std::lock_guard<std::mutex> g(registry_lock);
        registry.push_back(&reader);
    }
    ~reader_slot()
    {
        std::lock_guard<std::mutex> g(registry_lock);
        for (auto &r : registry) {
            if (r == &reader) {
                r = registry.back();
                registry.pop_back();
                break;
            }
        }
    }
};

// The plain pointer keeps the read-side fast path free of the guarded
// thread-local initialisation; the slot registers the thread once.
thread_local rcu_reader *my_reader;

rcu_reader &register_reader()
{
    thread_local reader_slot slot;
    my_reader = &slot.reader;
    return slot.reader;
}

inline rcu_reader &me()
{
    rcu_reader *r = my_reader;
    return r ? *r : register_reader();
}

std::mutex deferred_lock;
rcu_callback *deferred;

} // namespace

void __rcu_read_lock()
{
    rcu_reader &r = me();
    if (r.nesting++ == 0) {
        r.ctr.store(gp_ctr.load(std::memory_order_relaxed), std::memory_order_relaxed);
        // Publish before reading anything the section protects.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

void __rcu_read_unlock()
{
    rcu_reader &r = me();
    if (--r.nesting == 0)
        r.ctr.store(0, std::memory_order_release);
}

bool rcu_read_lock_held()
{
    return me().nesting > 0;
}

void synchronize_rcu()
{
    std::lock_guard<std::mutex> gp(gp_lock);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const unsigned long now = gp_ctr.fetch_add(1, std::memory_order_seq_cst) + 1;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    rcu_reader *self = &me();
    // Readers stay registered while we look at them: a thread that exits
    // meanwhile waits for the scan to finish.
    std::lock_guard<std::mutex> g(registry_lock);
    for (rcu_reader *r : registry) {
        if (r == self)
            continue;
        for (;;) {
            const unsigned long c = r->ctr.load(std::memory_order_acquire);
            if (c == 0 || c >= now)
                break;
            std::this_thread::yield();
        }
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void kovra_rcu_defer(rcu_callback *head)
{
    std::lock_guard<std::mutex> g(deferred_lock);
    // The record may overlap words readers still load (a dead node's data):
    // store it whole, as the kernel's own callback queueing does.
    __atomic_store_n(&head->next, deferred, __ATOMIC_RELAXED);
    deferred = head;
}

void call_rcu(rcu_callback *head, void (*func)(rcu_callback *))
{
    // A caller inside a read section cannot wait for a grace period: queue
    // the callback for the next rcu_barrier().
    __atomic_store_n(&head->func, func, __ATOMIC_RELAXED);
    if (me().nesting) {
        kovra_rcu_defer(head);
        return;
    }
    synchronize_rcu();
    func(head);
}

void rcu_barrier()
{
    synchronize_rcu();
    rcu_callback *list;
    {
        std::lock_guard<std::mutex> g(deferred_lock);
        list = deferred;
        deferred = nullptr;
    }
    while (list) {
        rcu_callback *next = list->next;
        list->func(list);
        list = next;
    }
}
