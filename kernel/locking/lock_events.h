// The "lock" trace events around every contended wait: contention_begin
// (lock address, flags) and contention_end (lock address, result). The flag
// values are the event's.
#pragma once

#include <kovra/tracepoint.h>
#include <kovra/types.h>

#define LCB_F_SPIN 1U
#define LCB_F_READ 2U
#define LCB_F_WRITE 4U
#define LCB_F_RT 8U
#define LCB_F_PERCPU 16U
#define LCB_F_MUTEX 32U

DECLARE_TRACEPOINT(contention_begin);
DECLARE_TRACEPOINT(contention_end);

// Probe signatures: the attached data first, then the event's fields.
using contention_begin_probe = void (*)(void *data, const void *lock_addr, unsigned int flags);
using contention_end_probe = void (*)(void *data, const void *lock_addr, int ret);

static inline void trace_contention_begin(const void *lock_addr, unsigned int flags)
{
    trace_point(&__tracepoint_contention_begin, lock_addr, flags);
}

static inline void trace_contention_end(const void *lock_addr, int ret)
{
    trace_point(&__tracepoint_contention_end, lock_addr, ret);
}

static inline int register_trace_contention_begin(contention_begin_probe probe, void *data)
{
    return register_trace(&__tracepoint_contention_begin, probe, data);
}
static inline int unregister_trace_contention_begin(contention_begin_probe probe, void *data)
{
    return unregister_trace(&__tracepoint_contention_begin, probe, data);
}
static inline int register_trace_contention_end(contention_end_probe probe, void *data)
{
    return register_trace(&__tracepoint_contention_end, probe, data);
}
static inline int unregister_trace_contention_end(contention_end_probe probe, void *data)
{
    return unregister_trace(&__tracepoint_contention_end, probe, data);
}

// The events' text: "%p (flags=%s)" with the flag names joined by "|", and
// "%p (ret=%d)". Return the length written, as snprintf.
int contention_begin_print(char *buf, size_t size, const void *lock_addr, unsigned int flags);
int contention_end_print(char *buf, size_t size, const void *lock_addr, int ret);
