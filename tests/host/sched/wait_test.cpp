// Wait queues: queueing order, exclusive wake budgets, the bookmark walk,
// signal tests of the prepare step, and the woken-bit protocol.

#include <gtest/gtest.h>

#include "sched_env.h"

#include <kovra/wait.h>

using namespace sched_env;

namespace {

struct Probe {
    wait_entry wq;
    std::string name;
    int result = 1;  // what the wake function reports
    int calls = 0;
};
std::vector<std::string> *call_log;

int probe_wake(wait_entry *e, unsigned int, int, void *)
{
    Probe *p = container_of(e, &Probe::wq);
    p->calls++;
    if (call_log)
        call_log->push_back(p->name);
    return p->result;
}

void init_probe(Probe *p, std::string name, int result = 1)
{
    p->name = std::move(name);
    p->result = result;
    p->wq.flags = 0;
    p->wq.private_ = nullptr;
    p->wq.func = probe_wake;
    INIT_LIST_HEAD(&p->wq.entry);
}

class Wait : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset();
        init_waitqueue_head(&head);
        call_log = &log;
    }
    void TearDown() override { call_log = nullptr; }
    waitqueue_head head;
    std::vector<std::string> log;
};

TEST_F(Wait, QueueOrderRespectsPriorityAndExclusiveEntries)
{
    Probe a, b, x, p1, p2;
    init_probe(&a, "a");
    init_probe(&b, "b");
    init_probe(&x, "x");
    init_probe(&p1, "p1");
    init_probe(&p2, "p2");
    add_wait_queue_exclusive(&head, &x.wq);
    add_wait_queue(&head, &a.wq);
    add_wait_queue_priority(&head, &p1.wq);
    add_wait_queue(&head, &b.wq);  // in front of a, behind the priority entry
    add_wait_queue_priority(&head, &p2.wq);  // priority entries keep arrival order
    __wake_up(&head, TASK_NORMAL, 0, nullptr);
    const std::vector<std::string> want{"p1", "p2", "b", "a", "x"};
    EXPECT_EQ(log, want);
    EXPECT_EQ(p1.wq.flags & (WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY), unsigned(WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY));
}

TEST_F(Wait, ExclusiveBudget)
{
    struct Case { int nr_exclusive; std::vector<int> exclusive_results; std::vector<std::string> calls; int woken; };
    for (const Case &c : std::initializer_list<Case>{
             // Three ordinary entries, then the exclusive ones.
             {1, {1, 1}, {"n0", "n1", "n2", "e0"}, 1},
             {1, {0, 1}, {"n0", "n1", "n2", "e0", "e1"}, 1},  // e0 declined: e1 takes the budget
             {2, {1, 1}, {"n0", "n1", "n2", "e0", "e1"}, 2},
             {0, {1, 1}, {"n0", "n1", "n2", "e0", "e1"}, 2},  // no budget: everything
         }) {
        SetUp();
        log.clear();
        Probe n[3], e[2];
        for (int i = 0; i < 3; i++) {
            init_probe(&n[i], "n" + std::to_string(i));
            add_wait_queue_exclusive(&head, &n[i].wq);
            n[i].wq.flags &= ~WQ_FLAG_EXCLUSIVE;
        }
        for (int i = 0; i < 2; i++) {
            init_probe(&e[i], "e" + std::to_string(i), c.exclusive_results[i]);
            add_wait_queue_exclusive(&head, &e[i].wq);
        }
        EXPECT_EQ(__wake_up(&head, TASK_NORMAL, c.nr_exclusive, nullptr), c.woken) << c.nr_exclusive;
        EXPECT_EQ(log, c.calls) << c.nr_exclusive;
    }
}

TEST_F(Wait, NegativeResultEndsTheWalk)
{
    Probe a, b;
    init_probe(&a, "a", -1);
    init_probe(&b, "b");
    add_wait_queue_exclusive(&head, &a.wq);
    add_wait_queue_exclusive(&head, &b.wq);
    __wake_up(&head, TASK_NORMAL, 0, nullptr);
    EXPECT_EQ(log, std::vector<std::string>{"a"});
}

TEST_F(Wait, LongWalkCallsEveryEntryOnceAcrossLockBreaks)
{
    call_log = nullptr;
    std::vector<Probe> probes(200);
    for (auto &p : probes) {
        init_probe(&p, "", 0);
        add_wait_queue_exclusive(&head, &p.wq);
    }
    __wake_up(&head, TASK_NORMAL, 1, nullptr);
    for (const auto &p : probes)
        EXPECT_EQ(p.calls, 1);
    // The bookmark is gone from the queue.
    int n = 0;
    for (list_head *pos = head.head.next; pos != &head.head; pos = pos->next)
        n++;
    EXPECT_EQ(n, 200);
}

TEST_F(Wait, BookmarkWalkStopsAfterTheBatch)
{
    call_log = nullptr;
    std::vector<Probe> probes(100);
    for (auto &p : probes) {
        init_probe(&p, "", 0);
        add_wait_queue_exclusive(&head, &p.wq);
    }
    wait_entry bookmark{};
    INIT_LIST_HEAD(&bookmark.entry);
    spin_lock(&head.lock);
    __wake_up_locked_key_bookmark(&head, TASK_NORMAL, nullptr, &bookmark);
    spin_unlock(&head.lock);
    EXPECT_TRUE(bookmark.flags & WQ_FLAG_BOOKMARK);
    int called = 0;
    for (const auto &p : probes)
        called += p.calls;
    EXPECT_EQ(called, WAITQUEUE_WALK_BREAK_CNT + 1);
}

TEST_F(Wait, SyncWakeOfNullHeadDoesNothing)
{
    __wake_up_sync_key(nullptr, TASK_NORMAL, nullptr);
    __wake_up_sync(nullptr, TASK_NORMAL);
}

TEST_F(Wait, PrepareToWaitEventBreaksOnlyForMatchingSignals)
{
    struct Case { unsigned int state; bool sigpending; bool fatal; long want; };
    task_struct me;
    for (const Case &c : std::initializer_list<Case>{
             {TASK_UNINTERRUPTIBLE, true, true, 0},
             {TASK_INTERRUPTIBLE, true, false, -ERESTARTSYS},
             {TASK_INTERRUPTIBLE, false, false, 0},
             {TASK_KILLABLE, true, false, 0},
             {TASK_KILLABLE, true, true, -ERESTARTSYS},
         }) {
        make_task(&me);
        set_current(&me);
        if (c.sigpending)
            set_tsk_thread_flag(&me, TIF_SIGPENDING);
        fatal_signal = c.fatal;
        wait_entry e;
        init_wait_entry(&e, 0);
        EXPECT_EQ(prepare_to_wait_event(&head, &e, c.state), c.want) << c.state;
        if (c.want) {
            EXPECT_TRUE(list_empty(&e.entry));
            EXPECT_EQ(me.__state, TASK_RUNNING);
        } else {
            EXPECT_FALSE(list_empty(&e.entry));
            EXPECT_EQ(me.__state, c.state);
        }
        finish_wait(&head, &e);
        EXPECT_TRUE(list_empty(&head.head));
    }
}

TEST_F(Wait, PrepareToWaitLeavesAQueuedEntryInPlace)
{
    task_struct me;
    make_task(&me);
    set_current(&me);
    Probe first;
    init_probe(&first, "first");
    wait_entry e;
    init_wait_entry(&e, 0);
    prepare_to_wait(&head, &e, TASK_UNINTERRUPTIBLE);
    add_wait_queue(&head, &first.wq);  // now in front of e
    prepare_to_wait(&head, &e, TASK_INTERRUPTIBLE);
    EXPECT_EQ(head.head.next, &first.wq.entry);
    EXPECT_EQ(me.__state, unsigned(TASK_INTERRUPTIBLE));
    EXPECT_FALSE(prepare_to_wait_exclusive(&head, &e, TASK_UNINTERRUPTIBLE));
    finish_wait(&head, &e);
    remove_wait_queue(&head, &first.wq);

    wait_entry x;
    init_wait_entry(&x, 0);
    EXPECT_TRUE(prepare_to_wait_exclusive(&head, &x, TASK_UNINTERRUPTIBLE));
    finish_wait(&head, &x);
}

TEST_F(Wait, AutoremoveUnlinksWokenEntries)
{
    task_struct sleeper;
    make_task(&sleeper);
    set_current(&sleeper);
    wait_entry e;
    init_wait_entry(&e, 0);
    prepare_to_wait(&head, &e, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(__wake_up(&head, TASK_NORMAL, 1, nullptr), 0);  // not exclusive: budget untouched
    EXPECT_EQ(woken, std::vector<task_struct *>{&sleeper});
    EXPECT_TRUE(list_empty(&e.entry));
    EXPECT_TRUE(list_empty(&head.head));
}

TEST_F(Wait, WaitWokenSkipsTheSleepWhenAlreadyWoken)
{
    task_struct me;
    make_task(&me);
    set_current(&me);
    wait_entry e;
    init_wait_entry(&e, 0);
    e.func = woken_wake_function;
    add_wait_queue(&head, &e);
    me.__state = TASK_INTERRUPTIBLE;
    __wake_up(&head, TASK_NORMAL, 1, nullptr);
    EXPECT_TRUE(e.flags & WQ_FLAG_WOKEN);
    EXPECT_EQ(wait_woken(&e, TASK_INTERRUPTIBLE, 1234), 1234);
    EXPECT_EQ(sleeps, 0);
    EXPECT_FALSE(e.flags & WQ_FLAG_WOKEN);

    on_sleep = [](long t) { return t - 4; };
    EXPECT_EQ(wait_woken(&e, TASK_INTERRUPTIBLE, 1234), 1230);
    EXPECT_EQ(sleeps, 1);
    remove_wait_queue(&head, &e);
}

} // namespace
