// Host set-up for the per-CPU allocator tests: boot memory over host memory,
// a static per-CPU section of known size and content, and the possible CPUs.
#pragma once

#include <cstddef>

// Size of the test image's static per-CPU section.
constexpr size_t kStaticSize = 80 << 10;

// Fresh boot memory and CPU set; the allocator forgets its previous layout.
void percpu_env_reset(unsigned int nr_cpus);
// The byte the static section holds at offset i before set-up copies it.
unsigned char percpu_static_byte(size_t i);
