// Context tracking on one emulated CPU: the state word's context bits and
// watching counter through idle, user mode and nested interrupts, with the
// task, interrupt mask and preemption count of the test itself.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include <kovra/context_tracking.h>
#include <kovra/preempt.h>
#include <kovra/sched.h>

// ---- Stand-ins: one CPU, one task, a counted warning path ----

extern "C" unsigned long __per_cpu_offset[NR_CPUS];
unsigned long __per_cpu_offset[NR_CPUS];
task_struct init_task;

namespace {
task_struct test_task;
mm_struct *const some_mm = reinterpret_cast<mm_struct *>(0x1000);
unsigned long irq_flags;
int warnings;
int deferred_reports;
bool deferred_pending;
int key_count;
std::string log_text;
} // namespace

task_struct *get_current() { return &test_task; }
unsigned int raw_smp_processor_id() { return 0; }
unsigned long arch_local_save_flags() { return irq_flags; }
void arch_local_irq_restore(unsigned long flags) { irq_flags = flags; }
void arch_local_irq_enable() { irq_flags = 0; }
void arch_local_irq_disable() { irq_flags = 0x80; }
void kovra_host_bug_trap(unsigned long) { warnings++; }
void __warn_printk(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    log_text += buf;
}
extern "C" int printk(const char *, ...) { return 0; }
int static_key_count(static_key *) { return key_count; }
bool static_key_slow_inc(static_key *)
{
    key_count++;
    return true;
}
bool rcu_preempt_need_deferred_qs(task_struct *) { return deferred_pending; }
void rcu_preempt_deferred_qs(task_struct *)
{
    deferred_reports++;
    deferred_pending = false;
}
namespace {
int resched_requests;
} // namespace
void rcu_irq_work_resched() { resched_requests++; }

namespace {

struct context_tracking *ct()
{
    return this_cpu_ptr(&context_tracking);
}

int state_word()
{
    return atomic_read(&ct()->state);
}

int counter()
{
    return state_word() >> 2;
}

bool watching()
{
    return rcu_is_watching_curr_cpu();
}

struct ContextTracking : ::testing::Test {
    void SetUp() override
    {
        std::memset(static_cast<void *>(&test_task), 0, sizeof(test_task));
        test_task.mm = some_mm;
        INIT_LIST_HEAD(&init_task.tasks);
        *ct() = {.active = false, .recursion = 0, .state = {CT_RCU_WATCHING}, .nesting = 1,
                 .nmi_nesting = CT_NESTING_IRQ_NONIDLE};
        irq_flags = 0x80; // the transitions run with interrupts off
        warnings = deferred_reports = key_count = resched_requests = 0;
        deferred_pending = false;
        log_text.clear();
    }
};

TEST_F(ContextTracking, IdleWithNestedInterrupts)
{
    ct_idle_enter();
    EXPECT_EQ(ct_state_cpu(0), CT_STATE_IDLE);
    EXPECT_FALSE(watching());
    EXPECT_EQ(ct()->nesting, 0);
    EXPECT_EQ(ct()->nmi_nesting, 0);
    const int idle_counter = counter();
    EXPECT_EQ(idle_counter, 2); // one step out of watching

    // The outermost interrupt finds the CPU quiescent: nesting 1, watched.
    ct_irq_enter();
    EXPECT_TRUE(watching());
    EXPECT_EQ(ct()->nmi_nesting, 1);
    // A nested one only adds 2 and leaves the word alone.
    const int word = state_word();
    ct_nmi_enter();
    EXPECT_EQ(ct()->nmi_nesting, 3);
    EXPECT_EQ(state_word(), word);
    ct_nmi_exit();
    EXPECT_EQ(ct()->nmi_nesting, 1);
    EXPECT_TRUE(watching());
    ct_irq_exit();
    EXPECT_EQ(ct()->nmi_nesting, 0);
    EXPECT_FALSE(watching());
    EXPECT_EQ(ct_state_cpu(0), CT_STATE_IDLE);
    EXPECT_EQ(counter(), idle_counter + 2);

    ct_idle_exit();
    EXPECT_EQ(ct_state_cpu(0), CT_STATE_KERNEL);
    EXPECT_TRUE(watching());
    EXPECT_EQ(ct()->nesting, 1);
    EXPECT_EQ(ct()->nmi_nesting, CT_NESTING_IRQ_NONIDLE);
    EXPECT_EQ(irq_flags, 0x80UL); // restored as found
    EXPECT_EQ(warnings, 0);
}

// An interrupt taken while RCU already watches (process level) nests by 2
// and never moves the counter.
TEST_F(ContextTracking, InterruptAtProcessLevel)
{
    const int word = state_word();
    ct_irq_enter_irqson();
    EXPECT_EQ(ct()->nmi_nesting, CT_NESTING_IRQ_NONIDLE + 2);
    ct_irq_exit_irqson();
    EXPECT_EQ(ct()->nmi_nesting, CT_NESTING_IRQ_NONIDLE);
    EXPECT_EQ(state_word(), word);
    EXPECT_EQ(warnings, 0);
}

struct UserCase {
    const char *name;
    bool active;
    int user_word;     // state word while in user mode
    bool watching_in_user;
};

TEST_F(ContextTracking, UserEntryAndExit)
{
    for (const UserCase &c : std::initializer_list<UserCase>{
             // Inactive CPU: only the context bits follow the task.
             {"inactive", false, CT_RCU_WATCHING + CT_STATE_USER, true},
             // Tracked CPU: user mode is a quiescent state.
             {"active", true, 2 * CT_RCU_WATCHING + CT_STATE_USER, false},
         }) {
        SetUp();
        ct()->active = c.active;
        deferred_pending = true;
        irq_flags = 0;
        ct_user_enter(CT_STATE_USER);
        EXPECT_EQ(state_word(), c.user_word) << c.name;
        EXPECT_EQ(watching(), c.watching_in_user) << c.name;
        EXPECT_EQ(deferred_reports, c.active ? 1 : 0) << c.name;
        // Entering the context it is already in changes nothing.
        ct_user_enter(CT_STATE_USER);
        EXPECT_EQ(state_word(), c.user_word) << c.name;
        ct_user_exit(CT_STATE_USER);
        EXPECT_EQ(ct_state_cpu(0), CT_STATE_KERNEL) << c.name;
        EXPECT_TRUE(watching()) << c.name;
        EXPECT_EQ(ct()->recursion, 0) << c.name;
        EXPECT_EQ(irq_flags, 0UL) << c.name;
        EXPECT_EQ(warnings, 0) << c.name;
    }
}

TEST_F(ContextTracking, UserTransitionsIgnoredInInterruptContext)
{
    ct()->active = true;
    irq_flags = 0;
    ct_user_enter(CT_STATE_USER);
    const int word = state_word();
    for (int what : {0, 1}) {
        if (what == 0)
            test_task.thread_info.preempt_count = HARDIRQ_OFFSET;
        else
            test_task.softirq_disable_cnt = 1;
        ct_user_exit(CT_STATE_USER);
        EXPECT_EQ(state_word(), word) << what;
        test_task.thread_info.preempt_count = 0;
        test_task.softirq_disable_cnt = 0;
    }
    ct_user_exit(CT_STATE_USER);
    EXPECT_TRUE(watching());
}

// A nested transition (value 2) is skipped silently; a corrupt count is
// reported with its value.
TEST_F(ContextTracking, RecursionGuard)
{
    ct()->recursion = 1;
    __ct_user_enter(CT_STATE_USER);
    EXPECT_EQ(state_word(), CT_RCU_WATCHING);
    EXPECT_EQ(ct()->recursion, 1);
    EXPECT_EQ(warnings, 0);

    ct()->recursion = -3;
    __ct_user_enter(CT_STATE_USER);
    EXPECT_EQ(state_word(), CT_RCU_WATCHING);
    EXPECT_EQ(ct()->recursion, -3);
    EXPECT_NE(log_text.find("Invalid context tracking recursion value -2"), std::string::npos) << log_text;
}

TEST_F(ContextTracking, NestedProcessLevelStaysWatched)
{
    ct()->nesting = 2;
    ct_idle_enter();
    EXPECT_TRUE(watching());
    EXPECT_EQ(ct()->nesting, 1);
    ct_idle_exit();
    EXPECT_EQ(ct()->nesting, 2);
    EXPECT_EQ(state_word(), CT_RCU_WATCHING);
}

TEST_F(ContextTracking, MisuseWarns)
{
    ct_idle_enter();
    ct_nmi_exit(); // exit without an entry, while not watched
    EXPECT_GE(warnings, 1);
    warnings = 0;
    SetUp();
    test_task.mm = nullptr;
    ct()->active = true;
    __ct_user_enter(CT_STATE_USER);
    EXPECT_EQ(warnings, 1);
}

// What the task carries for tasks RCU: the CPU it left watched, and the
// request for full barriers in tasks-trace readers while unwatched. NMIs
// leave the CPU number alone.
TEST_F(ContextTracking, TaskSideFollowsTheWatchingCounter)
{
    test_task.rcu_tasks_idle_cpu = -1;
    ct_idle_enter();
    EXPECT_EQ(test_task.rcu_tasks_idle_cpu, 0);
    EXPECT_TRUE(test_task.trc_reader_special.b.need_mb);
    ct_irq_enter();
    EXPECT_EQ(test_task.rcu_tasks_idle_cpu, -1);
    EXPECT_FALSE(test_task.trc_reader_special.b.need_mb);
    ct_irq_exit();
    EXPECT_EQ(test_task.rcu_tasks_idle_cpu, 0);
    EXPECT_TRUE(test_task.trc_reader_special.b.need_mb);

    test_task.thread_info.preempt_count = NMI_OFFSET;
    ct_nmi_enter();
    EXPECT_EQ(test_task.rcu_tasks_idle_cpu, 0);
    EXPECT_FALSE(test_task.trc_reader_special.b.need_mb);
    test_task.rcu_tasks_idle_cpu = 7;
    ct_nmi_exit();
    EXPECT_EQ(test_task.rcu_tasks_idle_cpu, 7);
    test_task.thread_info.preempt_count = 0;

    ct_idle_exit();
    EXPECT_EQ(test_task.rcu_tasks_idle_cpu, -1);
    EXPECT_FALSE(test_task.trc_reader_special.b.need_mb);
    EXPECT_EQ(warnings, 0);
}

namespace {
std::string user_events;
void on_user_event(void *data, int arg)
{
    user_events += static_cast<const char *>(data) + std::to_string(arg);
}
} // namespace

// On a tracked CPU user entry asks RCU to catch a missed reschedule and
// both switches emit their event; an untracked CPU does neither.
TEST_F(ContextTracking, UserEventsAndReschedRequestOnTrackedCpus)
{
    tracepoint_func enter_probes[] = {{reinterpret_cast<void *>(on_user_event), const_cast<char *>("enter")},
                                      {nullptr, nullptr}};
    tracepoint_func exit_probes[] = {{reinterpret_cast<void *>(on_user_event), const_cast<char *>("exit")},
                                     {nullptr, nullptr}};
    __tracepoint_user_enter.funcs = enter_probes;
    __tracepoint_user_exit.funcs = exit_probes;
    atomic_set(&__tracepoint_user_enter.key.key.enabled, 1);
    atomic_set(&__tracepoint_user_exit.key.key.enabled, 1);
    for (bool active : {false, true}) {
        SetUp();
        user_events.clear();
        ct()->active = active;
        __ct_user_enter(CT_STATE_USER);
        __ct_user_exit(CT_STATE_USER);
        EXPECT_EQ(user_events, active ? "enter0exit0" : "") << active;
        EXPECT_EQ(resched_requests, active ? 1 : 0) << active;
        // Guest mode is tracked without the user events.
        user_events.clear();
        __ct_user_enter(CT_STATE_GUEST);
        __ct_user_exit(CT_STATE_GUEST);
        EXPECT_EQ(user_events, "") << active;
    }
    atomic_set(&__tracepoint_user_enter.key.key.enabled, 0);
    atomic_set(&__tracepoint_user_exit.key.key.enabled, 0);
    __tracepoint_user_enter.funcs = nullptr;
    __tracepoint_user_exit.funcs = nullptr;
}

TEST_F(ContextTracking, TrackUserOncePerCpu)
{
    ct_cpu_track_user(0);
    ct_cpu_track_user(0);
    EXPECT_TRUE(ct()->active);
    EXPECT_EQ(key_count, 1);
    EXPECT_EQ(warnings, 0);
}

} // namespace
