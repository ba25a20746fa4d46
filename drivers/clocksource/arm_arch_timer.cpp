// The Arm generic timer: the system counter as clocksource and scheduler
// clock, and one one-shot clock-event device per CPU on its private
// interrupt, programmed through the CPU's timer system registers.
#include <kovra/bug.h>
#include <kovra/clockchips.h>
#include <kovra/clocksource.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/cpu.h>
#include <kovra/interrupt.h>
#include <kovra/irq.h>
#include <kovra/percpu-defs.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/sched_clock.h>
#include <asm/boot.h>

#include "timer-of.h"

#define ARCH_TIMER_CTRL_ENABLE (1U << 0)
#define ARCH_TIMER_CTRL_IT_MASK (1U << 1)
#define ARCH_TIMER_CTRL_IT_STAT (1U << 2)

#define ARCH_TIMER_USR_PCT_ACCESS_EN (1U << 0)
#define ARCH_TIMER_USR_VCT_ACCESS_EN (1U << 1)
#define ARCH_TIMER_VIRT_EVT_EN (1U << 2)
#define ARCH_TIMER_EVT_TRIGGER_SHIFT 4
#define ARCH_TIMER_EVT_TRIGGER_MASK (0xFU << ARCH_TIMER_EVT_TRIGGER_SHIFT)
#define ARCH_TIMER_USR_VT_ACCESS_EN (1U << 8)
#define ARCH_TIMER_USR_PT_ACCESS_EN (1U << 9)
#define ARCH_TIMER_EVT_STREAM_FREQ 10000

#define ARCH_TIMER_TYPE_CP15 (1U << 0)
#define ARCH_TIMER_TYPE_MEM (1U << 1)

enum arch_timer_ppi_nr { ARCH_TIMER_PHYS_SECURE_PPI, ARCH_TIMER_PHYS_NONSECURE_PPI, ARCH_TIMER_VIRT_PPI,
                         ARCH_TIMER_HYP_PPI, ARCH_TIMER_HYP_VIRT_PPI, ARCH_TIMER_MAX_TIMER_PPI };

static const char *const arch_timer_ppi_names[ARCH_TIMER_MAX_TIMER_PPI] = {
    "sec-phys", "phys", "virt", "hyp-phys", "hyp-virt",
};

static unsigned int arch_timer_ppi[ARCH_TIMER_MAX_TIMER_PPI];
static arch_timer_ppi_nr arch_timer_uses_ppi = ARCH_TIMER_VIRT_PPI;
static u32 arch_timer_rate;
static unsigned int arch_timers_present;
static bool arch_timer_c3stop;
static bool arch_counter_suspend_stop;
static bool evtstrm_enable = true;
static cpumask evtstrm_available;
static u64 arch_counter_mask;

static DEFINE_PER_CPU(clockevent, arch_timer_evt);
static DEFINE_PER_CPU(cpumask, arch_timer_cpu_mask);

static inline u32 read_sysreg_cntfrq()
{
    u64 v;
    __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(v));
    return static_cast<u32>(v);
}

static inline u64 read_current_el()
{
    u64 v;
    __asm__ volatile("mrs %0, CurrentEL" : "=r"(v));
    return (v >> 2) & 3;
}

static inline void isb() { __asm__ volatile("isb" ::: "memory"); }

// The dependent load orders later memory accesses after the counter read.
static inline u64 arch_counter_enforce_ordering(u64 val)
{
    u64 tmp, dummy;
    __asm__ volatile("eor %0, %2, %2\n"
                     "add %1, sp, %0\n"
                     "ldr xzr, [%1]"
                     : "=r"(tmp), "=r"(dummy)
                     : "r"(val));
    return val;
}

static u64 arch_counter_get_cntvct()
{
    u64 cnt;
    isb();
    __asm__ volatile("mrs %0, cntvct_el0" : "=r"(cnt));
    return arch_counter_enforce_ordering(cnt);
}

static u64 arch_counter_get_cntpct()
{
    u64 cnt;
    isb();
    __asm__ volatile("mrs %0, cntpct_el0" : "=r"(cnt));
    return arch_counter_enforce_ordering(cnt);
}

u64 (*arch_timer_read_counter)() = arch_counter_get_cntvct;

static u64 arch_counter_read(clocksource *)
{
    return arch_timer_read_counter();
}

static clocksource clocksource_counter = {
    .read = arch_counter_read,
    .name = "arch_sys_counter",
    .rating = 400,
    .id = CSID_ARM_ARCH_COUNTER,
    .flags = CS_FLAG_CONTINUOUS,
};

// Timer registers of the selected timer (virtual or physical).

static inline u32 arch_timer_reg_read_ctrl(bool virt)
{
    u64 v;
    if (virt)
        __asm__ volatile("mrs %0, cntv_ctl_el0" : "=r"(v));
    else
        __asm__ volatile("mrs %0, cntp_ctl_el0" : "=r"(v));
    return static_cast<u32>(v);
}

static inline void arch_timer_reg_write_ctrl(bool virt, u32 val)
{
    if (virt)
        __asm__ volatile("msr cntv_ctl_el0, %0" ::"r"(static_cast<u64>(val)));
    else
        __asm__ volatile("msr cntp_ctl_el0, %0" ::"r"(static_cast<u64>(val)));
    isb();
}

static inline void arch_timer_reg_write_cval(bool virt, u64 val)
{
    if (virt)
        __asm__ volatile("msr cntv_cval_el0, %0" ::"r"(val));
    else
        __asm__ volatile("msr cntp_cval_el0, %0" ::"r"(val));
}

static irqreturn_t timer_handler(bool virt, clockevent *evt)
{
    u32 ctrl = arch_timer_reg_read_ctrl(virt);
    if (!(ctrl & ARCH_TIMER_CTRL_IT_STAT))
        return IRQ_NONE;
    ctrl |= ARCH_TIMER_CTRL_IT_MASK;
    arch_timer_reg_write_ctrl(virt, ctrl);
    evt->event_handler(evt);
    return IRQ_HANDLED;
}

static irqreturn_t arch_timer_handler_virt(int, void *dev_id)
{
    return timer_handler(true, static_cast<clockevent *>(dev_id));
}

static irqreturn_t arch_timer_handler_phys(int, void *dev_id)
{
    return timer_handler(false, static_cast<clockevent *>(dev_id));
}

static int timer_shutdown(bool virt)
{
    arch_timer_reg_write_ctrl(virt, arch_timer_reg_read_ctrl(virt) & ~ARCH_TIMER_CTRL_ENABLE);
    return 0;
}

static int arch_timer_shutdown_virt(clockevent *) { return timer_shutdown(true); }
static int arch_timer_shutdown_phys(clockevent *) { return timer_shutdown(false); }

static int set_next_event(bool virt, unsigned long evt)
{
    u32 ctrl = arch_timer_reg_read_ctrl(virt) | ARCH_TIMER_CTRL_ENABLE;
    const u64 cnt = virt ? arch_counter_get_cntvct() : arch_counter_get_cntpct();
    arch_timer_reg_write_cval(virt, evt + cnt);
    ctrl &= ~ARCH_TIMER_CTRL_IT_MASK;
    arch_timer_reg_write_ctrl(virt, ctrl);
    return 0;
}

static int arch_timer_set_next_event_virt(unsigned long evt, clockevent *) { return set_next_event(true, evt); }
static int arch_timer_set_next_event_phys(unsigned long evt, clockevent *) { return set_next_event(false, evt); }

static bool arch_timer_uses_virt() { return arch_timer_uses_ppi == ARCH_TIMER_VIRT_PPI; }

static u64 arch_timer_max_delta()
{
    u64 midr;
    __asm__ volatile("mrs %0, midr_el1" : "=r"(midr));
    // Applied Micro X-Gene: the compare value only works within the
    // signed 32-bit timer value.
    if ((midr & 0xFFFFFFF0ULL) == 0x500F0000ULL) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("arch_timer: Broken CNTx_CVAL_EL1, using 31 bit TVAL instead.\n");
        }
        return 0x7FFFFFFF;
    }
    return arch_counter_mask;
}

static void __arch_timer_setup(clockevent *clk, unsigned int cpu)
{
    clk->features = CLOCK_EVT_FEAT_ONESHOT;
    if (arch_timer_c3stop)
        clk->features |= CLOCK_EVT_FEAT_C3STOP;
    clk->name = "arch_sys_timer";
    clk->rating = 450;
    cpumask *mask = &per_cpu(arch_timer_cpu_mask, cpu);
    cpumask_clear(mask);
    cpumask_set_cpu(cpu, mask);
    clk->cpumask = mask;
    clk->irq = static_cast<int>(arch_timer_ppi[arch_timer_uses_ppi]);
    switch (arch_timer_uses_ppi) {
    case ARCH_TIMER_VIRT_PPI:
        clk->state_shutdown = arch_timer_shutdown_virt;
        clk->state_oneshot_stopped = arch_timer_shutdown_virt;
        clk->set_next_event = arch_timer_set_next_event_virt;
        break;
    case ARCH_TIMER_PHYS_SECURE_PPI:
    case ARCH_TIMER_PHYS_NONSECURE_PPI:
    case ARCH_TIMER_HYP_PPI:
        clk->state_shutdown = arch_timer_shutdown_phys;
        clk->state_oneshot_stopped = arch_timer_shutdown_phys;
        clk->set_next_event = arch_timer_set_next_event_phys;
        break;
    default:
        BUG();
    }
    clk->state_shutdown(clk);
    clockevents_config_and_register(clk, arch_timer_rate, 0xf, static_cast<unsigned long>(arch_timer_max_delta()));
}

static void arch_timer_evtstrm_enable(unsigned int divider)
{
    u64 cntkctl;
    __asm__ volatile("mrs %0, cntkctl_el1" : "=r"(cntkctl));
    // Enhanced counter virtualisation (EVNTIS) is not probed yet: cap at 15.
    if (divider > 15)
        divider = 15;
    cntkctl &= ~static_cast<u64>(ARCH_TIMER_EVT_TRIGGER_MASK);
    cntkctl |= (static_cast<u64>(divider) << ARCH_TIMER_EVT_TRIGGER_SHIFT) | ARCH_TIMER_VIRT_EVT_EN;
    __asm__ volatile("msr cntkctl_el1, %0" ::"r"(cntkctl));
    isb();
    cpumask_set_cpu(smp_processor_id(), &evtstrm_available);
}

static void arch_timer_configure_evtstream()
{
    const u32 divisor = arch_timer_rate / (ARCH_TIMER_EVT_STREAM_FREQ * 2);
    int lsb = divisor ? 31 - __builtin_clz(divisor) : -1;
    if (lsb > 0 && (divisor & (1U << (lsb - 1))))
        lsb++;
    arch_timer_evtstrm_enable(static_cast<unsigned int>(lsb > 0 ? lsb : 0));
}

static void arch_counter_set_user_access()
{
    u64 cntkctl;
    __asm__ volatile("mrs %0, cntkctl_el1" : "=r"(cntkctl));
    cntkctl &= ~static_cast<u64>(ARCH_TIMER_USR_PT_ACCESS_EN | ARCH_TIMER_USR_VT_ACCESS_EN |
                                 ARCH_TIMER_USR_PCT_ACCESS_EN | ARCH_TIMER_VIRT_EVT_EN);
    cntkctl |= ARCH_TIMER_USR_VCT_ACCESS_EN;
    __asm__ volatile("msr cntkctl_el1, %0" ::"r"(cntkctl));
    isb();
}

static u32 check_ppi_trigger(int irq)
{
    irq_data *d = irq_get_irq_data(static_cast<unsigned int>(irq));
    const u32 flags = d ? irqd_get_trigger_type(d) : IRQ_TYPE_NONE;
    if (flags != IRQ_TYPE_LEVEL_HIGH && flags != IRQ_TYPE_LEVEL_LOW) {
        pr_warn("arch_timer: WARNING: Invalid trigger for IRQ%d, assuming level low\n", irq);
        pr_warn("arch_timer: WARNING: Please fix your firmware\n");
        return IRQ_TYPE_LEVEL_LOW;
    }
    return flags;
}

int arch_timer_starting_cpu(unsigned int cpu)
{
    clockevent *clk = &per_cpu(arch_timer_evt, cpu);
    __arch_timer_setup(clk, cpu);
    const unsigned int irq = arch_timer_ppi[arch_timer_uses_ppi];
    enable_percpu_irq(irq, check_ppi_trigger(static_cast<int>(irq)));
    if (arch_timer_uses_ppi == ARCH_TIMER_PHYS_SECURE_PPI && arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI])
        enable_percpu_irq(arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI],
                          check_ppi_trigger(static_cast<int>(arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI])));
    arch_counter_set_user_access();
    if (evtstrm_enable)
        arch_timer_configure_evtstream();
    return 0;
}

static int arch_timer_register()
{
    const unsigned int ppi = arch_timer_ppi[arch_timer_uses_ppi];
    int err;
    switch (arch_timer_uses_ppi) {
    case ARCH_TIMER_VIRT_PPI:
        err = request_percpu_irq(ppi, arch_timer_handler_virt, "arch_timer", &arch_timer_evt);
        break;
    case ARCH_TIMER_PHYS_SECURE_PPI:
    case ARCH_TIMER_PHYS_NONSECURE_PPI:
    case ARCH_TIMER_HYP_PPI:
        err = request_percpu_irq(ppi, arch_timer_handler_phys, "arch_timer", &arch_timer_evt);
        if (!err && arch_timer_uses_ppi == ARCH_TIMER_PHYS_SECURE_PPI &&
            arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI]) {
            err = request_percpu_irq(arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI], arch_timer_handler_phys,
                                     "arch_timer", &arch_timer_evt);
            if (err)
                free_percpu_irq(ppi, &arch_timer_evt);
        }
        break;
    default:
        BUG();
    }
    if (err) {
        pr_err("arch_timer: can't register interrupt %d (%d)\n", ppi, err);
        return err;
    }
    // The CPU hot-plug state "clockevents/arm/arch_timer:starting" runs
    // this on every CPU as it comes up; at boot only this CPU is online.
    arch_timer_starting_cpu(smp_processor_id());
    return 0;
}

static arch_timer_ppi_nr arch_timer_select_ppi()
{
    if (read_current_el() == 2)
        return ARCH_TIMER_HYP_PPI;
    if (is_hyp_mode_available() || !arch_timer_ppi[ARCH_TIMER_VIRT_PPI])
        return ARCH_TIMER_PHYS_NONSECURE_PPI;
    return ARCH_TIMER_VIRT_PPI;
}

static void arch_timer_of_configure_rate(u32 rate, device_node *np)
{
    if (arch_timer_rate)
        return;
    if (of_property_read_u32(np, "clock-frequency", &arch_timer_rate))
        arch_timer_rate = rate;
    if (!arch_timer_rate)
        pr_warn("arch_timer: frequency not available\n");
    else
        WARN_ON(arch_timer_rate < 1000000);
}

static void arch_timer_banner()
{
    pr_info("arch_timer: %s%s%s timer(s) running at %lu.%02luMHz (%s%s%s).\n",
            (arch_timers_present & ARCH_TIMER_TYPE_CP15) ? "cp15" : "",
            arch_timers_present == (ARCH_TIMER_TYPE_CP15 | ARCH_TIMER_TYPE_MEM) ? " and " : "",
            (arch_timers_present & ARCH_TIMER_TYPE_MEM) ? "mmio" : "",
            static_cast<unsigned long>(arch_timer_rate / 1000000),
            static_cast<unsigned long>((arch_timer_rate / 10000) % 100),
            (arch_timers_present & ARCH_TIMER_TYPE_CP15) ? (arch_timer_uses_virt() ? "virt" : "phys") : "", "",
            "");
}

// Bits the counter needs not to wrap within 40 years, 56..64.
static int arch_counter_get_width()
{
    const unsigned __int128 ticks = static_cast<unsigned __int128>(arch_timer_rate) * 1261440000ULL;
    int w = 0;
    while (w < 128 && (static_cast<unsigned __int128>(1) << w) < ticks)
        w++;
    return w < 56 ? 56 : (w > 64 ? 64 : w);
}

static void arch_counter_register()
{
    if (is_hyp_mode_available() && !arch_timer_uses_virt())
        arch_timer_read_counter = arch_counter_get_cntpct;
    else
        arch_timer_read_counter = arch_counter_get_cntvct;
    clocksource_counter.vdso_mode = VDSO_CLOCKMODE_ARCHTIMER;

    const int width = arch_counter_get_width();
    clocksource_counter.mask = CLOCKSOURCE_MASK(width);
    arch_counter_mask = clocksource_counter.mask;
    if (!arch_counter_suspend_stop)
        clocksource_counter.flags |= CS_FLAG_SUSPEND_NONSTOP;
    clocksource_register_hz(&clocksource_counter, arch_timer_rate);
    sched_clock_register(arch_timer_read_counter, width, arch_timer_rate);
}

static int arch_timer_common_init()
{
    arch_timer_banner();
    arch_counter_register();
    return 0;
}

int arch_timer_of_init(device_node *np)
{
    if (arch_timers_present & ARCH_TIMER_TYPE_CP15) {
        pr_warn("arch_timer: multiple nodes in dt, skipping\n");
        return 0;
    }
    arch_timers_present |= ARCH_TIMER_TYPE_CP15;

    const bool has_names = of_get_property(np, "interrupt-names", nullptr) != nullptr;
    for (int i = ARCH_TIMER_PHYS_SECURE_PPI; i < ARCH_TIMER_MAX_TIMER_PPI; i++) {
        const int irq = has_names ? of_irq_get_byname(np, arch_timer_ppi_names[i]) : of_irq_get(np, i);
        if (irq > 0)
            arch_timer_ppi[i] = static_cast<unsigned int>(irq);
    }

    arch_timer_of_configure_rate(read_sysreg_cntfrq(), np);
    // Without a rate the devices cannot be programmed: give up rather than
    // register a counter that converts every reading to zero.
    if (!arch_timer_rate)
        return -EINVAL;
    arch_timer_c3stop = !of_property_read_bool(np, "always-on");

    arch_timer_uses_ppi = arch_timer_select_ppi();
    if (!arch_timer_ppi[arch_timer_uses_ppi]) {
        pr_err("arch_timer: No interrupt available, giving up\n");
        return -EINVAL;
    }
    arch_counter_suspend_stop = of_property_read_bool(np, "arm,no-tick-in-suspend");

    arch_counter_mask = CLOCKSOURCE_MASK(arch_counter_get_width());
    const int ret = arch_timer_register();
    if (ret)
        return ret;
    return arch_timer_common_init();
}

u32 arch_timer_get_rate()
{
    return arch_timer_rate;
}

bool arch_timer_evtstrm_available()
{
    return cpumask_test_cpu(static_cast<int>(smp_processor_id()), &evtstrm_available);
}

int early_evtstrm_cfg(char *buf)
{
    evtstrm_enable = !(buf && (buf[0] == '0' || buf[0] == 'n' || buf[0] == 'N' ||
                               (buf[0] == 'o' && buf[1] == 'f')));
    return 0;
}
