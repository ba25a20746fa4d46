// Controls of the host's per-CPU emulation: a fixed set of possible CPUs,
// the "current CPU" chosen per host thread.
#pragma once

constexpr unsigned int KOVRA_HOST_MAX_CPUS = 32;

// Which emulated CPU the calling host thread runs on (default 0).
void kovra_set_current_cpu(unsigned int cpu);
// How many CPUs exist (only while no per-CPU memory is allocated) and how
// many of them (the lowest numbered) are online.
void kovra_set_possible_cpus(unsigned int n);
void kovra_set_online_cpus(unsigned int n);
