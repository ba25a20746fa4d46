// Per-CPU data, addressed through the per-CPU offset register.
#pragma once

#define NR_CPUS 512

extern "C" unsigned long __per_cpu_offset[NR_CPUS];
