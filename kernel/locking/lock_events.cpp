// The lock group's trace points. Only data lives here, so every user of the
// lock sources links them without the probe registry.

#include "lock_events.h"

DEFINE_TRACEPOINT(contention_begin);
DEFINE_TRACEPOINT(contention_end);
