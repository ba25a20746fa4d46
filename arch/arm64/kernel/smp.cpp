// Inter-processor interrupts: the software-generated interrupts the GIC
// driver hands over, and the boot CPU's part of SMP set-up.

#include <kovra/kernel.h>
#include <kovra/cpu.h>
#include <kovra/cpumask.h>
#include <kovra/delay.h>
#include <kovra/interrupt.h>
#include <kovra/irq.h>
#include <kovra/irqdesc.h>
#include <kovra/numa.h>
#include <kovra/percpu-defs.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/smp.h>

enum ipi_msg_type {
    IPI_RESCHEDULE,
    IPI_CALL_FUNC,
    IPI_CPU_STOP,
    IPI_CPU_CRASH_STOP,
    IPI_TIMER,
    IPI_IRQ_WORK,
    IPI_WAKEUP,
    NR_IPI,
};

namespace {

int ipi_irq_base;
int nr_ipi;
irq_desc *ipi_desc[NR_IPI];
DEFINE_PER_CPU(unsigned int, ipi_cookie);

bool wakeup_warned;

// A stopped CPU leaves the online set and parks with everything masked.
[[noreturn]] void local_cpu_stop()
{
    set_cpu_online(raw_smp_processor_id(), false);
    __asm__ volatile("msr daifset, #0xf" ::: "memory");
    for (;;)
        __asm__ volatile("wfe\n\twfi" ::: "memory");
}

irqreturn_t ipi_handler(int irq, void *)
{
    const unsigned int ipinr = irq - ipi_irq_base;
    switch (ipinr) {
    case IPI_RESCHEDULE:
        // The sender set the flag; fold it into the preemption count so
        // the return from this interrupt reschedules.
        if (test_tsk_need_resched(current))
            set_preempt_need_resched();
        break;
    case IPI_CALL_FUNC:
        generic_smp_call_function_interrupt();
        break;
    case IPI_CPU_STOP:
    case IPI_CPU_CRASH_STOP:
        local_cpu_stop();
    case IPI_TIMER:
    case IPI_IRQ_WORK:
        // No broadcast timer and no cross-CPU irq work are raised yet.
        break;
    case IPI_WAKEUP:
        if (!wakeup_warned) {
            wakeup_warned = true;
            pr_warn("CPU%u: Wake-up IPI outside the ACPI parking protocol\n", raw_smp_processor_id());
        }
        break;
    default:
        pr_crit("CPU%u: Unknown IPI message 0x%x\n", raw_smp_processor_id(), ipinr);
        break;
    }
    return IRQ_HANDLED;
}

void smp_cross_call(const cpumask *target, unsigned int ipinr)
{
    if (ipinr >= static_cast<unsigned>(nr_ipi) || !ipi_desc[ipinr])
        return;
    irq_data *d = irq_desc_get_irq_data(ipi_desc[ipinr]);
    d->chip->ipi_send_mask(d, target);
}

void smp_cross_call_one(int cpu, unsigned int ipinr)
{
    cpumask mask = {};
    cpumask_set_cpu(cpu, &mask);
    smp_cross_call(&mask, ipinr);
}

} // namespace

void set_smp_ipi_range(int ipi_base, int n)
{
    if (n < NR_IPI)
        pr_warn("set_smp_ipi_range: only %d IPIs for %d kinds\n", n, NR_IPI);
    nr_ipi = n < NR_IPI ? n : NR_IPI;
    for (int i = 0; i < nr_ipi; i++) {
        const int err = request_percpu_irq(ipi_base + i, ipi_handler, "IPI", &ipi_cookie);
        if (err)
            pr_warn("Could not request IPI %d: %d\n", i, err);
        ipi_desc[i] = irq_to_desc(ipi_base + i);
        irq_set_status_flags(ipi_base + i, IRQ_HIDDEN_LINE);
    }
    ipi_irq_base = ipi_base;
    for (int i = 0; i < nr_ipi; i++)
        enable_percpu_irq(ipi_irq_base + i, 0);
}

void smp_send_reschedule(int cpu)
{
    smp_cross_call_one(cpu, IPI_RESCHEDULE);
}

void arch_send_call_function_single_ipi(int cpu)
{
    smp_cross_call_one(cpu, IPI_CALL_FUNC);
}

// ---- Finding and starting the secondary CPUs ----

#include "cpu_ops.h"
#include "cpufeature_internal.h"

#include <kovra/completion.h>
#include <kovra/cpu.h>
#include <kovra/errno.h>
#include <kovra/jiffies.h>
#include <kovra/mm_types.h>
#include <kovra/of.h>
#include <kovra/panic.h>
#include <kovra/rcupdate.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <asm/alternative.h>
#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/mmu.h>
#include <asm/setup.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>

extern "C" char secondary_entry[];
extern "C" char empty_root_table[];

// Handed to a starting CPU's entry code (head.S reads it by these offsets).
struct secondary_data_rec {
    task_struct *task;
    s64 status;
    unsigned long stack_top;
    unsigned long percpu_offset;
};
static_assert(__builtin_offsetof(secondary_data_rec, task) == 0);
static_assert(__builtin_offsetof(secondary_data_rec, status) == 8);
static_assert(__builtin_offsetof(secondary_data_rec, stack_top) == 16);
static_assert(__builtin_offsetof(secondary_data_rec, percpu_offset) == 24);

extern "C" {
secondary_data_rec secondary_data;
}

constexpr s64 CPU_MMU_OFF = -1;
constexpr s64 CPU_BOOT_SUCCESS = 0;
constexpr u64 INVALID_HWID = ~0UL;

DECLARE_PER_CPU(int, cpu_number);

namespace {

completion cpu_running;
unsigned int cpus_stuck_in_kernel;
bool bootcpu_valid;

bool is_mpidr_duplicate(unsigned int cpu, u64 hwid)
{
    for (unsigned int i = 1; i < cpu && i < NR_CPUMASK_BITS; i++)
        if (__cpu_logical_map[i] == hwid)
            return true;
    return false;
}

unsigned int of_parse_and_init_cpus()
{
    unsigned int cpu_count = 1;
    for (device_node *dn = of_get_next_cpu_node(nullptr); dn; dn = of_get_next_cpu_node(dn)) {
        const u64 hwid = of_get_cpu_hwid(dn, 0);
        if (hwid & ~MPIDR_HWID_BITMASK)
            goto next;
        if (is_mpidr_duplicate(cpu_count, hwid)) {
            pr_err("%pOF: duplicate cpu reg properties in the DT\n", dn);
            goto next;
        }
        if (hwid == __cpu_logical_map[0]) {
            if (bootcpu_valid) {
                pr_err("%pOF: duplicate boot cpu reg property in DT\n", dn);
                goto next;
            }
            bootcpu_valid = true;
            early_map_cpu_to_node(0, of_node_to_nid(dn));
            continue;
        }
        if (cpu_count >= NR_CPUMASK_BITS)
            goto next;
        pr_debug("cpu logical map 0x%llx\n", static_cast<unsigned long long>(hwid));
        __cpu_logical_map[cpu_count] = hwid;
        early_map_cpu_to_node(cpu_count, of_node_to_nid(dn));
    next:
        cpu_count++;
    }
    return cpu_count;
}

void report_failed_start(unsigned int cpu, const cpu_operations *ops)
{
    s64 status = READ_ONCE(secondary_data.status);
    if (status == CPU_MMU_OFF)
        status = static_cast<s64>(READ_ONCE(early_boot_status));
    if (status == CPU_MMU_OFF && READ_ONCE(cpu_boot_status))
        status = READ_ONCE(cpu_boot_status);
    switch (status & 0xff) {
    case CPU_KILL_ME:
        if (!ops->cpu_kill || !ops->cpu_kill(cpu)) {
            pr_crit("CPU%u: died during early boot\n", cpu);
            break;
        }
        pr_crit("CPU%u: may not have shut down cleanly\n", cpu);
        [[fallthrough]];
    case CPU_STUCK_IN_KERNEL:
        pr_crit("CPU%u: is stuck in kernel\n", cpu);
        if (status & (1 << 8))
            pr_crit("CPU%u: does not support 52-bit VAs\n", cpu);
        if (status & (1 << 9))
            pr_crit("CPU%u: does not support %luK granule\n", cpu, 4UL);
        cpus_stuck_in_kernel++;
        break;
    case CPU_PANIC_KERNEL:
        panic("CPU%u detected unsupported configuration\n", cpu);
    default:
        pr_err("CPU%u: failed in unknown state : 0x%lx\n", cpu, static_cast<unsigned long>(status));
        cpus_stuck_in_kernel++;
        break;
    }
}

} // namespace

phys_addr_t secondary_entry_phys()
{
    return __pa_symbol(secondary_entry);
}

void smp_init_cpus()
{
    for (unsigned int i = 1; i < NR_CPUS_LOGICAL_MAP; i++)
        __cpu_logical_map[i] = INVALID_HWID;
    const unsigned int count = of_parse_and_init_cpus();
    if (count > nr_cpu_ids)
        pr_warn("Number of cores (%d) exceeds configured maximum of %u - clipping\n", count, nr_cpu_ids);
    if (!bootcpu_valid) {
        pr_err("missing boot CPU MPIDR, not enabling secondaries\n");
        return;
    }
    for (unsigned int cpu = 1; cpu < nr_cpu_ids && cpu < NR_CPUMASK_BITS; cpu++) {
        if (__cpu_logical_map[cpu] == INVALID_HWID)
            continue;
        const cpu_operations *ops = init_cpu_ops(static_cast<int>(cpu)) ? nullptr : get_cpu_ops(static_cast<int>(cpu));
        if (!ops || ops->cpu_init(cpu)) {
            __cpu_logical_map[cpu] = INVALID_HWID;
            continue;
        }
        cpumask_set_cpu(cpu, &__cpu_possible_mask);
    }
    // Every CPU's node is known before the per-CPU areas are placed.
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        numa_store_cpu_info(cpu);
        numa_add_cpu(cpu);
    }
}

void smp_prepare_cpus(unsigned int max_cpus)
{
    init_completion(&cpu_running);
    if (!max_cpus)
        return;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (cpu == smp_processor_id() || !cpumask_test_cpu(cpu, cpu_possible_mask))
            continue;
        per_cpu(cpu_number, cpu) = static_cast<int>(cpu);
        const cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));
        if (!ops || ops->cpu_prepare(cpu))
            continue;
        cpumask_set_cpu(cpu, &__cpu_present_mask);
    }
}

int __cpu_up(unsigned int cpu, task_struct *idle)
{
    const cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));
    secondary_data.task = idle;
    secondary_data.stack_top = reinterpret_cast<unsigned long>(idle->stack) + THREAD_SIZE;
    secondary_data.percpu_offset = __per_cpu_offset[cpu];
    secondary_data.status = CPU_MMU_OFF;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    if (!ops || !ops->cpu_boot)
        return -EOPNOTSUPP;
    const int ret = ops->cpu_boot(cpu);
    if (ret) {
        pr_err("CPU%u: failed to boot: %d\n", cpu, ret);
        return ret;
    }
    wait_for_completion_timeout(&cpu_running, __msecs_to_jiffies(5000));
    if (cpumask_test_cpu(cpu, cpu_online_mask))
        return 0;
    pr_crit("CPU%u: failed to come online\n", cpu);
    WRITE_ONCE(secondary_data.task, nullptr);
    report_failed_start(cpu, ops);
    return -EIO;
}

extern "C" [[noreturn]] void secondary_start_kernel()
{
    const unsigned int cpu = smp_processor_id();
    mm_struct *mm = &init_mm;
    mmgrab(mm);
    current->active_mm = mm;
    // The identity map is not needed any more.
    write_sysreg(__pa_symbol(empty_root_table), ttbr0_el1);
    __asm__ volatile("isb\n\tdsb nshst\n\ttlbi vmalle1\n\tdsb nsh\n\tisb" ::: "memory");

    rcu_cpu_starting(cpu);
    check_local_cpu_capabilities();
    cpuinfo_store_cpu();
    const cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));
    if (ops && ops->cpu_postboot)
        ops->cpu_postboot();
    notify_cpu_starting(cpu);
    for (int i = 0; i < nr_ipi; i++)
        enable_percpu_irq(ipi_irq_base + i, 0);

    pr_info("CPU%u: Booted secondary processor 0x%010lx [0x%08x]\n", cpu,
            static_cast<unsigned long>(__cpu_logical_map[cpu]), static_cast<u32>(read_sysreg(midr_el1)));
    WRITE_ONCE(secondary_data.status, CPU_BOOT_SUCCESS);
    set_cpu_online(cpu, true);
    complete(&cpu_running);
    local_irq_enable();
    cpu_startup_entry(CPUHP_AP_ONLINE_IDLE_STATE);
}

namespace {

void hyp_mode_check()
{
    if (is_hyp_mode_available())
        pr_info("CPU: All CPU(s) started at EL2\n");
    else if (boot_cpu_mode_flags[0] == BOOT_CPU_MODE_EL1 && boot_cpu_mode_flags[1] == BOOT_CPU_MODE_EL1)
        pr_info("CPU: All CPU(s) started at EL1\n");
    else
        pr_warn("CPU: CPUs started in inconsistent modes");
}

} // namespace

// Every boot-time CPU has added what it has: decide the system's
// capabilities, enable them everywhere and patch them in. CPUs that come
// later are checked against the decision.
void smp_cpus_done(unsigned int)
{
    pr_info("SMP: Total of %d processors activated.\n", num_online_cpus());
    kpti_rewrite_pages_alloc();
    setup_cpu_features();
    kpti_rewrite_pages_free();
    hyp_mode_check();
    apply_alternatives_all();
    mark_linear_text_alias_ro();
}

bool cpus_are_stuck_in_kernel()
{
    return cpus_stuck_in_kernel != 0;
}

// Stops every other online CPU, for panic and power-off; only warns when
// some do not answer.
void smp_send_stop()
{
    const unsigned int this_cpu = smp_processor_id();
    if (num_online_cpus() > 1) {
        cpumask mask;
        cpumask_copy(&mask, cpu_online_mask);
        cpumask_clear_cpu(this_cpu, &mask);
        // Booting, scheduling, freeing init memory or running.
        if (system_state <= SYSTEM_RUNNING)
            pr_crit("SMP: stopping secondary CPUs\n");
        smp_cross_call(&mask, IPI_CPU_STOP);
    }
    for (unsigned long timeout = 1000000; num_online_cpus() > 1 && timeout; timeout--)
        __udelay(1);
    if (num_online_cpus() > 1)
        pr_warn("SMP: failed to stop secondary CPUs %*pbl\n", static_cast<int>(nr_cpu_ids),
                cpumask_bits(cpu_online_mask));
}

[[noreturn]] void panic_smp_self_stop()
{
    local_cpu_stop();
}

void arch_send_call_function_ipi_mask(const cpumask *mask)
{
    smp_cross_call(mask, IPI_CALL_FUNC);
}
