// Function graph: on a traced function's entry the architecture's hook
// hands over the function and its return-address slot; a frame goes on the
// task's return stack and the return is diverted through the return
// trampoline, which asks back here for the real address. One graph user at
// a time sees both ends.

#include <kovra/ftrace.h>

#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/gfp.h>
#include <kovra/list.h>
#include <kovra/panic.h>
#include <kovra/percpu-defs.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>
#include <kovra/sched.h>
#include <kovra/sched_clock.h>
#include <kovra/sched_task.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>

// Nothing here may be traced: the tracer would enter itself.
#pragma clang attribute push(__attribute__((patchable_function_entry(0))), apply_to = function)

namespace {

constexpr size_t RET_STACK_SIZE = FTRACE_RETFUNC_DEPTH * sizeof(ftrace_ret_stack);
constexpr int FTRACE_RETSTACK_ALLOC_SIZE = 32;

int ftrace_graph_active;
bool kill_ftrace_graph;

void ftrace_graph_return_stub(ftrace_graph_ret *) {}

trace_func_graph_ret_t ftrace_graph_return = ftrace_graph_return_stub;
trace_func_graph_ent_t ftrace_graph_entry = ftrace_graph_entry_stub;

DEFINE_PER_CPU(ftrace_ret_stack *, idle_ret_stack);

// Uses the filter of the top-level ops, so one filter limits both tracers.
ftrace_ops graph_ops = {
    .func = ftrace_graph_func,
    .flags = FTRACE_OPS_FL_INITIALIZED | FTRACE_OPS_FL_PID,
    .private_data = nullptr,
    .local_hash = {},
    .func_hash = &ftrace_global_ops.local_hash,
};

u64 trace_clock_local()
{
    return sched_clock();
}

// The tracer's own work calls functions that may be traced too (the clock,
// the user's callbacks): the raised pause count keeps them out.
struct graph_recursion_guard {
    graph_recursion_guard() { pause_graph_tracing(); }
    ~graph_recursion_guard() { unpause_graph_tracing(); }
};

void graph_init_task(task_struct *t, ftrace_ret_stack *ret_stack)
{
    atomic_set(&t->trace_overrun, 0);
    // The index must read -1 before the stack can be seen.
    smp_wmb();
    WRITE_ONCE(t->ret_stack, ret_stack);
}

int ftrace_push_return_trace(unsigned long ret, unsigned long func, unsigned long frame_pointer,
                             unsigned long *retp)
{
    task_struct *t = current;
    if (unlikely(ftrace_graph_is_dead()) || !READ_ONCE(t->ret_stack))
        return -EBUSY;
    // Pairs with the barrier before the stack was published.
    smp_rmb();
    if (t->curr_ret_stack == FTRACE_RETFUNC_DEPTH - 1) {
        atomic_inc(&t->trace_overrun);
        return -EBUSY;
    }
    const u64 calltime = trace_clock_local();
    const int index = ++t->curr_ret_stack;
    barrier();
    ftrace_ret_stack *frame = &t->ret_stack[index];
    frame->ret = ret;
    frame->func = func;
    frame->calltime = calltime;
    frame->fp = frame_pointer;
    frame->retp = retp;
    return 0;
}

// Where a return goes when no return address is known.
[[noreturn]] void ftrace_graph_lost_return()
{
    panic("ftrace: function graph return address lost\n");
}

unsigned long lost_return()
{
    ftrace_graph_stop();
    return reinterpret_cast<unsigned long>(ftrace_graph_lost_return);
}

// Hands out up to FTRACE_RETSTACK_ALLOC_SIZE stacks to tasks that have
// none; -EAGAIN when every stack went and more tasks may be waiting.
int alloc_retstack_tasklist(ftrace_ret_stack **ret_stack_list)
{
    int start = 0;
    const int end = FTRACE_RETSTACK_ALLOC_SIZE;
    for (int i = 0; i < end; i++) {
        ret_stack_list[i] = static_cast<ftrace_ret_stack *>(kmalloc(RET_STACK_SIZE, GFP_KERNEL));
        if (!ret_stack_list[i]) {
            while (--i >= 0)
                kfree(ret_stack_list[i]);
            return -ENOMEM;
        }
    }

    int ret = 0;
    {
        rcu_read_guard g;
        task_struct *p;
        for_each_process(p) {
            for (task_struct &t : list_entries(&p->signal->thread_head, &task_struct::thread_node)) {
                if (start == end) {
                    ret = -EAGAIN;
                    goto unlock;
                }
                if (!t.ret_stack) {
                    t.curr_ret_stack = -1;
                    t.curr_ret_depth = -1;
                    graph_init_task(&t, ret_stack_list[start++]);
                }
            }
        }
    unlock:;
    }
    for (int i = start; i < end; i++)
        kfree(ret_stack_list[i]);
    return ret;
}

int start_graph_tracing()
{
    int cpu;
    for_each_online_cpu(cpu) {
        if (!idle_task(cpu)->ret_stack)
            ftrace_graph_init_idle_task(idle_task(cpu), cpu);
    }
    auto **ret_stack_list = static_cast<ftrace_ret_stack **>(
        kmalloc_array(FTRACE_RETSTACK_ALLOC_SIZE, sizeof(ftrace_ret_stack *), GFP_KERNEL));
    if (!ret_stack_list)
        return -ENOMEM;
    int ret;
    do {
        ret = alloc_retstack_tasklist(ret_stack_list);
    } while (ret == -EAGAIN);
    kfree(ret_stack_list);
    return ret;
}

} // namespace

int ftrace_graph_entry_stub(ftrace_graph_ent *)
{
    return 0;
}

void ftrace_graph_stop()
{
    WRITE_ONCE(kill_ftrace_graph, true);
}

bool ftrace_graph_is_dead()
{
    return READ_ONCE(kill_ftrace_graph);
}

void pause_graph_tracing()
{
    atomic_inc(&current->tracing_graph_pause);
}

void unpause_graph_tracing()
{
    atomic_dec(&current->tracing_graph_pause);
}

int function_graph_enter(unsigned long ret, unsigned long func, unsigned long frame_pointer, unsigned long *retp)
{
    graph_recursion_guard g;
    task_struct *t = current;
    ftrace_graph_ent trace;
    trace.func = func;
    trace.depth = ++t->curr_ret_depth;

    if (ftrace_push_return_trace(ret, func, frame_pointer, retp))
        goto out;
    if (!ftrace_graph_entry(&trace))
        goto out_ret;
    return 0;
out_ret:
    t->curr_ret_stack--;
out:
    t->curr_ret_depth--;
    return -EBUSY;
}

unsigned long ftrace_return_to_handler(unsigned long frame_pointer)
{
    graph_recursion_guard g;
    task_struct *t = current;
    const int index = t->curr_ret_stack;
    if (unlikely(index < 0 || index >= FTRACE_RETFUNC_DEPTH || !t->ret_stack)) {
        WARN_ON(1);
        return lost_return();
    }
    const ftrace_ret_stack *frame = &t->ret_stack[index];
    if (unlikely(frame->fp != frame_pointer)) {
        ftrace_graph_stop();
        WARN(1, "Bad frame pointer: expected %lx, received %lx\n  from func %ps return to %lx\n", frame->fp,
             frame_pointer, reinterpret_cast<void *>(frame->func), frame->ret);
        return lost_return();
    }

    ftrace_graph_ret trace;
    trace.func = frame->func;
    trace.calltime = frame->calltime;
    trace.overrun = static_cast<unsigned int>(atomic_read(&t->trace_overrun));
    trace.depth = t->curr_ret_depth--;
    const unsigned long ret = frame->ret;
    trace.rettime = trace_clock_local();
    ftrace_graph_return(&trace);
    // The hook may still read the frame: pop only now.
    barrier();
    t->curr_ret_stack--;
    return ret;
}

ftrace_ret_stack *ftrace_graph_get_ret_stack(task_struct *task, int idx)
{
    const int index = READ_ONCE(task->curr_ret_stack) - idx;
    ftrace_ret_stack *stack = READ_ONCE(task->ret_stack);
    if (!stack || idx < 0 || index < 0 || index >= FTRACE_RETFUNC_DEPTH)
        return nullptr;
    return &stack[index];
}

// For stack walkers: a return address that is the trampoline is mapped
// back through the frame that recorded the same slot.
unsigned long ftrace_graph_ret_addr(task_struct *task, int *, unsigned long ret, unsigned long *retp)
{
    if (ret != reinterpret_cast<unsigned long>(return_to_handler))
        return ret;
    ftrace_ret_stack *stack = READ_ONCE(task->ret_stack);
    int i = READ_ONCE(task->curr_ret_stack);
    if (!stack || i >= FTRACE_RETFUNC_DEPTH)
        return ret;
    for (; i >= 0; i--) {
        if (stack[i].retp == retp)
            return stack[i].ret;
    }
    return ret;
}

void ftrace_graph_init_task(task_struct *t)
{
    // The copy holds the parent's stack and counts.
    t->ret_stack = nullptr;
    t->curr_ret_stack = -1;
    t->curr_ret_depth = -1;
    atomic_set(&t->tracing_graph_pause, 0);
    atomic_set(&t->trace_overrun, 0);
    if (!READ_ONCE(ftrace_graph_active))
        return;
    auto *ret_stack = static_cast<ftrace_ret_stack *>(kmalloc(RET_STACK_SIZE, GFP_KERNEL));
    if (ret_stack)
        graph_init_task(t, ret_stack);
}

void ftrace_graph_init_idle_task(task_struct *t, int cpu)
{
    t->curr_ret_stack = -1;
    t->curr_ret_depth = -1;
    if (t->ret_stack)
        WARN_ON(t->ret_stack != per_cpu(idle_ret_stack, cpu));
    if (!ftrace_graph_active)
        return;
    ftrace_ret_stack *ret_stack = per_cpu(idle_ret_stack, cpu);
    if (!ret_stack) {
        ret_stack = static_cast<ftrace_ret_stack *>(kmalloc(RET_STACK_SIZE, GFP_KERNEL));
        if (!ret_stack)
            return;
        per_cpu(idle_ret_stack, cpu) = ret_stack;
    }
    graph_init_task(t, ret_stack);
}

void ftrace_graph_exit_task(task_struct *t)
{
    ftrace_ret_stack *ret_stack = t->ret_stack;
    WRITE_ONCE(t->ret_stack, nullptr);
    // The stack must be unpublished before it is freed.
    barrier();
    kfree(ret_stack);
}

int register_ftrace_graph(fgraph_user *gops)
{
    mutex_guard g(&ftrace_update_mutex);
    if (ftrace_graph_active)
        return -EBUSY;
    WRITE_ONCE(ftrace_graph_active, 1);
    int ret = start_graph_tracing();
    if (ret) {
        WRITE_ONCE(ftrace_graph_active, 0);
        return ret;
    }
    // Only the graph ops shares the call sites here, so the user's entry
    // callback needs no filter test of its own.
    ftrace_graph_return = gops->retfunc;
    ftrace_graph_entry = gops->entryfunc;
    ret = ftrace_startup(&graph_ops, FTRACE_START_FUNC_RET);
    if (ret) {
        ftrace_graph_return = ftrace_graph_return_stub;
        ftrace_graph_entry = ftrace_graph_entry_stub;
        WRITE_ONCE(ftrace_graph_active, 0);
    }
    return ret;
}

void unregister_ftrace_graph(fgraph_user *)
{
    mutex_guard g(&ftrace_update_mutex);
    if (unlikely(!ftrace_graph_active))
        return;
    WRITE_ONCE(ftrace_graph_active, 0);
    ftrace_graph_return = ftrace_graph_return_stub;
    ftrace_graph_entry = ftrace_graph_entry_stub;
    ftrace_shutdown(&graph_ops, FTRACE_STOP_FUNC_RET);
}

#pragma clang attribute pop
