// Attaching and detaching trace point probes. The probe array of a point is
// copied on every change and published whole: emitting sites read it with
// preemption disabled and never take a lock, and an old array is freed only
// after a grace period has passed for them.

#include <kovra/errno.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <kovra/tracepoint.h>

namespace {

DEFINE_MUTEX(tracepoints_mutex);

// Entries in the array, detached slots included.
int nr_funcs(const tracepoint_func *funcs)
{
    int n = 0;
    if (funcs)
        while (funcs[n].func)
            n++;
    return n;
}

int nr_live(const tracepoint_func *funcs, int n)
{
    int live = 0;
    for (int i = 0; i < n; i++)
        live += funcs[i].func != TRACEPOINT_STUB;
    return live;
}

// A new array of the live entries of `old` except `skip`, with room for
// `extra` more; null when memory is short.
tracepoint_func *copy_funcs(const tracepoint_func *old, int n, int skip, int extra)
{
    auto *funcs = static_cast<tracepoint_func *>(kmalloc(sizeof(tracepoint_func) * (n + extra + 1), GFP_KERNEL));
    if (!funcs)
        return nullptr;
    int j = 0;
    for (int i = 0; i < n; i++)
        if (i != skip && old[i].func != TRACEPOINT_STUB)
            funcs[j++] = old[i];
    funcs[j] = {nullptr, nullptr};
    return funcs;
}

void release_funcs(tracepoint_func *old)
{
    if (!old)
        return;
    // Preemption-disabled sections are readers of the normal flavour.
    synchronize_rcu();
    kfree(old);
}

} // namespace

int tracepoint_probe_register(tracepoint *tp, void *probe, void *data)
{
    if (!probe || probe == TRACEPOINT_STUB)
        return -EINVAL;
    tracepoint_func *old;
    {
        mutex_guard g(&tracepoints_mutex);
        old = tp->funcs;
        const int n = nr_funcs(old);
        for (int i = 0; i < n; i++)
            if (old[i].func == probe && old[i].data == data)
                return -EEXIST;
        tracepoint_func *funcs = copy_funcs(old, n, -1, 1);
        if (!funcs)
            return -ENOMEM;
        const int live = nr_funcs(funcs);
        funcs[live] = {probe, data};
        funcs[live + 1] = {nullptr, nullptr};
        rcu_assign_pointer(tp->funcs, funcs);
        // The array is in place before any site can branch to the loop.
        if (live == 0)
            static_branch_inc(&tp->key);
    }
    release_funcs(old);
    return 0;
}

int tracepoint_probe_unregister(tracepoint *tp, void *probe, void *data)
{
    tracepoint_func *old;
    bool in_place = false;
    {
        mutex_guard g(&tracepoints_mutex);
        old = tp->funcs;
        const int n = nr_funcs(old);
        int found = -1;
        for (int i = 0; i < n; i++)
            if (old[i].func == probe && old[i].data == data)
                found = i;
        if (found < 0)
            return -ENOENT;
        tracepoint_func *funcs = nullptr;
        if (nr_live(old, n) > 1) {
            funcs = copy_funcs(old, n, found, 0);
            if (!funcs) {
                // Callers free the probe's data next: when no new array can
                // be had, the slot stops calling the probe where it is.
                WRITE_ONCE(old[found].func, TRACEPOINT_STUB);
                in_place = true;
            }
        } else {
            static_branch_dec(&tp->key);
        }
        if (!in_place)
            rcu_assign_pointer(tp->funcs, funcs);
    }
    if (in_place)
        synchronize_rcu(); // no CPU still runs the probe
    else
        release_funcs(old);
    return 0;
}

void tracepoint_synchronize_unregister()
{
    synchronize_rcu();
}
