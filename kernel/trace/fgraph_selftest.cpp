// Boot-time check of function-graph tracing, when the command line holds
// "kovra_fgraph_test": a graph user on a few test functions (one calling two
// others, one returning a 64-bit value, one taking eight arguments, one
// recursing past the return stack) sees each entry and return with the
// right depth and function, the values pass through unchanged, the replaced
// return address maps back, pausing hides calls, four CPUs trace at once
// without mixing their stacks, and the sites are NOPs again afterwards.

#include <kovra/ftrace.h>

#include <kovra/atomic.h>
#include <kovra/completion.h>
#include <kovra/cpumask.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kthread.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/sched_clock.h>
#include <kovra/sched_task.h>
#include <asm/insn.h>
#include <asm/patching.h>

namespace {

bool fgraph_test_wanted;

int fgraph_test_setup(char *)
{
    fgraph_test_wanted = true;
    return 1;
}

constexpr int DEEP_CALLS = FTRACE_RETFUNC_DEPTH + 10;

constexpr u64 leaf_model(u64 x)
{
    return (x * 0x9e3779b97f4a7c15ULL) ^ (x >> 7) ^ 0xa5a5000000000000ULL;
}

constexpr u64 args8_model(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64 h)
{
    return a * 3 + b * 5 + c * 7 + d * 11 + e * 13 + f * 17 + g * 19 + h * 23;
}

constexpr u64 outer_model(u64 x)
{
    return leaf_model(x) + args8_model(x, x + 1, x + 2, x + 3, x + 4, x + 5, x + 6, x + 0x100000000ULL);
}

#define TEST_FN __attribute__((__noinline__, __patchable_function_entry__(2, 0)))

u64 fgraph_test_leaf(u64 x);
u64 fgraph_test_args8(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64 h);
u64 fgraph_test_outer(u64 x);
int fgraph_test_deep(int n);

// Called through pointers the compiler cannot see through.
u64 (*volatile leaf_ptr)(u64) = fgraph_test_leaf;
u64 (*volatile args8_ptr)(u64, u64, u64, u64, u64, u64, u64, u64) = fgraph_test_args8;
u64 (*volatile outer_ptr)(u64) = fgraph_test_outer;
int (*volatile deep_ptr)(int) = fgraph_test_deep;

u64 seen_args[8];

// What the outer function saw of its own return while the checking task
// ran it: the saved return address and what the return stack maps it to.
task_struct *ret_check_task;
unsigned long saved_lr, mapped_lr, mapped_other, mapped_foreign, top_ret;

TEST_FN u64 fgraph_test_leaf(u64 x)
{
    return leaf_model(x);
}

TEST_FN u64 fgraph_test_args8(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64 h)
{
    if (current == READ_ONCE(ret_check_task)) {
        const u64 args[8] = {a, b, c, d, e, f, g, h};
        for (int i = 0; i < 8; i++)
            seen_args[i] = args[i];
    }
    return args8_model(a, b, c, d, e, f, g, h);
}

TEST_FN u64 fgraph_test_outer(u64 x)
{
    if (current == READ_ONCE(ret_check_task)) {
        const auto *fp = static_cast<unsigned long *>(__builtin_frame_address(0));
        saved_lr = fp[1];
        const ftrace_ret_stack *top = ftrace_graph_get_ret_stack(current, 0);
        int idx = 0;
        if (top) {
            top_ret = top->ret;
            mapped_lr = ftrace_graph_ret_addr(current, &idx, saved_lr, top->retp);
            mapped_other = ftrace_graph_ret_addr(current, &idx, 0x1234, top->retp);
            mapped_foreign = ftrace_graph_ret_addr(current, &idx, saved_lr, top->retp + 1);
        }
    }
    return leaf_ptr(x) + args8_ptr(x, x + 1, x + 2, x + 3, x + 4, x + 5, x + 6, x + 0x100000000ULL);
}

TEST_FN int fgraph_test_deep(int n)
{
    return n ? deep_ptr(n - 1) + 1 : 0;
}

unsigned long addr(const void *fn)
{
    return reinterpret_cast<unsigned long>(fn);
}

enum { FN_OUTER, FN_LEAF, FN_ARGS8, FN_DEEP, NR_FN };

const unsigned long test_fns[NR_FN] = {
    addr(reinterpret_cast<const void *>(fgraph_test_outer)),
    addr(reinterpret_cast<const void *>(fgraph_test_leaf)),
    addr(reinterpret_cast<const void *>(fgraph_test_args8)),
    addr(reinterpret_cast<const void *>(fgraph_test_deep)),
};
constexpr int expected_depth[NR_FN] = {0, 1, 1, -1};

int fn_index(unsigned long func)
{
    for (int i = 0; i < NR_FN; i++) {
        if (func == ftrace_call_site(reinterpret_cast<const void *>(test_fns[i])))
            return i;
    }
    return -1;
}

atomic_t entries[NR_FN], returns[NR_FN], bad_events;

// The order the logging task saw: function index, depth, entry or return.
struct graph_event {
    int fn;
    int depth;
    bool ret;
};
constexpr int MAX_EVENTS = 16;
graph_event events[MAX_EVENTS];
int nr_events;
task_struct *log_task;

void log_event(int fn, int depth, bool ret)
{
    if (current == READ_ONCE(log_task) && nr_events < MAX_EVENTS)
        events[nr_events++] = {fn, depth, ret};
}

int test_entry(ftrace_graph_ent *ent)
{
    const int fn = fn_index(ent->func);
    if (fn < 0 || (expected_depth[fn] >= 0 && ent->depth != expected_depth[fn])) {
        atomic_inc(&bad_events);
        return 0;
    }
    atomic_inc(&entries[fn]);
    log_event(fn, ent->depth, false);
    return 1;
}

void test_return(ftrace_graph_ret *ret)
{
    const int fn = fn_index(ret->func);
    if (fn < 0 || (expected_depth[fn] >= 0 && ret->depth != expected_depth[fn]) || ret->rettime < ret->calltime) {
        atomic_inc(&bad_events);
        return;
    }
    atomic_inc(&returns[fn]);
    log_event(fn, ret->depth, true);
}

fgraph_user test_user = {test_entry, test_return};

bool check(bool ok, const char *what)
{
    if (!ok)
        pr_err("fgraph test: %s\n", what);
    return ok;
}

u32 word_at(unsigned long a)
{
    u32 insn = 0;
    aarch64_insn_read(reinterpret_cast<void *>(a), &insn);
    return insn;
}

int total(atomic_t *counts)
{
    int sum = 0;
    for (int i = 0; i < NR_FN; i++)
        sum += atomic_read(&counts[i]);
    return sum;
}

void reset_counts()
{
    for (int i = 0; i < NR_FN; i++) {
        atomic_set(&entries[i], 0);
        atomic_set(&returns[i], 0);
    }
    atomic_set(&bad_events, 0);
}

// The outer call's return lands here; the mapped address must too.
__attribute__((__noinline__)) u64 run_outer(u64 x)
{
    u64 r = outer_ptr(x);
    // Not a tail call: the return must come back to this function.
    __asm__ volatile("" : "+r"(r));
    return r;
}

bool sites_are(u32 first, bool calls)
{
    bool ok = true;
    for (unsigned long fn : test_fns) {
        const unsigned long site = ftrace_call_site(reinterpret_cast<const void *>(fn));
        const u32 want = calls ? aarch64_insn_gen_branch_imm(site, addr(reinterpret_cast<const void *>(ftrace_caller)),
                                                             AARCH64_INSN_BRANCH_LINK)
                               : AARCH64_INSN_NOP;
        ok &= word_at(site - 4) == first && word_at(site) == want;
    }
    return ok;
}

bool check_one_call()
{
    reset_counts();
    nr_events = 0;
    WRITE_ONCE(log_task, current);
    WRITE_ONCE(ret_check_task, current);
    const u64 r = run_outer(42);
    WRITE_ONCE(ret_check_task, nullptr);
    WRITE_ONCE(log_task, nullptr);

    bool ok = check(r == outer_model(42), "a traced call changed the result");
    const u64 want_args[8] = {42, 43, 44, 45, 46, 47, 48, 42 + 0x100000000ULL};
    for (int i = 0; i < 8; i++)
        ok &= check(seen_args[i] == want_args[i], "an argument changed on its way in");
    static const graph_event want[] = {
        {FN_OUTER, 0, false}, {FN_LEAF, 1, false}, {FN_LEAF, 1, true},
        {FN_ARGS8, 1, false}, {FN_ARGS8, 1, true}, {FN_OUTER, 0, true},
    };
    ok &= check(nr_events == 6, "not three entries and three returns");
    for (int i = 0; i < 6 && i < nr_events; i++)
        ok &= check(events[i].fn == want[i].fn && events[i].depth == want[i].depth && events[i].ret == want[i].ret,
                    "wrong function, depth or order of an event");
    ok &= check(!atomic_read(&bad_events), "an event with the wrong function or depth");

    ok &= check(saved_lr == addr(reinterpret_cast<const void *>(return_to_handler)),
                "the return address was not diverted");
    ok &= check(mapped_lr == top_ret && top_ret >= addr(reinterpret_cast<const void *>(run_outer)) &&
                    top_ret < addr(reinterpret_cast<const void *>(run_outer)) + 128,
                "ftrace_graph_ret_addr did not give the caller back");
    ok &= check(mapped_other == 0x1234, "ftrace_graph_ret_addr changed an ordinary address");
    ok &= check(mapped_foreign == saved_lr, "ftrace_graph_ret_addr mapped a slot no frame recorded");
    return ok;
}

bool check_pause_and_overrun()
{
    reset_counts();
    pause_graph_tracing();
    const u64 r = run_outer(7);
    unpause_graph_tracing();
    bool ok = check(r == outer_model(7) && total(entries) == 0 && total(returns) == 0,
                    "a paused task was traced");

    const int overrun = atomic_read(&current->trace_overrun);
    const int depth = deep_ptr(DEEP_CALLS);
    const int room = FTRACE_RETFUNC_DEPTH - 1 - current->curr_ret_stack;
    ok &= check(depth == DEEP_CALLS, "deep recursion gave a wrong result");
    ok &= check(atomic_read(&entries[FN_DEEP]) == room && atomic_read(&returns[FN_DEEP]) == room,
                "a full return stack did not stop tracing at its depth");
    ok &= check(atomic_read(&current->trace_overrun) - overrun == DEEP_CALLS + 1 - room,
                "the overrun count is not one per untraced call");
    return ok;
}

// ---- Several CPUs at once ----

constexpr int BURST_CALLS = 2000;

struct burst_worker {
    completion done;
    int wrong;
};
burst_worker workers[NR_CPUS];
completion burst_go;

int burst_fn(void *data)
{
    auto *w = static_cast<burst_worker *>(data);
    wait_for_completion(&burst_go);
    for (int i = 0; i < BURST_CALLS; i++) {
        const u64 x = (static_cast<u64>(smp_processor_id()) << 40) + static_cast<u64>(i);
        if (run_outer(x) != outer_model(x))
            w->wrong++;
    }
    complete(&w->done);
    return 0;
}

bool check_burst()
{
    reset_counts();
    init_completion(&burst_go);
    int cpu, started = 0;
    for_each_online_cpu(cpu) {
        burst_worker *w = &workers[cpu];
        init_completion(&w->done);
        w->wrong = 0;
        task_struct *t = kthread_create_on_cpu(burst_fn, w, static_cast<unsigned int>(cpu), "fgraph_test/%u");
        if (IS_ERR(t))
            break;
        wake_up_process(t);
        started++;
    }
    complete_all(&burst_go);
    bool ok = check(started == static_cast<int>(num_online_cpus()), "a burst thread was not created");
    for_each_online_cpu(cpu) {
        if (cpu >= started)
            break;
        wait_for_completion(&workers[cpu].done);
        ok &= check(!workers[cpu].wrong, "a traced call on another CPU changed its result");
    }
    const int calls = started * BURST_CALLS;
    ok &= check(atomic_read(&entries[FN_OUTER]) == calls && atomic_read(&returns[FN_OUTER]) == calls &&
                    atomic_read(&entries[FN_LEAF]) == calls && atomic_read(&returns[FN_ARGS8]) == calls,
                "the burst lost or mixed up events");
    ok &= check(!atomic_read(&bad_events), "the burst saw a wrong function or depth");
    return ok;
}

u64 timing_sink;

// Nanoseconds per call of the leaf, the site in whatever state it is.
u64 ns_per_call()
{
    constexpr int loops = 20000;
    const u64 start = sched_clock();
    u64 sink = 0;
    for (int i = 0; i < loops; i++)
        sink += leaf_ptr(static_cast<u64>(i));
    const u64 ns = sched_clock() - start;
    WRITE_ONCE(timing_sink, sink);
    return ns / loops;
}

bool run_fgraph_test()
{
    const u64 untraced = ns_per_call();
    bool ok = check(sites_are(AARCH64_INSN_MOV_X9_X30, false), "the sites are not initialised NOPs");
    ok &= check(ftrace_set_filter_ips(&ftrace_global_ops, test_fns, NR_FN, 0, 1) == 0, "filter refused");
    ok &= check(register_ftrace_graph(&test_user) == 0, "registration failed");
    ok &= check(register_ftrace_graph(&test_user) == -EBUSY, "a second user was accepted");
    ok &= check(sites_are(AARCH64_INSN_MOV_X9_X30, true), "the sites do not call ftrace_caller");
    ok &= check_one_call();
    ok &= check_pause_and_overrun();
    ok &= check_burst();
    reset_counts();
    const u64 traced = ns_per_call();
    unregister_ftrace_graph(&test_user);
    ok &= check(sites_are(AARCH64_INSN_MOV_X9_X30, false), "the sites are not NOPs after unregistering");
    reset_counts();
    ok &= check(run_outer(9) == outer_model(9) && total(entries) == 0, "tracing went on after unregistering");
    ftrace_set_filter_ips(&ftrace_global_ops, nullptr, 0, 0, 1);
    pr_info("fgraph test: %llu ns per untraced call, %llu ns per traced call (+%llu ns)\n", untraced, traced,
            traced - untraced);
    return ok;
}

} // namespace

__setup("kovra_fgraph_test", fgraph_test_setup);

extern "C" int fgraph_selftest()
{
    if (!fgraph_test_wanted)
        return 0;
    pr_info("fgraph test: %s on %u CPUs\n", run_fgraph_test() ? "PASS" : "FAIL", num_online_cpus());
    return 0;
}
late_initcall(fgraph_selftest);
