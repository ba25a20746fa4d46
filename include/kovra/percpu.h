// Per-CPU data, addressed through the per-CPU offset register.
#pragma once

#include <kovra/cpumask.h>
#include <kovra/gfp.h>
#include <kovra/types.h>

#define NR_CPUS 512

extern "C" unsigned long __per_cpu_offset[NR_CPUS];

// The possible and online CPUs (nr_cpu_ids, for_each_possible_cpu ...) come
// from cpumask.h.

// A per-CPU allocation is addressed by its CPU 0 copy; each CPU's copy sits
// at that address plus the CPU's offset.
#define __percpu

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void *__alloc_percpu(size_t size, size_t align);
void free_percpu(void *ptr);
// From the region kept for module per-CPU sections.
void *__alloc_reserved_percpu(size_t size, size_t align);
// Whether addr lies in some CPU's copy of the static per-CPU section; with
// can_addr, also the matching address in the boot CPU's copy.
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
bool is_kernel_percpu_address(unsigned long addr);
// Pages backing per-CPU memory, over all CPUs.
unsigned long pcpu_nr_pages();
// Boot: lay out every possible CPU's area and fill __per_cpu_offset.
void setup_per_cpu_areas();

template <typename T>
static inline T *alloc_percpu_gfp_typed(gfp_t gfp)
{
    return static_cast<T *>(__alloc_percpu_gfp(sizeof(T), alignof(T), gfp));
}
#define alloc_percpu_gfp(type, gfp) alloc_percpu_gfp_typed<type>(gfp)
#define alloc_percpu(type) alloc_percpu_gfp_typed<type>(GFP_KERNEL)

template <typename T>
static inline T *per_cpu_ptr(T *ptr, unsigned int cpu)
{
    return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(ptr) + __per_cpu_offset[cpu]);
}

// The CPU the caller runs on; stable only while preemption is off.
unsigned int raw_smp_processor_id();
#define smp_processor_id() raw_smp_processor_id()
// Disable preemption and return the CPU; put_cpu() ends the section.
unsigned int get_cpu();
void put_cpu();

template <typename T>
static inline T *this_cpu_ptr(T *ptr)
{
    return per_cpu_ptr(ptr, raw_smp_processor_id());
}
#define raw_cpu_ptr(ptr) this_cpu_ptr(ptr)
