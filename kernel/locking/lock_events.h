// The "lock" trace events around every contended wait. Until the tracing
// core exists they compile to nothing; the flag values are the event's.
#pragma once

#include <kovra/types.h>

#define LCB_F_SPIN 1U
#define LCB_F_READ 2U
#define LCB_F_WRITE 4U
#define LCB_F_RT 8U
#define LCB_F_PERCPU 16U
#define LCB_F_MUTEX 32U

static inline void trace_contention_begin(const void *lock_addr, unsigned int flags) {}
static inline void trace_contention_end(const void *lock_addr, int ret) {}
