// Switching function-tracer call sites: each change of a site's word is
// checked against the word it replaces, so a site that is not what the
// tracer believes is left alone and reported.

#include <asm/ftrace.h>

#include <kovra/atomic.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/ftrace.h>
#include <kovra/moduleloader.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <asm/insn.h>
#include <asm/module.h>
#include <asm/patching.h>

// The tracer's own code is never traced: it would enter itself.
#pragma clang attribute push(__attribute__((patchable_function_entry(0))), apply_to = function)

ftrace_ops *function_trace_op;

namespace {

constexpr long BL_RANGE = 128L * 1024 * 1024;

u32 ftrace_nop() { return aarch64_insn_gen_nop(); }

u32 ftrace_call_replace(unsigned long pc, unsigned long addr)
{
    return aarch64_insn_gen_branch_imm(pc, addr, AARCH64_INSN_BRANCH_LINK);
}

int ftrace_modify_code(unsigned long pc, u32 old_insn, u32 new_insn, bool validate)
{
    void *site = reinterpret_cast<void *>(pc);
    if (validate) {
        u32 replaced;
        if (aarch64_insn_read(site, &replaced))
            return -EFAULT;
        if (replaced != old_insn)
            return -EINVAL;
    }
    if (aarch64_insn_patch_text_nosync(site, new_insn))
        return -EPERM;
    return 0;
}

// Where a BL at the site must go to reach `addr`: the target itself when it
// is within a branch's reach, else one of the module's two tracer PLTs.
bool ftrace_find_callable_addr(const dyn_ftrace *rec, module *mod, unsigned long *addr)
{
    const long offset = static_cast<long>(*addr - rec->ip);
    if (offset >= -BL_RANGE && offset < BL_RANGE)
        return true;
    // No loader keeps a list of modules: a site outside the image always
    // names its module in the record.
    if (!mod)
        mod = rec->arch.mod;
    if (WARN_ON(!mod))
        return false;
    plt_entry *plts = mod->arch.ftrace_trampolines;
    if (plts && *addr == reinterpret_cast<unsigned long>(ftrace_caller))
        *addr = reinterpret_cast<unsigned long>(&plts[0]);
    else if (plts && *addr == reinterpret_cast<unsigned long>(ftrace_regs_caller))
        *addr = reinterpret_cast<unsigned long>(&plts[1]);
    else {
        pr_err("ftrace: no module PLT for %ps\n", reinterpret_cast<void *>(*addr));
        return false;
    }
    return true;
}

} // namespace

int ftrace_init_nop(module *mod, dyn_ftrace *rec)
{
    const unsigned long pc = rec->ip - AARCH64_INSN_SIZE;
    rec->arch.mod = mod;
    // MOV x9, x30 in its register form, ORR x9, xzr, x30.
    const u32 mov = aarch64_insn_gen_logical_shifted_reg(9, AARCH64_INSN_REG_ZR, AARCH64_INSN_REG_LR, 0,
                                                         AARCH64_INSN_VARIANT_64BIT, AARCH64_INSN_LOGIC_ORR);
    return ftrace_modify_code(pc, ftrace_nop(), mov, true);
}

int ftrace_make_call(dyn_ftrace *rec, unsigned long addr)
{
    if (!ftrace_find_callable_addr(rec, nullptr, &addr))
        return -EINVAL;
    return ftrace_modify_code(rec->ip, ftrace_nop(), ftrace_call_replace(rec->ip, addr), true);
}

int ftrace_modify_call(dyn_ftrace *rec, unsigned long old_addr, unsigned long addr)
{
    if (!ftrace_find_callable_addr(rec, nullptr, &old_addr) || !ftrace_find_callable_addr(rec, nullptr, &addr))
        return -EINVAL;
    return ftrace_modify_code(rec->ip, ftrace_call_replace(rec->ip, old_addr), ftrace_call_replace(rec->ip, addr),
                              true);
}

int ftrace_make_nop(module *mod, dyn_ftrace *rec, unsigned long addr)
{
    if (!ftrace_find_callable_addr(rec, mod, &addr))
        return -EINVAL;
    return ftrace_modify_code(rec->ip, ftrace_call_replace(rec->ip, addr), ftrace_nop(), true);
}

// Both trampolines call the current tracer through one patchable BL each.
int ftrace_update_ftrace_func(ftrace_func_t func)
{
    const auto target = reinterpret_cast<unsigned long>(func);
    void (*const sites[])() = {ftrace_call, ftrace_regs_call};
    for (void (*site)() : sites) {
        const auto pc = reinterpret_cast<unsigned long>(site);
        if (ftrace_modify_code(pc, 0, ftrace_call_replace(pc, target), false))
            return -1;
    }
    return 0;
}

// Sites change one word at a time while the other CPUs run: each swap
// (NOP and BL) is a single-copy atomic instruction store, so no stop-machine.
void arch_ftrace_update_code(int command)
{
    ftrace_modify_all_code(command | FTRACE_MAY_SLEEP);
}

// The graph hook is an ordinary tracer behind the trampolines: there is no
// separate graph call to switch.
int ftrace_enable_ftrace_graph_caller()
{
    return 0;
}

int ftrace_disable_ftrace_graph_caller()
{
    return 0;
}

void prepare_ftrace_return(unsigned long self_addr, unsigned long *parent, unsigned long frame_pointer)
{
    if (unlikely(ftrace_graph_is_dead()))
        return;
    if (unlikely(atomic_read(&current->tracing_graph_pause)))
        return;
    const unsigned long old = *parent;
    if (!function_graph_enter(old, self_addr, frame_pointer, parent))
        *parent = reinterpret_cast<unsigned long>(return_to_handler);
}

// The frame's "lr" slot is what the trampoline reloads into x30.
void ftrace_graph_func(unsigned long ip, unsigned long, ftrace_ops *, ftrace_regs *fregs)
{
    prepare_ftrace_return(ip, reinterpret_cast<unsigned long *>(&fregs->lr), fregs->fp);
}

#pragma clang attribute pop
