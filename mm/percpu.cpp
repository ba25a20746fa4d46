// Per-CPU areas. Until they are allocated every CPU's offset is 0, so
// per-CPU variables address their static copy in the image.

#include <kovra/percpu.h>

unsigned long __per_cpu_offset[NR_CPUS];
