// Trace points on static keys: attaching and detaching probes turns the
// point's key on and off and changes who is called; the lock group's events
// and their text. Rate-limited keys: the last decrement waits for its delay
// on a fake clock, timer and workqueue.

#include <kovra/errno.h>
#include <kovra/jump_label.h>
#include <kovra/jump_label_ratelimit.h>
#include <kovra/tracepoint.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_env.h"
#include "lock_events.h"

// A one-entry jump table for the rate-limited key, and the text ranges.
asm(".data\n"
    ".balign 16\n"
    ".globl __start___jump_table\n__start___jump_table:\n.zero 16\n"
    ".globl __stop___jump_table\n__stop___jump_table:\n"
    ".balign 16\n"
    ".globl _stext\n_stext:\n.zero 64\n.globl _etext\n_etext:\n"
    ".globl _sinittext\n_sinittext:\n.zero 16\n.globl _einittext\n_einittext:\n"
    ".text\n");

extern "C" {
extern jump_entry __start___jump_table[], __stop___jump_table[];
extern char _stext[], _etext[];
}
int system_state;
volatile unsigned long jiffies;

namespace {

int patches; // sites rewritten since the last look

// The fake timer wheel and workqueue: one pending slot each is all the
// rate-limited key uses.
std::vector<wheel_timer *> timers;
std::vector<work_item *> works;
hlist_node *const PENDING = reinterpret_cast<hlist_node *>(&timers);

} // namespace

bool arch_jump_label_transform_queue(jump_entry *, jump_label_type)
{
    patches++;
    return true;
}
void arch_jump_label_transform_apply() {}

void init_timer_key(wheel_timer *timer, void (*func)(wheel_timer *), unsigned int flags, const char *, void *)
{
    *timer = {};
    timer->function = func;
    timer->flags = flags;
}

int mod_timer(wheel_timer *timer, unsigned long expires)
{
    const bool was = timer_pending(timer);
    timer->expires = expires;
    timer->link.pprev = reinterpret_cast<hlist_node **>(PENDING);
    if (!was)
        timers.push_back(timer);
    return was;
}

int timer_delete(wheel_timer *timer)
{
    if (!timer_pending(timer))
        return 0;
    timer->link.pprev = nullptr;
    std::erase(timers, timer);
    return 1;
}

[[gnu::weak]] workqueue *system_wq;

bool queue_work_on(int, workqueue *, work_item *work)
{
    if (work_pending(work))
        return false;
    atomic_long_set(&work->data, atomic_long_read(&work->data) | WORK_DATA_PENDING);
    works.push_back(work);
    return true;
}

namespace {

void run_works()
{
    while (!works.empty()) {
        work_item *w = works.front();
        works.erase(works.begin());
        atomic_long_set(&w->data, atomic_long_read(&w->data) & ~WORK_DATA_PENDING);
        w->func(w);
    }
}

// Advance the clock, firing what expired and running what that queued.
void tick(unsigned long n)
{
    for (unsigned long i = 0; i < n; i++) {
        jiffies = jiffies + 1;
        for (wheel_timer *t : std::vector<wheel_timer *>(timers)) {
            if (static_cast<long>(jiffies - t->expires) >= 0) {
                timer_delete(t);
                t->function(t);
            }
        }
        run_works();
    }
}

} // namespace

bool flush_work(work_item *work)
{
    const bool was = work_pending(work);
    run_works();
    return was;
}

// ---- Trace points ----

namespace {

DEFINE_TRACEPOINT(test_event);

struct Calls {
    std::vector<std::string> seen;
};

void probe_a(void *data, int v) { static_cast<Calls *>(data)->seen.push_back("a" + std::to_string(v)); }
void probe_b(void *data, int v) { static_cast<Calls *>(data)->seen.push_back("b" + std::to_string(v)); }

bool key_on(tracepoint *tp) { return static_key_enabled(&tp->key); }

} // namespace

TEST(Tracepoint, ProbesFollowRegistrationAndTheKeyFollowsTheFirstAndLast)
{
    static_key_initialized = true;
    Calls c1, c2;
    trace_point(&__tracepoint_test_event, 0);
    EXPECT_FALSE(key_on(&__tracepoint_test_event));

    ASSERT_EQ(register_trace(&__tracepoint_test_event, probe_a, &c1), 0);
    EXPECT_TRUE(key_on(&__tracepoint_test_event));
    ASSERT_EQ(register_trace(&__tracepoint_test_event, probe_b, &c2), 0);
    // The same probe with other data is a separate attachment.
    ASSERT_EQ(register_trace(&__tracepoint_test_event, probe_a, &c2), 0);
    EXPECT_EQ(static_key_count(&__tracepoint_test_event.key.key), 1);
    trace_point(&__tracepoint_test_event, 1);
    EXPECT_EQ(c1.seen, std::vector<std::string>{"a1"});
    EXPECT_EQ(c2.seen, (std::vector<std::string>{"b1", "a1"}));

    // Errors leave the attachments as they were.
    EXPECT_EQ(register_trace(&__tracepoint_test_event, probe_b, &c2), -EEXIST);
    EXPECT_EQ(unregister_trace(&__tracepoint_test_event, probe_b, &c1), -ENOENT);
    EXPECT_EQ(tracepoint_probe_register(&__tracepoint_test_event, nullptr, nullptr), -EINVAL);
    // Detaching without memory for a new array still detaches, in place.
    kovra_fail_allocation_after(0);
    EXPECT_EQ(unregister_trace(&__tracepoint_test_event, probe_b, &c2), 0);
    kovra_allocations_succeed();
    EXPECT_EQ(unregister_trace(&__tracepoint_test_event, probe_b, &c2), -ENOENT);
    trace_point(&__tracepoint_test_event, 5);
    EXPECT_EQ(c2.seen, (std::vector<std::string>{"b1", "a1", "a5"}));
    ASSERT_EQ(unregister_trace(&__tracepoint_test_event, probe_a, &c1), 0);
    trace_point(&__tracepoint_test_event, 2);
    EXPECT_EQ(c1.seen, (std::vector<std::string>{"a1", "a5"}));
    EXPECT_EQ(c2.seen, (std::vector<std::string>{"b1", "a1", "a5", "a2"}));
    EXPECT_TRUE(key_on(&__tracepoint_test_event));

    ASSERT_EQ(unregister_trace(&__tracepoint_test_event, probe_a, &c2), 0);
    EXPECT_FALSE(key_on(&__tracepoint_test_event));
    EXPECT_EQ(__tracepoint_test_event.funcs, nullptr);
    trace_point(&__tracepoint_test_event, 3);
    EXPECT_EQ(c2.seen.size(), 4u);
    // A failed first attachment leaves the key off.
    kovra_fail_allocation_after(0);
    EXPECT_EQ(register_trace(&__tracepoint_test_event, probe_a, &c1), -ENOMEM);
    kovra_allocations_succeed();
    EXPECT_FALSE(key_on(&__tracepoint_test_event));
    kovra_take_log();
}

namespace {

struct Contention {
    std::vector<std::pair<const void *, unsigned int>> begins;
    std::vector<std::pair<const void *, int>> ends;
};

void on_begin(void *data, const void *lock, unsigned int flags)
{
    static_cast<Contention *>(data)->begins.emplace_back(lock, flags);
}
void on_end(void *data, const void *lock, int ret) { static_cast<Contention *>(data)->ends.emplace_back(lock, ret); }

} // namespace

TEST(LockEvents, EmittersReachAttachedProbesOnly)
{
    static_key_initialized = true;
    Contention seen;
    int lock;
    trace_contention_begin(&lock, LCB_F_SPIN);
    ASSERT_EQ(register_trace_contention_begin(on_begin, &seen), 0);
    ASSERT_EQ(register_trace_contention_end(on_end, &seen), 0);
    trace_contention_begin(&lock, LCB_F_RT | LCB_F_WRITE);
    trace_contention_end(&lock, -4);
    ASSERT_EQ(unregister_trace_contention_begin(on_begin, &seen), 0);
    ASSERT_EQ(unregister_trace_contention_end(on_end, &seen), 0);
    trace_contention_end(&lock, 0);
    ASSERT_EQ(seen.begins.size(), 1u);
    EXPECT_EQ(seen.begins[0].first, &lock);
    EXPECT_EQ(seen.begins[0].second, 12u);
    ASSERT_EQ(seen.ends.size(), 1u);
    EXPECT_EQ(seen.ends[0].second, -4);
}

TEST(LockEvents, FlagNames)
{
    struct Case {
        unsigned int flags;
        const char *text;
    };
    for (const Case &c : std::initializer_list<Case>{{0, ""},
                                                     {LCB_F_SPIN, "SPIN"},
                                                     {LCB_F_RT | LCB_F_READ, "READ|RT"},
                                                     {LCB_F_PERCPU | LCB_F_WRITE, "WRITE|PERCPU"},
                                                     {63, "SPIN|READ|WRITE|RT|PERCPU|MUTEX"}}) {
        char buf[96];
        contention_begin_print(buf, sizeof(buf), nullptr, c.flags);
        const char *open = std::strstr(buf, "(flags=");
        ASSERT_NE(open, nullptr) << buf;
        EXPECT_EQ(std::string(open), "(flags=" + std::string(c.text) + ")") << c.flags;
    }
    char buf[64];
    contention_end_print(buf, sizeof(buf), nullptr, -11);
    EXPECT_NE(std::strstr(buf, " (ret=-11)"), nullptr) << buf;
}

// ---- Rate-limited keys ----

namespace {

DEFINE_STATIC_KEY_DEFERRED_FALSE(deferred_key, 0);

class DeferredKey : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One site for the key, linked as at boot.
        jump_entry *e = __start___jump_table;
        const auto field = [](const void *f) { return reinterpret_cast<long>(f); };
        e->code = static_cast<s32>(field(_stext + 8) - field(&e->code));
        e->target = static_cast<s32>(field(_stext + 16) - field(&e->target));
        e->key = field(&deferred_key.rl.key) - field(&e->key);
        deferred_key.rl.key = STATIC_KEY_INIT_FALSE;
        static_key_initialized = false;
        system_state = 3;
        jump_label_init();
        jump_label_rate_limit(&deferred_key.rl, 10);
        jiffies = 1000;
        patches = 0;
    }
    void TearDown() override
    {
        timers.clear();
        works.clear();
        kovra_take_log();
    }
    static int count() { return static_key_count(&deferred_key.rl.key); }
};

} // namespace

TEST_F(DeferredKey, LastHolderWaitsForTheDelay)
{
    static_key_slow_inc_deferred(&deferred_key);
    EXPECT_EQ(patches, 1);
    static_key_slow_inc_deferred(&deferred_key);
    // Above one the decrement is immediate and patches nothing.
    static_key_slow_dec_deferred(&deferred_key);
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(timers.empty());

    static_key_slow_dec_deferred(&deferred_key);
    EXPECT_EQ(count(), 1);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0]->expires, 1010u);
    tick(9);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(patches, 1);
    tick(1);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(patches, 2);
}

TEST_F(DeferredKey, IncrementWithinTheDelayKeepsTheSitesOn)
{
    static_key_slow_inc_deferred(&deferred_key);
    static_key_slow_dec_deferred(&deferred_key);
    tick(5);
    static_key_slow_inc_deferred(&deferred_key);
    EXPECT_EQ(count(), 2);
    tick(5);
    // The delayed decrement takes 2 to 1 without touching the sites.
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(patches, 1);
    static_key_slow_dec_deferred(&deferred_key);
    tick(10);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(patches, 2);
}

TEST_F(DeferredKey, FlushRunsThePendingDecrementNow)
{
    static_key_slow_inc_deferred(&deferred_key);
    static_key_slow_dec_deferred(&deferred_key);
    static_key_deferred_flush(&deferred_key);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(patches, 2);
    EXPECT_TRUE(timers.empty());
    tick(20);
    EXPECT_EQ(count(), 0);
    kovra_take_log();
    static_key_deferred_flush(&deferred_key); // nothing pending: no effect
    EXPECT_EQ(count(), 0);
}

// A key defined with its delay works without being set up at run time.
DEFINE_STATIC_KEY_DEFERRED_FALSE(defined_key, 3);

TEST_F(DeferredKey, DefinedKeyIsReadyToUse)
{
    static_key_slow_inc_deferred(&defined_key);
    static_key_slow_dec_deferred(&defined_key);
    EXPECT_EQ(static_key_count(&defined_key.rl.key), 1);
    tick(3);
    EXPECT_EQ(static_key_count(&defined_key.rl.key), 0);
}
