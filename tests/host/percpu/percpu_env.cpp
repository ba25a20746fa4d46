// Host set-up for the per-CPU allocator tests.

#include "percpu_env.h"

#include "percpu-internal.h"

#include <kovra/cpumask.h>
#include <kovra/memblock.h>
#include <kovra/printk.h>

#include "kernel_env.h"
#include "physmem_host.h"

#include <cstdarg>

// The image's static per-CPU section: page aligned, as the linker places it.
asm(".pushsection .data.kovra_test_percpu,\"aw\"\n"
    ".balign 4096\n"
    ".globl __per_cpu_start\n"
    "__per_cpu_start:\n"
    ".zero 81920\n"
    ".globl __per_cpu_end\n"
    "__per_cpu_end:\n"
    ".popsection\n");

namespace {
constexpr phys_addr_t RAM_BASE = 0x40000000, RAM_SIZE = 64 << 20;
}

unsigned char percpu_static_byte(size_t i)
{
    return static_cast<unsigned char>(i * 7 + (i >> 12) + 1);
}

void percpu_env_reset(unsigned int nr_cpus)
{
    kovra_physmem_setup(RAM_BASE, RAM_SIZE);
    memblock_host_reset();
    memblock_add(RAM_BASE, RAM_SIZE);
    pcpu_host_reset();

    nr_cpu_ids = nr_cpus;
    cpumask_clear(&__cpu_possible_mask);
    for (unsigned int cpu = 0; cpu < nr_cpus; cpu++)
        cpumask_set_cpu(cpu, &__cpu_possible_mask);

    for (size_t i = 0; i < kStaticSize; i++)
        __per_cpu_start[i] = static_cast<char>(percpu_static_byte(i));
    kovra_take_log();
}

// Services the allocator calls that the shared host stand-ins leave out.
// Weak, so that a stand-in added to them later takes over.
__attribute__((weak)) unsigned int raw_smp_processor_id()
{
    return 0;
}

__attribute__((weak)) unsigned int get_cpu()
{
    return 0;
}

__attribute__((weak)) void put_cpu() {}

__attribute__((weak)) int mutex_lock_killable(struct mutex *lock) KOVRA_NO_TSA
{
    mutex_lock(lock);
    return 0;
}

__attribute__((weak)) void panic(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
    __builtin_trap();
}
