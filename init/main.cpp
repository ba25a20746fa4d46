// start_kernel: bring up the core subsystems in a fixed order on the boot
// CPU, then hand over to the first tasks. Also the routing of boot options.

#include <kovra/static_key.h>
#include <kovra/binfmts.h>
#include <kovra/dcache.h>
#include <kovra/device.h>
#include <kovra/file.h>
#include <kovra/fs.h>
#include <kovra/init_syscalls.h>
#include <kovra/completion.h>
#include <kovra/kthread.h>
#include <kovra/pid.h>
#include <kovra/sched_task.h>
#include <kovra/cpu.h>
#include <kovra/percpu.h>
#include <kovra/random.h>
#include <kovra/lsm_hooks.h>
#include <kovra/slab.h>
#include <kovra/radix-tree.h>
#include <kovra/maple_tree.h>
#include <kovra/workqueue.h>
#include <kovra/rcupdate.h>
#include <kovra/irq.h>
#include <kovra/tick.h>
#include <kovra/timer.h>
#include <kovra/hrtimer.h>
#include <kovra/softirq.h>
#include <kovra/timekeeping.h>
#include <kovra/smp.h>
#include <kovra/vmalloc.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/moduleparam.h>
#include <kovra/printk.h>
#include <kovra/reboot.h>
#include <kovra/sched.h>
#include <kovra/string.h>
#include <kovra/version.h>
#include <kovra/vsprintf.h>
#include <asm/setup.h>

extern int console_loglevel;
extern const kernel_param __start___param[], __stop___param[];
void time_init();
void console_init();
void calibrate_delay();

int system_state = SYSTEM_BOOTING;
bool boot_irqs_masked;

constexpr int MAX_INIT_ARGS = 32;
constexpr int MAX_INIT_ENVS = 32;

const char *init_argv[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *init_envp[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=kovra", nullptr};
const char *init_program;
const char *ramdisk_init_program = "/init";

namespace {

const char *deferred_panic_kind;
const char *deferred_panic_param;

// Boot-time copies of the command line; the boot memory allocator will
// size these to the line once it exists.
char saved_cmdline_buf[COMMAND_LINE_SIZE];
char param_cmdline_buf[COMMAND_LINE_SIZE];
char early_param_scratch[COMMAND_LINE_SIZE];
bool early_params_done;

bool names_equal_early(const char *entry, const char *param)
{
    return parameq(param, entry);
}

int do_early_param(char *param, char *val, const char *, void *)
{
    for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        if ((p->early && names_equal_early(p->str, param)) ||
            (!strcmp(param, "console") && !strcmp(p->str, "earlycon"))) {
            if (p->setup_func(val) != 0)
                pr_warn("Malformed early option '%s'\n", param);
        }
    }
    return 0;
}

// Undo the split parse_args made of a name=value word.
void repair_env_string(char *param, char *val)
{
    if (!val)
        return;
    if (val == param + strlen(param) + 1) {
        val[-1] = '=';
    } else if (val == param + strlen(param) + 2) {
        val[-2] = '=';
        memmove(val - 1, val, strlen(val) + 1);
    }
}

bool obsolete_checksetup(char *line)
{
    bool had_early_param = false;
    for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        const size_t n = strlen(p->str);
        if (!parameqn(line, p->str, n))
            continue;
        if (p->early) {
            if (line[n] == '\0' || line[n] == '=')
                had_early_param = true;
        } else if (!p->setup_func) {
            pr_warn("Parameter %s is obsolete, ignored\n", p->str);
            return true;
        } else if (p->setup_func(line + n)) {
            return true;
        }
    }
    return had_early_param;
}

int unknown_bootoption(char *param, char *val, const char *, void *)
{
    repair_env_string(param, val);
    if (!strncmp(param, "BOOT_IMAGE=", 11) || !strncmp(param, "kexec", 5))
        return 0;
    if (obsolete_checksetup(param))
        return 0;
    // A dotted name belongs to a module that is not built in.
    const size_t name_len = val ? static_cast<size_t>(val - param) - 1 : strlen(param);
    if (memchr(param, '.', name_len))
        return 0;
    if (deferred_panic_kind)
        return 0;

    if (val) {
        int i = 0;
        for (; init_envp[i]; i++) {
            if (i == MAX_INIT_ENVS) {
                deferred_panic_kind = "env";
                deferred_panic_param = param;
            }
            if (!strncmp(param, init_envp[i], name_len + 1))
                break;
        }
        if (!deferred_panic_kind)
            init_envp[i] = param;
    } else {
        int i = 0;
        for (; init_argv[i]; i++) {
            if (i == MAX_INIT_ARGS) {
                deferred_panic_kind = "init";
                deferred_panic_param = param;
                break;
            }
        }
        if (!deferred_panic_kind)
            init_argv[i] = param;
    }
    return 0;
}

int set_init_arg(char *param, char *val, const char *, void *)
{
    if (deferred_panic_kind)
        return 0;
    repair_env_string(param, val);
    for (int i = 0; i <= MAX_INIT_ARGS; i++) {
        if (!init_argv[i]) {
            init_argv[i] = param;
            return 0;
        }
    }
    deferred_panic_kind = "init";
    deferred_panic_param = param;
    return 0;
}

void setup_command_line(const char *command_line)
{
    strscpy(saved_cmdline_buf, boot_cmdline, sizeof(saved_cmdline_buf));
    strscpy(param_cmdline_buf, command_line, sizeof(param_cmdline_buf));
}

void print_unknown_bootoptions()
{
    if (!init_argv[1] && !init_envp[2])
        return;
    char buf[COMMAND_LINE_SIZE + 64];
    size_t n = 0;
    for (const char *const *p = &init_argv[1]; *p; p++)
        n += scnprintf(buf + n, sizeof(buf) - n, " %s", *p);
    for (const char *const *p = &init_envp[2]; *p; p++)
        n += scnprintf(buf + n, sizeof(buf) - n, " %s", *p);
    pr_notice("Unknown kernel command line parameters \"%s\", will be passed to user space.\n",
              buf + 1);
}

int __init debug_kernel(char *)
{
    console_loglevel = 10;
    return 0;
}
early_param("debug", debug_kernel);

int __init quiet_kernel(char *)
{
    console_loglevel = 4;
    return 0;
}
early_param("quiet", quiet_kernel);

int __init loglevel(char *str)
{
    int newlevel;
    if (!str || get_option(&str, &newlevel) == 0)
        return -EINVAL;
    console_loglevel = newlevel;
    return 0;
}
early_param("loglevel", loglevel);

// Naming the program drops the arguments gathered so far: they were meant
// for the default one.
int set_init_program(const char **slot, char *str)
{
    *slot = str;
    for (int i = 1; i < MAX_INIT_ARGS; i++)
        init_argv[i] = nullptr;
    return 1;
}

int __init init_setup(char *str)
{
    return set_init_program(&init_program, str);
}
__setup("init=", init_setup);

int __init rdinit_setup(char *str)
{
    return set_init_program(&ramdisk_init_program, str);
}
__setup("rdinit=", rdinit_setup);

} // namespace

const char *saved_cmdline = saved_cmdline_buf;

void parse_early_options(char *cmdline)
{
    parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

void parse_early_param()
{
    if (early_params_done)
        return;
    strscpy(early_param_scratch, boot_cmdline, COMMAND_LINE_SIZE);
    parse_early_options(early_param_scratch);
    early_params_done = true;
}

namespace {

// The hot-plug state of a CPU that is fully up.
constexpr int CPUHP_ONLINE_STATE = 236;

completion kthreadd_done;

const char *const initcall_level_names[] = {
    "pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

extern "C" const initcall_entry_t __initcall_start[], __initcall0_start[], __initcall1_start[],
    __initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
    __initcall6_start[], __initcall7_start[], __initcall_end[];

const initcall_entry_t *const initcall_levels[] = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start,
    __initcall4_start, __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

int ignore_unknown_bootoption(char *, char *, const char *, void *)
{
    return 0;
}

int do_one_initcall(initcall_t fn)
{
    const u64 count = current->thread_info.preempt_count;
    const int ret = fn();
    char msgbuf[64] = "";
    if (current->thread_info.preempt_count != count) {
        strscpy(msgbuf, "preemption imbalance ", sizeof(msgbuf));
        current->thread_info.preempt_count = count;
    }
    if (irqs_disabled()) {
        strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
        local_irq_enable();
    }
    if (msgbuf[0])
        pr_warn("initcall %pS returned with %s\n", reinterpret_cast<void *>(fn), msgbuf);
    return ret;
}

void do_initcall_level(int level, char *command_line)
{
    strcpy(command_line, saved_cmdline);
    parse_args(initcall_level_names[level], command_line, __start___param,
               __stop___param - __start___param, static_cast<s16>(level), static_cast<s16>(level),
               nullptr, ignore_unknown_bootoption);
    for (const initcall_entry_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
        do_one_initcall(initcall_from_entry(fn));
}

void do_initcalls()
{
    const size_t len = strlen(saved_cmdline) + 1;
    char *command_line = static_cast<char *>(kzalloc(len, GFP_KERNEL));
    if (!command_line)
        panic("%s: Failed to allocate %zu bytes\n", "do_initcalls", len);
    for (int level = 0; level < static_cast<int>(ARRAY_SIZE(initcall_levels)) - 1; level++)
        do_initcall_level(level, command_line);
    kfree(command_line);
}

void do_pre_smp_initcalls()
{
    for (const initcall_entry_t *fn = __initcall_start; fn < __initcall0_start; fn++)
        do_one_initcall(initcall_from_entry(fn));
}

// pid 1 starts with the console as its standard input, output and error.
void console_on_rootfs()
{
    file *f = filp_open("/dev/console", O_RDWR, 0);
    if (IS_ERR(f)) {
        pr_err("Warning: unable to open an initial console.\n");
        return;
    }
    init_dup(f);
    init_dup(f);
    init_dup(f);
    fput(f);
}

void kernel_init_freeable()
{
    smp_prepare_cpus(setup_max_cpus);
    do_pre_smp_initcalls();
    smp_init();
    sched_init_smp();
    // Workers are made for the CPUs online now: after the secondaries.
    workqueue_init();
    driver_init();
    do_initcalls();

    wait_for_initramfs();
    console_on_rootfs();

    // No init program may run before the archive is in place.
    if (init_eaccess(ramdisk_init_program) != 0)
        ramdisk_init_program = nullptr;
}

int run_init_process(const char *init_filename)
{
    init_argv[0] = init_filename;
    pr_info("Run %s as init process\n", init_filename);
    pr_debug("  with arguments:\n");
    for (const char *const *p = init_argv; *p; p++)
        pr_debug("    %s\n", *p);
    pr_debug("  with environment:\n");
    for (const char *const *p = init_envp; *p; p++)
        pr_debug("    %s\n", *p);
    return kernel_execve(init_filename, init_argv, init_envp);
}

int try_to_run_init_process(const char *init_filename)
{
    const int ret = run_init_process(init_filename);
    if (ret && ret != -ENOENT)
        pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
    return ret;
}

int kernel_init(void *)
{
    wait_for_completion(&kthreadd_done);
    kernel_init_freeable();
    mark_rodata_ro();
    system_state = SYSTEM_RUNNING;
    rcu_end_inkernel_boot();

    if (ramdisk_init_program) {
        const int ret = run_init_process(ramdisk_init_program);
        if (!ret)
            return 0;
        pr_err("Failed to execute %s (error %d)\n", ramdisk_init_program, ret);
    }
    if (init_program) {
        const int ret = run_init_process(init_program);
        if (!ret)
            return 0;
        panic("Requested init %s failed (error %d).", init_program, ret);
    }
    static constexpr const char *fallback_inits[] = {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"};
    for (const char *path : fallback_inits)
        if (!try_to_run_init_process(path))
            return 0;
    panic("No working init found.  Try passing init= option to kernel. "
          "See Kovra Documentation/admin-guide/init.rst for guidance.");
}

[[noreturn]] void rest_init()
{
    rcu_scheduler_starting();
    init_completion(&kthreadd_done);
    user_mode_thread(kernel_init, nullptr, CLONE_FS);
    const pid_t pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
    {
        rcu_read_guard rcu;
        kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
    }
    system_state = SYSTEM_SCHEDULING;
    complete(&kthreadd_done);
    schedule_preempt_disabled();
    cpu_startup_entry(CPUHP_ONLINE_STATE);
}

[[noreturn]] void arch_call_rest_init()
{
    rest_init();
}

} // namespace

extern "C" [[noreturn]] void start_kernel()
{
    char *command_line;

    set_task_stack_end_magic(&init_task);
    smp_setup_processor_id();

    local_irq_disable();
    boot_irqs_masked = true;
    boot_cpu_init();

    pr_notice("%s", kovra_banner);
    setup_arch(&command_line);
    smp_init_cpus();
    setup_command_line(command_line);
    setup_nr_cpu_ids();
    setup_per_cpu_areas();
    build_all_zonelists(nullptr);

    pr_notice("Kernel command line: %s\n", saved_cmdline);
    // Early options may switch keys: their sites must be linked first.
    jump_label_init();
    early_security_init();
    parse_early_param();
    char *after_dashes = parse_args("Booting kernel", param_cmdline_buf, __start___param,
                                    __stop___param - __start___param, -1, -1, nullptr,
                                    unknown_bootoption);
    if (!deferred_panic_kind)
        print_unknown_bootoptions();
    if (!IS_ERR_OR_NULL(after_dashes))
        parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);

    random_init_early(command_line);

    mem_init();
    mem_init_print_info();
    kmem_cache_init();
    vmalloc_boot_init();
    // The dentry and inode hashes come from kmalloc until a boot-memory
    // hash allocator exists, so they are set up once the slab runs.
    vfs_caches_init_early();

    sched_init();
    if (!irqs_disabled()) {
        pr_warn("Interrupts were enabled *very* early, fixing it\n");
        local_irq_disable();
    }
    radix_tree_init();
    maple_tree_init();
    workqueue_init_early();
    rcu_init();

    early_irq_init();
    init_IRQ();
    tick_init();
    init_timers();
    hrtimers_init();
    softirq_init();
    timekeeping_init();
    time_init();

    random_init();
    call_function_init();
    if (!irqs_disabled())
        pr_crit("Interrupts were enabled early\n");
    boot_irqs_masked = false;
    local_irq_enable();

    console_init();
    if (deferred_panic_kind)
        panic("Too many boot %s vars at `%s'", deferred_panic_kind, deferred_panic_param);

    setup_per_cpu_pageset();
    sched_clock_init();
    calibrate_delay();

    pid_idr_init();
    fork_init();
    proc_caches_init();
    security_init();
    vfs_caches_init();

    arch_call_rest_init();
}
