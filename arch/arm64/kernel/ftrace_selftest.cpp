// Boot-time check of the tracer call sites, when the command line holds
// "kovra_ftrace_test": one function's entry, initialised at boot, is switched to call
// each trampoline with a test tracer in place, run on every CPU, and switched
// back, with each instruction word checked on the way.

#include <asm/ftrace.h>

#include <kovra/atomic.h>
#include <kovra/ftrace.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/printk.h>
#include <kovra/smp.h>
#include <asm/insn.h>
#include <asm/patching.h>

namespace {

bool ftrace_test_wanted;

int ftrace_test_setup(char *)
{
    ftrace_test_wanted = true;
    return 1;
}


atomic_t traced_calls;
unsigned long seen_ip, seen_parent;
u64 seen_x0;

// Entry words of its own whatever the build's default, so the check does not
// depend on it.
__attribute__((__noinline__, __patchable_function_entry__(2, 0))) int ftrace_test_target(int x)
{
    return 3 * x + 1;
}

// Called through a pointer the compiler cannot see through, so the call is
// neither folded nor inlined.
int (*volatile target_ptr)(int) = ftrace_test_target;

void test_tracer(unsigned long ip, unsigned long parent_ip, ftrace_ops *, ftrace_regs *fregs)
{
    seen_ip = ip;
    seen_parent = parent_ip;
    seen_x0 = fregs->regs[0];
    atomic_inc(&traced_calls);
}

u32 word_at(unsigned long addr)
{
    u32 insn = 0;
    aarch64_insn_read(reinterpret_cast<void *>(addr), &insn);
    return insn;
}

u32 bl_to(unsigned long pc, void (*target)())
{
    return aarch64_insn_gen_branch_imm(pc, reinterpret_cast<unsigned long>(target), AARCH64_INSN_BRANCH_LINK);
}

bool check(bool ok, const char *what)
{
    if (!ok)
        pr_err("ftrace test: %s\n", what);
    return ok;
}

void run_target(void *)
{
    if (target_ptr(5) != 16)
        atomic_add(1000, &traced_calls); // a wrong result shows in the count
}

// Runs the target on every CPU; answers how many calls the tracer saw.
int traced_runs()
{
    atomic_set(&traced_calls, 0);
    on_each_cpu(run_target, nullptr, true);
    return atomic_read(&traced_calls);
}

bool check_sites()
{
    const int cpus = static_cast<int>(num_online_cpus());
    dyn_ftrace rec = {ftrace_call_site(reinterpret_cast<void *>(ftrace_test_target)), 0, {nullptr}};
    // The boot-time records initialised every site already.
    bool ok = check(ftrace_location(reinterpret_cast<unsigned long>(ftrace_test_target)) == rec.ip,
                    "no record for the target's site");
    ok &= check(word_at(rec.ip - 4) == AARCH64_INSN_MOV_X9_X30 && word_at(rec.ip) == AARCH64_INSN_NOP,
                "entry is not MOV x9, x30; NOP after boot");
    ok &= check(ftrace_init_nop(nullptr, &rec) == -EINVAL, "init_nop over a non-NOP succeeded");
    ok &= check(traced_runs() == 0, "the initialised site is not silent");

    ok &= check(ftrace_update_ftrace_func(test_tracer) == 0, "update_ftrace_func failed");
    ok &= check(ftrace_make_call(&rec, reinterpret_cast<unsigned long>(ftrace_caller)) == 0, "make_call failed");
    ok &= check(word_at(rec.ip) == bl_to(rec.ip, ftrace_caller), "site is not BL ftrace_caller");
    ok &= check(ftrace_make_call(&rec, reinterpret_cast<unsigned long>(ftrace_caller)) == -EINVAL,
                "make_call over a BL succeeded");
    ok &= check(traced_runs() == cpus, "ftrace_caller: not one traced call per CPU");
    ok &= check(seen_ip == rec.ip && seen_x0 == 5, "ftrace_caller: wrong ip or argument");
    ok &= check(seen_parent >= reinterpret_cast<unsigned long>(run_target) &&
                    seen_parent < reinterpret_cast<unsigned long>(run_target) + 256,
                "ftrace_caller: parent is not the caller");

    ok &= check(ftrace_modify_call(&rec, reinterpret_cast<unsigned long>(ftrace_caller),
                                   reinterpret_cast<unsigned long>(ftrace_regs_caller)) == 0,
                "modify_call failed");
    ok &= check(word_at(rec.ip) == bl_to(rec.ip, ftrace_regs_caller), "site is not BL ftrace_regs_caller");
    ok &= check(traced_runs() == cpus, "ftrace_regs_caller: not one traced call per CPU");
    ok &= check(seen_ip == rec.ip && seen_x0 == 5, "ftrace_regs_caller: wrong ip or argument");

    ok &= check(ftrace_make_nop(nullptr, &rec, reinterpret_cast<unsigned long>(ftrace_caller)) == -EINVAL,
                "make_nop with the wrong trampoline succeeded");
    ok &= check(ftrace_make_nop(nullptr, &rec, reinterpret_cast<unsigned long>(ftrace_regs_caller)) == 0,
                "make_nop failed");
    ok &= check(word_at(rec.ip) == AARCH64_INSN_NOP, "site is not a NOP again");
    ok &= check(traced_runs() == 0, "the disabled site still traces");

    ftrace_update_ftrace_func(reinterpret_cast<ftrace_func_t>(ftrace_stub));
    ok &= check(word_at(reinterpret_cast<unsigned long>(ftrace_call)) == bl_to(
                    reinterpret_cast<unsigned long>(ftrace_call), ftrace_stub),
                "trampoline does not call the stub again");
    return ok;
}

} // namespace

__setup("kovra_ftrace_test", ftrace_test_setup);

extern "C" int ftrace_selftest()
{
    if (!ftrace_test_wanted)
        return 0;
    // Whether the build gives every function the entry words, not just the
    // test's own target: by now the first is the boot-time register save
    // and the second the call site's NOP.
    const unsigned long plain = reinterpret_cast<unsigned long>(check);
    pr_info("ftrace test: entry NOPs in ordinary functions: %s\n",
            word_at(plain) == AARCH64_INSN_MOV_X9_X30 && word_at(plain + 4) == AARCH64_INSN_NOP ? "yes" : "no");
    pr_info("ftrace test: %s on %u CPUs\n", check_sites() ? "PASS" : "FAIL", num_online_cpus());
    return 0;
}
late_initcall(ftrace_selftest);
