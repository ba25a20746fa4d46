// Users of the shared tracer entry: an ops names its callback and the
// functions it wants; starting it counts those call sites, patches them and
// installs its callback behind the trampolines. One ops is started at a
// time, so its callback is called directly, with no list to walk.

#include <kovra/ftrace.h>

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/smp.h>
#include <kovra/spinlock.h>
#include <asm/irqflags.h>

#pragma clang attribute push(__attribute__((patchable_function_entry(0))), apply_to = function)

ftrace_ops ftrace_global_ops = {
    .func = reinterpret_cast<ftrace_func_t>(ftrace_stub),
    .flags = FTRACE_OPS_FL_INITIALIZED | FTRACE_OPS_FL_PID,
    .private_data = nullptr,
    .local_hash = {},
    .func_hash = &ftrace_global_ops.local_hash,
};

namespace {

ftrace_ops *started_ops;
ftrace_func_t ftrace_trace_function = reinterpret_cast<ftrace_func_t>(ftrace_stub);
ftrace_ops *set_function_trace_op;

ftrace_ops_hash *ops_hash(ftrace_ops *ops)
{
    return ops->func_hash ? ops->func_hash : &ops->local_hash;
}

bool ops_selects(ftrace_ops *ops, unsigned long ip)
{
    const ftrace_ops_hash *hash = ops_hash(ops);
    if (!hash->filter_count)
        return true;
    for (unsigned int i = 0; i < hash->filter_count; i++) {
        if (hash->filter_ips[i] == ip)
            return true;
    }
    return false;
}

// Adds or drops the ops' reference on every site it selects.
int account_sites(ftrace_ops *ops, bool inc)
{
    for (ftrace_rec_iter *iter = ftrace_rec_iter_start(); iter; iter = ftrace_rec_iter_next(iter)) {
        dyn_ftrace *rec = ftrace_rec_iter_record(iter);
        if ((rec->flags & FTRACE_FL_DISABLED) || !ops_selects(ops, rec->ip))
            continue;
        const unsigned long count = ftrace_rec_count(rec);
        if (inc ? count == FTRACE_REF_MAX - 1 : count == 0) {
            WARN_ON_ONCE(1);
            ftrace_kill();
            return -ENODEV;
        }
        rec->flags += inc ? 1 : -1UL;
        if (inc && (ops->flags & FTRACE_OPS_FL_SAVE_REGS))
            rec->flags |= FTRACE_FL_REGS;
        else if (!inc && count == 1)
            rec->flags &= ~FTRACE_FL_REGS;
    }
    return 0;
}

void read_barrier(void *)
{
    smp_rmb();
}

} // namespace

// Installs the dispatcher chosen by the last start or shutdown; a CPU must
// see the ops before the callback that reads it.
void ftrace_update_trace_function()
{
    function_trace_op = set_function_trace_op;
    smp_wmb();
    if (!irqs_disabled())
        on_each_cpu(read_barrier, nullptr, true);
    ftrace_update_ftrace_func(ftrace_trace_function);
}

int ftrace_set_filter_ips(ftrace_ops *ops, const unsigned long *ips, unsigned int cnt, int remove, int reset)
{
    mutex_guard g(&ftrace_update_mutex);
    if (ftrace_is_dead())
        return -ENODEV;
    // The counts on the sites follow the filter only while the ops is off.
    if (ops->flags & FTRACE_OPS_FL_ENABLED)
        return -EBUSY;
    ftrace_ops_hash *hash = ops_hash(ops);
    if (reset)
        hash->filter_count = 0;
    for (unsigned int i = 0; i < cnt; i++) {
        const unsigned long ip = ftrace_location(ips[i]);
        if (!ip)
            return -ENOENT;
        unsigned int at = 0;
        while (at < hash->filter_count && hash->filter_ips[at] != ip)
            at++;
        if (remove) {
            if (at < hash->filter_count)
                hash->filter_ips[at] = hash->filter_ips[--hash->filter_count];
        } else if (at == hash->filter_count) {
            if (hash->filter_count == FTRACE_FILTER_MAX)
                return -ENOMEM;
            hash->filter_ips[hash->filter_count++] = ip;
        }
    }
    return 0;
}

int ftrace_startup(ftrace_ops *ops, int command)
{
    if (ftrace_is_dead())
        return -ENODEV;
    if (started_ops)
        return -EBUSY;
    if (int ret = account_sites(ops, true))
        return ret;
    ops->flags |= FTRACE_OPS_FL_ENABLED;
    started_ops = ops;
    set_function_trace_op = ops;
    ftrace_trace_function = ops->func;
    arch_ftrace_update_code(command | FTRACE_UPDATE_CALLS | FTRACE_UPDATE_TRACE_FUNC);
    return ftrace_is_dead() ? -ENODEV : 0;
}

int ftrace_shutdown(ftrace_ops *ops, int command)
{
    if (ftrace_is_dead())
        return -ENODEV;
    if (WARN_ON(started_ops != ops))
        return -EBUSY;
    if (int ret = account_sites(ops, false))
        return ret;
    ops->flags &= ~FTRACE_OPS_FL_ENABLED;
    started_ops = nullptr;
    set_function_trace_op = nullptr;
    ftrace_trace_function = reinterpret_cast<ftrace_func_t>(ftrace_stub);
    arch_ftrace_update_code(command | FTRACE_UPDATE_CALLS | FTRACE_UPDATE_TRACE_FUNC);
    return ftrace_is_dead() ? -ENODEV : 0;
}

#pragma clang attribute pop
