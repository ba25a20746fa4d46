// Controls of the random generator's host stand-ins.
#pragma once

#include <cstddef>
#include <vector>

struct wheel_timer;

// Words the firmware/CPU seed source and the RNDR source hand out, one per
// call for each queue entry; an empty queue means "no source".
struct random_env_sources {
    std::vector<unsigned long> seed;
    std::vector<unsigned long> rndr;
    // How many words the seed source answers per call (the firmware's three).
    size_t seed_per_call = 1;
    unsigned long counter = 0; // the cycle counter, incremented per read
    unsigned long counter_step = 1;
};
extern random_env_sources random_env;

// Timers armed by add_timer_on since the last reset.
extern std::vector<wheel_timer *> random_env_armed_timers;
extern long random_env_uptime_seconds;
