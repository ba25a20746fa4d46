// Trace points: named hooks on hot paths. Each has a static key that stays
// off while no probe is attached, so an unused point costs one NOP; when on,
// the emitting site calls every attached probe with preemption disabled.
#pragma once

#include <kovra/compiler.h>
#include <kovra/preempt.h>
#include <kovra/rcupdate.h>
#include <kovra/static_key.h>

// One attached probe: the function and the data it gets as first argument.
struct tracepoint_func {
    void *func;
    void *data;
};

// A slot whose probe was detached in place (when no smaller array could be
// allocated): skipped by the emitting sites.
#define TRACEPOINT_STUB (reinterpret_cast<void *>(1UL))

struct tracepoint {
    const char *name;
    static_key_false key;
    // Null-terminated array, replaced whole on every change and read by
    // the emitting sites under preemption disabled; null when empty.
    tracepoint_func *funcs;
};

#define DEFINE_TRACEPOINT(ev) tracepoint __tracepoint_##ev = {.name = #ev, .key = STATIC_KEY_FALSE_INIT, .funcs = nullptr}
#define DECLARE_TRACEPOINT(ev) extern tracepoint __tracepoint_##ev

int tracepoint_probe_register(tracepoint *tp, void *probe, void *data);
int tracepoint_probe_unregister(tracepoint *tp, void *probe, void *data);
// Wait until no CPU can still be running a probe that was unregistered.
void tracepoint_synchronize_unregister();

// The probe call loop, reached only when the key is on.
template <typename... Args>
noinline void __do_trace(tracepoint *tp, Args... args)
{
#ifndef KOVRA_HOST
    // Probes run as readers of the normal flavour: detaching waits them out.
    preempt_disable();
#endif
    const tracepoint_func *it = rcu_dereference_raw(tp->funcs);
    if (it) {
        for (; it->func; it++) {
            void *f = READ_ONCE(it->func);
            if (f != TRACEPOINT_STUB)
                reinterpret_cast<void (*)(void *, Args...)>(f)(it->data, args...);
        }
    }
#ifndef KOVRA_HOST
    preempt_enable_notrace();
#endif
}

// The emitting site: one NOP while nothing is attached.
template <typename... Args>
[[gnu::always_inline]] inline void trace_point(tracepoint *tp, Args... args)
{
#if defined(__aarch64__) && !defined(KOVRA_HOST)
    if (static_branch_unlikely(&tp->key))
        __do_trace(tp, args...);
#else
    // Host builds read the count: not every test links the key code.
    if (atomic_read(&tp->key.key.enabled) != 0)
        __do_trace(tp, args...);
#endif
}

// Typed registration for an event whose probes take (data, Args...).
template <typename... Args>
inline int register_trace(tracepoint *tp, void (*probe)(void *, Args...), void *data)
{
    return tracepoint_probe_register(tp, reinterpret_cast<void *>(probe), data);
}

template <typename... Args>
inline int unregister_trace(tracepoint *tp, void (*probe)(void *, Args...), void *data)
{
    return tracepoint_probe_unregister(tp, reinterpret_cast<void *>(probe), data);
}
