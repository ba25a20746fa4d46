// CPU states, and the least of the hot-plug state machine that brings CPUs
// online in order: preparation on the boot CPU, the starting callbacks on
// the new CPU, the online callbacks once it runs.

#include <kovra/atomic.h>
#include <kovra/bug.h>
#include <kovra/cpu.h>
#include <kovra/cpumask.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/hrtimer.h>
#include <kovra/init.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/random.h>
#include <kovra/rcupdate.h>
#include <kovra/rwsem.h>
#include <kovra/smpboot.h>
#include <kovra/softirq.h>
#include <kovra/stop_machine.h>
#include <kovra/string.h>
#include <kovra/timer.h>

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

// ---- The hot-plug lock ----

namespace {

// A plain reader-writer semaphore: CPUs only come up, at boot, so readers
// never need the per-CPU fast path.
DECLARE_RWSEM(cpu_hotplug_lock);

} // namespace

void cpus_read_lock() KOVRA_NO_TSA
{
    down_read(&cpu_hotplug_lock);
}

void cpus_read_unlock() KOVRA_NO_TSA
{
    up_read(&cpu_hotplug_lock);
}

void cpus_write_lock() KOVRA_NO_TSA
{
    down_write(&cpu_hotplug_lock);
}

void cpus_write_unlock() KOVRA_NO_TSA
{
    up_write(&cpu_hotplug_lock);
}

// Someone holds the lock; the semaphore does not record which reader.
void lockdep_assert_cpus_held()
{
    WARN_ON_ONCE(__atomic_load_n(&cpu_hotplug_lock.rwbase.readers, __ATOMIC_RELAXED) ==
                 static_cast<int>(READER_BIAS));
}

// ---- Bring-up ----

namespace {

struct cpuhp_step {
    const char *name;
    int (*startup)(unsigned int cpu);
};

int bringup_cpu(unsigned int cpu)
{
    task_struct *idle = idle_thread_get(cpu);
    if (IS_ERR(idle))
        return static_cast<int>(PTR_ERR(idle));
    return __cpu_up(cpu, idle);
}

// Run on the boot CPU before and while the new CPU starts.
constexpr cpuhp_step cpuhp_bp_states[] = {
    {"random:prepare", random_prepare_cpu},
    {"timers:prepare", timers_prepare_cpu},
    {"hrtimers:prepare", hrtimers_prepare_cpu},
    {"RCU/tree:prepare", rcutree_prepare_cpu},
    {"smpcfd:prepare", smpcfd_prepare_cpu},
    {"threads:prepare", smpboot_create_threads},
    {"cpu:bringup", bringup_cpu},
};

// Run on the new CPU with interrupts off, before it is online.
constexpr cpuhp_step cpuhp_ap_starting_states[] = {
    {"irqchip/arm/gicv3:starting", gic_starting_cpu},
    {"clockevents/arm/arch_timer:starting", arch_timer_starting_cpu},
    {"hrtimers:starting", hrtimers_cpu_starting},
};

// The new CPU's stopper takes work from the moment the CPU runs.
int cpuhp_online_idle(unsigned int cpu)
{
    stop_machine_unpark(static_cast<int>(cpu));
    return 0;
}

// Run once the new CPU is online.
constexpr cpuhp_step cpuhp_online_states[] = {
    {"ap:online-idle", cpuhp_online_idle},
    {"smpboot/threads:online", smpboot_unpark_threads},
    {"random:online", random_online_cpu},
    {"softirq:online", softirq_spawn_cpu_threads},
    {"rcu/core:online", rcu_spawn_cpu_core_kthread},
    {"sched:active", sched_cpu_activate},
    {"RCU/tree:online", rcutree_online_cpu},
};

int run_states(const cpuhp_step *steps, unsigned int n, unsigned int cpu)
{
    for (unsigned int i = 0; i < n; i++) {
        const int ret = steps[i].startup(cpu);
        if (ret) {
            pr_warn("CPU%u: %s failed: %d\n", cpu, steps[i].name, ret);
            return ret;
        }
    }
    return 0;
}

} // namespace

void notify_cpu_starting(unsigned int cpu)
{
    run_states(cpuhp_ap_starting_states, ARRAY_SIZE(cpuhp_ap_starting_states), cpu);
}

int cpu_up(unsigned int cpu)
{
    if (cpu >= nr_cpu_ids || !cpumask_test_cpu(cpu, cpu_possible_mask))
        return -EINVAL;
    if (!cpumask_test_cpu(cpu, cpu_present_mask))
        return -EINVAL;
    cpus_write_lock();
    int ret = 0;
    if (!cpumask_test_cpu(cpu, cpu_online_mask)) {
        ret = run_states(cpuhp_bp_states, ARRAY_SIZE(cpuhp_bp_states), cpu);
        if (!ret)
            ret = run_states(cpuhp_online_states, ARRAY_SIZE(cpuhp_online_states), cpu);
    }
    cpus_write_unlock();
    return ret;
}

void bringup_nonboot_cpus(unsigned int setup_max_cpus)
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (num_online_cpus() >= setup_max_cpus)
            break;
        if (cpumask_test_cpu(cpu, cpu_present_mask) && !cpumask_test_cpu(cpu, cpu_online_mask))
            cpu_up(cpu);
    }
}

// ---- "mitigations=" ----

namespace {

enum cpu_mitigations { CPU_MITIGATIONS_OFF, CPU_MITIGATIONS_AUTO, CPU_MITIGATIONS_AUTO_NOSMT };

cpu_mitigations cpu_mitigations_mode = CPU_MITIGATIONS_AUTO;

int __init mitigations_parse_cmdline(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (!strcmp(arg, "off"))
        cpu_mitigations_mode = CPU_MITIGATIONS_OFF;
    else if (!strcmp(arg, "auto"))
        cpu_mitigations_mode = CPU_MITIGATIONS_AUTO;
    else if (!strcmp(arg, "auto,nosmt"))
        cpu_mitigations_mode = CPU_MITIGATIONS_AUTO_NOSMT;
    else
        pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
    return 0;
}

} // namespace

early_param("mitigations", mitigations_parse_cmdline);

bool cpu_mitigations_off()
{
    return cpu_mitigations_mode == CPU_MITIGATIONS_OFF;
}
