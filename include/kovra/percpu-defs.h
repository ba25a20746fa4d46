// Static per-CPU variables: CPU 0's copy lives in the image; each CPU reaches
// its own copy at the same address plus its per-CPU offset.
#pragma once

#include <kovra/compiler.h>

#define DEFINE_PER_CPU(type, name) __section(".data..percpu") type name
#define DEFINE_PER_CPU_ALIGNED(type, name, align) __section(".data..percpu") __aligned(align) type name
#define DECLARE_PER_CPU(type, name) extern type name

extern "C" unsigned long __per_cpu_offset[];

static inline unsigned long __my_cpu_offset()
{
#ifdef KOVRA_HOST
    return 0;
#else
    unsigned long off;
    __asm__ volatile("mrs %0, tpidr_el1" : "=r"(off));
    return off;
#endif
}

// Point the calling CPU's offset register at its per-CPU area.
static inline void set_my_cpu_offset(unsigned long off)
{
#ifndef KOVRA_HOST
    __asm__ volatile("msr tpidr_el1, %0" ::"r"(off) : "memory");
#else
    (void)off;
#endif
}

template <typename T>
static inline T *__this_cpu_ptr(T *var)
{
    return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(var) + __my_cpu_offset());
}

#define per_cpu(var, cpu)                                                                    \
    (*reinterpret_cast<decltype(&(var))>(reinterpret_cast<unsigned long>(&(var)) +           \
                                         __per_cpu_offset[cpu]))
#define this_cpu_var(var) (*__this_cpu_ptr(&(var)))
#define this_cpu_read(var) READ_ONCE(this_cpu_var(var))
#define this_cpu_write(var, v) WRITE_ONCE(this_cpu_var(var), v)
