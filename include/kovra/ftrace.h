// Function tracing: the call-site records built from the compiler's table of
// patchable function entries, the one started user of the shared tracer
// entry, and the function-graph return stacks.
#pragma once

#include <kovra/atomic.h>
#include <kovra/compiler.h>
#include <kovra/types.h>
#include <asm/ftrace.h>

struct task_struct;

// Serialises record flags, the started ops and every patching pass.
extern struct mutex ftrace_update_mutex;

// ---- Call-site records ----

// A record's flags word: the number of users wanting the site in the low
// bits, then each wanted state with its "-enabled" twin that tells what
// the code does now.
constexpr unsigned long FTRACE_FL_MASK = 0xff800000UL;
constexpr unsigned long FTRACE_REF_MAX = 0x7fffffUL;
constexpr unsigned long FTRACE_FL_DIRECT_EN = 1UL << 23;
constexpr unsigned long FTRACE_FL_DIRECT = 1UL << 24;
constexpr unsigned long FTRACE_FL_DISABLED = 1UL << 25;
constexpr unsigned long FTRACE_FL_IPMODIFY = 1UL << 26;
constexpr unsigned long FTRACE_FL_TRAMP_EN = 1UL << 27;
constexpr unsigned long FTRACE_FL_TRAMP = 1UL << 28;
constexpr unsigned long FTRACE_FL_REGS_EN = 1UL << 29;
constexpr unsigned long FTRACE_FL_REGS = 1UL << 30;
constexpr unsigned long FTRACE_FL_ENABLED = 1UL << 31;

static inline unsigned long ftrace_rec_count(const dyn_ftrace *rec)
{
    return rec->flags & ~FTRACE_FL_MASK;
}

// What one record needs: nothing, a call made, the call changed, a NOP made.
enum { FTRACE_UPDATE_IGNORE, FTRACE_UPDATE_MAKE_CALL, FTRACE_UPDATE_MODIFY_CALL, FTRACE_UPDATE_MAKE_NOP };

// Command bits of ftrace_modify_all_code.
enum {
    FTRACE_UPDATE_CALLS = 1 << 0,
    FTRACE_DISABLE_CALLS = 1 << 1,
    FTRACE_UPDATE_TRACE_FUNC = 1 << 2,
    FTRACE_START_FUNC_RET = 1 << 3,
    FTRACE_STOP_FUNC_RET = 1 << 4,
    FTRACE_MAY_SLEEP = 1 << 5,
};

// Mod flags of ftrace_replace_code.
enum { FTRACE_MODIFY_ENABLE_FL = 1 << 0, FTRACE_MODIFY_MAY_SLEEP_FL = 1 << 1 };

// Why a site was being patched, for the failure report.
enum ftrace_bug_type {
    FTRACE_BUG_UNKNOWN,
    FTRACE_BUG_INIT,
    FTRACE_BUG_NOP,
    FTRACE_BUG_CALL,
    FTRACE_BUG_UPDATE,
};

// A group of records: 2^order zeroed pages of records sorted by address.
struct ftrace_page {
    ftrace_page *next;
    dyn_ftrace *records;
    int index;
    int order;
};
constexpr unsigned long ENTRIES_PER_PAGE = 4096 / sizeof(dyn_ftrace);

int ftrace_process_locs(module *mod, unsigned long *start, unsigned long *end);
unsigned long ftrace_location_range(unsigned long start, unsigned long end);
unsigned long ftrace_location(unsigned long ip);
bool ftrace_text_reserved(const void *start, const void *end);
dyn_ftrace *ftrace_find_record(unsigned long ip);

// Walks every record in list order; start and next answer null at the end.
struct ftrace_rec_iter {
    ftrace_page *pg;
    int index;
};
ftrace_rec_iter *ftrace_rec_iter_start();
ftrace_rec_iter *ftrace_rec_iter_next(ftrace_rec_iter *iter);
dyn_ftrace *ftrace_rec_iter_record(ftrace_rec_iter *iter);

int ftrace_update_record(dyn_ftrace *rec, bool enable);
int ftrace_test_record(dyn_ftrace *rec, bool enable);
unsigned long ftrace_get_addr_new(dyn_ftrace *rec);
unsigned long ftrace_get_addr_curr(dyn_ftrace *rec);
void ftrace_replace_code(int mod_flags);
void ftrace_modify_all_code(int command);
void ftrace_bug(int failed, dyn_ftrace *rec);
void ftrace_kill();
bool ftrace_is_dead();
extern "C" int ftrace_init();

// How a command is applied: the architecture's choice.
void arch_ftrace_update_code(int command);

// ---- The trace operations record ----

constexpr unsigned long FTRACE_OPS_FL_ENABLED = 1UL << 0;
constexpr unsigned long FTRACE_OPS_FL_SAVE_REGS = 1UL << 2;
constexpr unsigned long FTRACE_OPS_FL_INITIALIZED = 1UL << 6;
constexpr unsigned long FTRACE_OPS_FL_PID = 1UL << 13;

// The functions a user wants: none listed means every traceable function.
// A short list of call sites stands where address hashes will be.
constexpr unsigned int FTRACE_FILTER_MAX = 16;
struct ftrace_ops_hash {
    unsigned long filter_ips[FTRACE_FILTER_MAX];
    unsigned int filter_count;
};

struct ftrace_ops {
    ftrace_func_t func;
    unsigned long flags;
    void *private_data;
    ftrace_ops_hash local_hash;
    ftrace_ops_hash *func_hash;
};

extern ftrace_ops ftrace_global_ops;

// Publishes the started ops and points the trampolines at its callback.
void ftrace_update_trace_function();

int ftrace_set_filter_ips(ftrace_ops *ops, const unsigned long *ips, unsigned int cnt, int remove, int reset);
int ftrace_startup(ftrace_ops *ops, int command) KOVRA_REQUIRES(ftrace_update_mutex);
int ftrace_shutdown(ftrace_ops *ops, int command) KOVRA_REQUIRES(ftrace_update_mutex);

// ---- Function graph ----

constexpr int FTRACE_RETFUNC_DEPTH = 50;

// One traced call on a task's return stack.
struct ftrace_ret_stack {
    unsigned long ret;
    unsigned long func;
    unsigned long long calltime;
    unsigned long fp;
    unsigned long *retp;
};
static_assert(sizeof(ftrace_ret_stack) == 40);

struct ftrace_graph_ent {
    unsigned long func;
    int depth;
} __attribute__((packed));
static_assert(sizeof(ftrace_graph_ent) == 12);

struct ftrace_graph_ret {
    unsigned long func;
    int depth;
    unsigned int overrun;
    unsigned long long calltime;
    unsigned long long rettime;
} __attribute__((packed));

using trace_func_graph_ent_t = int (*)(ftrace_graph_ent *);
using trace_func_graph_ret_t = void (*)(ftrace_graph_ret *);

// The one graph user: the entry callback keeps the frame (and so sees the
// return) by answering non-zero.
struct fgraph_user {
    trace_func_graph_ent_t entryfunc;
    trace_func_graph_ret_t retfunc;
};

int register_ftrace_graph(fgraph_user *gops);
void unregister_ftrace_graph(fgraph_user *gops);

int function_graph_enter(unsigned long ret, unsigned long func, unsigned long frame_pointer, unsigned long *retp);
extern "C" unsigned long ftrace_return_to_handler(unsigned long frame_pointer);
ftrace_ret_stack *ftrace_graph_get_ret_stack(task_struct *task, int idx);
unsigned long ftrace_graph_ret_addr(task_struct *task, int *idx, unsigned long ret, unsigned long *retp);

void ftrace_graph_init_task(task_struct *t);
void ftrace_graph_init_idle_task(task_struct *t, int cpu);
void ftrace_graph_exit_task(task_struct *t);

void ftrace_graph_stop();
bool ftrace_graph_is_dead();
int ftrace_graph_entry_stub(ftrace_graph_ent *trace);
int ftrace_enable_ftrace_graph_caller();
int ftrace_disable_ftrace_graph_caller();

void pause_graph_tracing();
void unpause_graph_tracing();

// The architecture's graph hook and return trampoline.
void ftrace_graph_func(unsigned long ip, unsigned long parent_ip, ftrace_ops *op, ftrace_regs *fregs);
void prepare_ftrace_return(unsigned long self_addr, unsigned long *parent, unsigned long frame_pointer);
extern "C" void return_to_handler();
