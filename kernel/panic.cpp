// Panic, oops bracketing, warnings and taint: the last line of error
// reporting. Every report prints in a direct-print section so it reaches
// the consoles even when printer threads would otherwise do the printing.

#include <kovra/bug.h>
#include <kovra/console.h>
#include <kovra/dump_stack.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kstrtox.h>
#include <kovra/moduleparam.h>
#include <kovra/panic.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/smp.h>
#include <kovra/reboot.h>
#include <kovra/sched.h>
#include <kovra/sched_clock.h>
#include <kovra/spinlock.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>
#include <asm/exception.h>
#include <asm/irqflags.h>

#ifdef KOVRA_HOST
// The host tests keep the kernel's formatter in its own namespace.
using kovra_libc::scnprintf;
using kovra_libc::vscnprintf;
#endif

int panic_timeout;
int panic_on_oops;
int panic_on_warn;
unsigned long panic_on_taint;
bool panic_on_taint_nousertaint;
unsigned long panic_print;
int pause_on_oops;
bool crash_kexec_post_notifiers;
int panic_reboot_mode = REBOOT_UNDEFINED;
int oops_all_cpu_backtrace;
unsigned int warn_limit;
atomic_t warn_count;
atomic_t panic_cpu = ATOMIC_INIT(PANIC_CPU_INVALID);
extern bool printk_suppressed;

core_param(panic, panic_timeout, int, 0644);
core_param(panic_print, panic_print, ulong, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

// The warning site's own message.
struct warn_args {
    const char *fmt;
    va_list args;
};

const taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
    {' ', ' ', false}, // bit 0 is unused on this system
    {'F', ' ', true},  {'S', ' ', false}, {'R', ' ', false}, {'M', ' ', false},
    {'B', ' ', false}, {'U', ' ', false}, {'D', ' ', false}, {'A', ' ', false},
    {'W', ' ', false}, {'C', ' ', true},  {'I', ' ', false}, {'O', ' ', true},
    {'E', ' ', true},  {'L', ' ', false}, {'K', ' ', true},  {'X', ' ', true},
    {'T', ' ', true},  {'N', ' ', true},
};

namespace {

unsigned long tainted_mask;
char panic_buf[1024];
raw_spinlock_t pause_on_oops_lock = __RAW_SPIN_LOCK_UNLOCKED(pause_on_oops_lock);
int pause_on_oops_flag;
int spin_counter;
constexpr unsigned long PANIC_PRINT_ALL_PRINTK_MSG = 0x20;
constexpr int PANIC_TIMER_STEP = 100;
constexpr int PANIC_BLINK_SPD = 18;

long no_blink(int)
{
    return 0;
}

int this_cpu()
{
    return static_cast<int>(raw_smp_processor_id());
}

void cpu_relax_once()
{
#ifdef KOVRA_HOST
    __builtin_ia32_pause();
#else
    __asm__ volatile("yield" ::: "memory");
#endif
}

// A busy delay on the scheduler clock: panics run with interrupts off.
void panic_mdelay(unsigned int ms)
{
    const u64 start = local_clock();
    while (local_clock() - start < static_cast<u64>(ms) * 1000000)
        cpu_relax_once();
}

// The CPU stops here; another CPU owns the panic.
[[noreturn]] void panic_self_stop()
{
    for (;;)
        cpu_relax_once();
}

void do_oops_enter_exit()
{
    if (!pause_on_oops)
        return;
    unsigned long flags = raw_spin_lock_irqsave(&pause_on_oops_lock);
    if (pause_on_oops_flag == 0) {
        // This CPU may now print the oops message.
        pause_on_oops_flag = 1;
    } else if (!spin_counter) {
        // This CPU gets to do the counting.
        spin_counter = pause_on_oops;
        do {
            raw_spin_unlock(&pause_on_oops_lock);
            panic_mdelay(1000);
            raw_spin_lock(&pause_on_oops_lock);
        } while (--spin_counter);
        pause_on_oops_flag = 0;
    } else {
        // This CPU waits for a different one.
        while (spin_counter) {
            raw_spin_unlock(&pause_on_oops_lock);
            panic_mdelay(1);
            raw_spin_lock(&pause_on_oops_lock);
        }
    }
    raw_spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

int __init oops_setup(char *s)
{
    if (!s)
        return -EINVAL;
    if (!strcmp(s, "panic"))
        panic_on_oops = 1;
    return 0;
}
early_param("oops", oops_setup);

int __init panic_on_taint_setup(char *s)
{
    if (!s)
        return -EINVAL;
    char *taint_str = strsep(&s, ",");
    unsigned long mask;
    if (kstrtoul(taint_str, 16, &mask))
        return -EINVAL;
    // Only the defined taint flags count.
    panic_on_taint = mask & TAINT_FLAGS_MAX;
    if (!panic_on_taint)
        return -EINVAL;
    if (s && !strcmp(s, "nousertaint"))
        panic_on_taint_nousertaint = true;
    pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%sabled\n", panic_on_taint,
            panic_on_taint_nousertaint ? "en" : "dis");
    return 0;
}
early_param("panic_on_taint", panic_on_taint_setup);

} // namespace

long (*panic_blink)(int state);

bool panic_in_progress()
{
    return atomic_read(&panic_cpu) != PANIC_CPU_INVALID;
}

bool this_cpu_in_panic()
{
    return atomic_read(&panic_cpu) == this_cpu();
}

bool other_cpu_in_panic()
{
    return panic_in_progress() && !this_cpu_in_panic();
}

void add_taint(unsigned int flag, lockdep_ok)
{
    // Lock debugging does not exist on this system, so there is nothing to
    // switch off when the taint makes it unreliable.
    __atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_SEQ_CST);
    if (READ_ONCE(tainted_mask) & panic_on_taint) {
        panic_on_taint = 0;
        panic("panic_on_taint set ...");
    }
}

bool test_taint(unsigned int flag)
{
    return (READ_ONCE(tainted_mask) >> flag) & 1;
}

unsigned long get_taint()
{
    return READ_ONCE(tainted_mask);
}

const char *print_tainted()
{
    static char buf[TAINT_FLAGS_COUNT + sizeof("Tainted: ")];
    const unsigned long mask = get_taint();
    if (!mask)
        return "Not tainted";
    char *s = buf + strscpy(buf, "Tainted: ", sizeof(buf));
    for (unsigned int i = 1; i < TAINT_FLAGS_COUNT; i++)
        *s++ = (mask >> i) & 1 ? taint_flags[i].c_true : taint_flags[i].c_false;
    *s = '\0';
    return buf;
}

void check_panic_on_warn(const char *origin)
{
    if (panic_on_warn)
        panic("%s: panic_on_warn set ...\n", origin);
    const unsigned int count = static_cast<unsigned int>(atomic_inc_return(&warn_count));
    if (warn_limit && count >= warn_limit)
        panic("%s: system warned too often (kernel.warn_limit is %d)", origin,
              static_cast<int>(warn_limit));
}

void panic(const char *fmt, ...)
{
    const bool post_notifiers = crash_kexec_post_notifiers;
    // A warning during the panic must not panic again.
    if (panic_on_warn)
        panic_on_warn = 0;

    local_irq_disable();
    preempt_count_add(1);

    const int this_cpu_id = this_cpu();
    int old_cpu = PANIC_CPU_INVALID;
    if (!atomic_try_cmpxchg(&panic_cpu, &old_cpu, this_cpu_id) && old_cpu != this_cpu_id)
        panic_self_stop();

    console_verbose();
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(panic_buf, sizeof(panic_buf), fmt, args);
    va_end(args);
    if (len && panic_buf[len - 1] == '\n')
        panic_buf[--len] = '\0';
    pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);

    // A panic from an oops has shown its stack already.
    if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
        dump_stack();

    console_flush_on_panic(CONSOLE_FLUSH_PENDING);
    oops_in_progress++;
    // No crash kernel can be loaded yet, so the dump path is only the stop.
    (void)post_notifiers;
    smp_send_stop();

    console_unblank();
    console_flush_on_panic(CONSOLE_FLUSH_PENDING);
    if (panic_print & PANIC_PRINT_ALL_PRINTK_MSG)
        console_flush_on_panic(CONSOLE_REPLAY_ALL);

    if (!panic_blink)
        panic_blink = no_blink;

    long i_next = 0;
    int state = 0;
    if (panic_timeout > 0) {
        pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
        console_flush_on_panic(CONSOLE_FLUSH_PENDING);
        for (long i = 0; i < panic_timeout * 1000L; i += PANIC_TIMER_STEP) {
            if (i >= i_next) {
                i += panic_blink(state ^= 1);
                i_next = i + 3600 / PANIC_BLINK_SPD;
            }
            panic_mdelay(PANIC_TIMER_STEP);
        }
    }
    if (panic_timeout != 0) {
        if (panic_reboot_mode != REBOOT_UNDEFINED)
            reboot_mode_setting = static_cast<reboot_mode>(panic_reboot_mode);
        machine_restart(nullptr);
    }

    pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", panic_buf);
    console_flush_on_panic(CONSOLE_FLUSH_PENDING);
    // Nothing may scroll the reason away now.
    WRITE_ONCE(printk_suppressed, true);
    local_irq_enable();
    for (long i = 0;; i += PANIC_TIMER_STEP) {
        if (i >= i_next) {
            i += panic_blink(state ^= 1);
            i_next = i + 3600 / PANIC_BLINK_SPD;
        }
        panic_mdelay(PANIC_TIMER_STEP);
    }
}

void nmi_panic(pt_regs *, const char *msg)
{
    const int cpu = this_cpu();
    int old_cpu = PANIC_CPU_INVALID;
    if (atomic_try_cmpxchg(&panic_cpu, &old_cpu, cpu))
        panic("%s", msg);
    else if (old_cpu != cpu)
        panic_self_stop();
}

bool oops_may_print()
{
    return pause_on_oops_flag == 0;
}

void oops_enter()
{
    do_oops_enter_exit();
}

void oops_exit()
{
    do_oops_enter_exit();
    pr_warn("---[ end trace %016llx ]---\n", 0ULL);
}

void __warn(const char *file, int line, void *caller, unsigned int taint, pt_regs *regs,
            warn_args *args)
{
    printk_prefer_direct_enter();
    const int pid = current->pid;
    if (file)
        pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", this_cpu(), pid, file, line, caller);
    else
        pr_warn("WARNING: CPU: %d PID: %d at %pS\n", this_cpu(), pid, caller);
    if (args)
        vprintk(args->fmt, args->args);

    if (regs) {
        __show_regs(regs);
        check_panic_on_warn("kernel");
    } else {
        check_panic_on_warn("kernel");
        dump_stack();
    }
    pr_warn("---[ end trace %016llx ]---\n", 0ULL);
    add_taint(taint, LOCKDEP_STILL_OK);
    printk_prefer_direct_exit();
}

void __warn_printk(const char *fmt, ...)
{
    pr_warn("------------[ cut here ]------------\n");
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

extern "C" [[noreturn]] void __stack_chk_fail()
{
    panic("stack-protector: Kernel stack is corrupted in: %pB", __builtin_return_address(0));
}
