// The time tests' emulated machine: one CPU, a 62.5 MHz counter that only
// moves when a test says so, and a periodic tick driven by hand.
#pragma once

#include <kovra/types.h>

// Runs the softirq vectors raised since the last call; returns their mask.
unsigned int time_env_run_softirqs();

// Sets up timekeeping, the wheel and hrtimers once per process, with the
// test counter as the active clocksource.
void time_env_boot();
// Moves the test counter by ns (a multiple of 16 ns).
void time_env_advance_ns(u64 ns);
// One periodic tick: counter and jiffies by one tick, the tick handler's
// work, then the softirqs it raised.
void time_env_tick();
extern u64 time_env_cycles;
