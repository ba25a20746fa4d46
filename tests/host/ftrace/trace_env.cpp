// Stand-ins for the tracing core's neighbours on the host: one task per
// test thread, idle tasks, the clock and the linker's table bounds.

#include <kovra/ftrace.h>
#include <kovra/gfp.h>
#include <kovra/mm.h>
#include <kovra/sched.h>
#include <kovra/smp.h>

#include <cstdlib>
#include <cstring>

namespace {

thread_local task_struct host_task;
thread_local unsigned long host_daif;
task_struct idle_tasks[NR_CPUS];
u64 clock_now;

} // namespace

task_struct init_task;
// No process but the initial task: its list is empty.
[[maybe_unused]] const bool init_task_listed = [] {
    init_task.tasks.next = init_task.tasks.prev = &init_task.tasks;
    return true;
}();
// ftrace_init is not run here; no record lies in init text.
extern "C" {
unsigned long __start_ftrace_sites[1], __stop_ftrace_sites[1];
char _sinittext[1], _einittext[1];
}

task_struct *get_current()
{
    return &host_task;
}

task_struct *idle_task(int cpu)
{
    return &idle_tasks[cpu];
}

// Every reading is later than the one before.
u64 sched_clock()
{
    return ++clock_now;
}

void on_each_cpu(smp_call_func_t func, void *info, bool)
{
    func(info);
}

unsigned long arch_local_save_flags()
{
    return host_daif;
}

void arch_local_irq_restore(unsigned long flags)
{
    host_daif = flags;
}

void arch_local_irq_disable()
{
    host_daif |= 0xc0;
}

void arch_local_irq_enable()
{
    host_daif &= ~0xc0UL;
}

// Record groups come from the C library, zeroed as the flag asks.
unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
    const size_t size = 4096UL << order;
    void *p = std::aligned_alloc(4096, size);
    if (p && (gfp & __GFP_ZERO))
        std::memset(p, 0, size);
    return reinterpret_cast<unsigned long>(p);
}

void free_pages(unsigned long addr, unsigned int)
{
    std::free(reinterpret_cast<void *>(addr));
}

[[noreturn]] void panic(const char *, ...)
{
    std::abort();
}

// The trampoline's address is all the core compares with.
extern "C" void return_to_handler() {}
