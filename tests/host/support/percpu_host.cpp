// Host stand-in for per-CPU memory: one region per emulated CPU at a fixed
// stride, so per_cpu_ptr's offset arithmetic is the kernel's own.

#include "percpu_host.h"

#include <kovra/percpu.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

extern "C" unsigned long __per_cpu_offset[NR_CPUS];
unsigned long __per_cpu_offset[NR_CPUS];

namespace {

constexpr size_t unit_size = 1ul << 20;

std::mutex region_lock;
char *region;
std::map<size_t, size_t> used; // offset in a unit -> size
thread_local unsigned int current_cpu;

void setup_region()
{
    if (region)
        return;
    region = static_cast<char *>(std::calloc(KOVRA_HOST_MAX_CPUS, unit_size));
    for (unsigned int cpu = 0; cpu < KOVRA_HOST_MAX_CPUS; cpu++)
        __per_cpu_offset[cpu] = cpu * unit_size;
}

} // namespace

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t)
{
    std::lock_guard<std::mutex> g(region_lock);
    setup_region();
    if (!size)
        size = 1;
    if (align < 8)
        align = 8;
    size_t off = 0;
    for (auto [o, s] : used) {
        if (off + size <= o)
            break;
        off = (o + s + align - 1) & ~(align - 1);
    }
    if (off + size > unit_size)
        return nullptr;
    used[off] = size;
    for (unsigned int cpu = 0; cpu < KOVRA_HOST_MAX_CPUS; cpu++)
        std::memset(region + cpu * unit_size + off, 0, size);
    return region + off;
}

void *__alloc_percpu(size_t size, size_t align)
{
    return __alloc_percpu_gfp(size, align, GFP_KERNEL);
}

void free_percpu(void *ptr)
{
    if (!ptr)
        return;
    std::lock_guard<std::mutex> g(region_lock);
    used.erase(static_cast<size_t>(static_cast<char *>(ptr) - region));
}

unsigned int raw_smp_processor_id()
{
    return current_cpu;
}

unsigned int get_cpu()
{
    return current_cpu;
}

void put_cpu() {}

void kovra_set_current_cpu(unsigned int cpu)
{
    current_cpu = cpu;
}

static void set_first_cpus(cpumask *mask, unsigned int n)
{
    cpumask_clear(mask);
    for (unsigned int cpu = 0; cpu < n; cpu++)
        cpumask_set_cpu(cpu, mask);
}

void kovra_set_possible_cpus(unsigned int n)
{
    std::lock_guard<std::mutex> g(region_lock);
    nr_cpu_ids = n;
    set_first_cpus(&__cpu_possible_mask, n);
    set_first_cpus(&__cpu_present_mask, n);
    if (static_cast<unsigned int>(atomic_read(&__num_online_cpus)) > n)
        kovra_set_online_cpus(n);
}

void kovra_set_online_cpus(unsigned int n)
{
    set_first_cpus(&__cpu_online_mask, n);
    set_first_cpus(&__cpu_active_mask, n);
    atomic_set(&__num_online_cpus, static_cast<int>(n));
}

// The emulated machine starts with 8 CPUs, all online.
static const bool host_cpus_ready = [] {
    kovra_set_possible_cpus(8);
    kovra_set_online_cpus(8);
    return true;
}();
