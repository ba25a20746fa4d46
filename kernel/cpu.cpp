// CPU states: the boot CPU is marked present, possible, online and active
// before anything else counts CPUs.

#include <kovra/atomic.h>
#include <kovra/cpumask.h>
#include <kovra/percpu.h>

void set_cpu_online(unsigned int cpu, bool online)
{
    if (online) {
        if (!cpumask_test_cpu(cpu, cpu_online_mask)) {
            cpumask_set_cpu(cpu, &__cpu_online_mask);
            atomic_inc(&__num_online_cpus);
        }
    } else if (cpumask_test_cpu(cpu, cpu_online_mask)) {
        cpumask_clear_cpu(cpu, &__cpu_online_mask);
        atomic_dec(&__num_online_cpus);
    }
}

void boot_cpu_init()
{
    const unsigned int cpu = raw_smp_processor_id();
    set_cpu_online(cpu, true);
    cpumask_set_cpu(cpu, &__cpu_active_mask);
    cpumask_set_cpu(cpu, &__cpu_present_mask);
    cpumask_set_cpu(cpu, &__cpu_possible_mask);
}

// nr_cpu_ids: one past the highest possible CPU.
void setup_nr_cpu_ids()
{
    unsigned int last = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUMASK_BITS; cpu++)
        if (cpumask_test_cpu(cpu, cpu_possible_mask))
            last = cpu;
    nr_cpu_ids = last + 1;
}
