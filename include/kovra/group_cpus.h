// Dividing the possible CPUs into groups of neighbours, for devices that give
// each queue or interrupt vector a set of CPUs.
#pragma once

#include <kovra/cpumask.h>

// An array of numgrps masks the caller frees with kfree, or nullptr when
// memory ran out (or no group was asked for).
cpumask *group_cpus_evenly(unsigned int numgrps);
