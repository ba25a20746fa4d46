// The Arm generic timer as the rest of the kernel sees it.
#pragma once

#include <kovra/types.h>

// Counter frequency in Hz (0 until the timer was probed).
u32 arch_timer_get_rate();
bool arch_timer_evtstrm_available();
// The selected counter read (virtual or physical count).
extern u64 (*arch_timer_read_counter)();
