// Signal generation, dequeueing and the handler, mask and stack rules, on
// a host-made thread group.

#include <gtest/gtest.h>

#include "signal_env.h"

#include <kovra/cred.h>
#include <kovra/errno.h>

namespace {

struct LayoutCase {
    int sig, code;
    siginfo_layout_kind layout;
    bool known;
};

TEST(SiginfoLayout, ChosenBySignalAndCode)
{
    for (const LayoutCase &c : std::initializer_list<LayoutCase>{
             {SIGSEGV, SEGV_MAPERR, SIL_FAULT, true},
             {SIGSEGV, SEGV_BNDERR, SIL_FAULT_BNDERR, true},
             {SIGSEGV, SEGV_PKUERR, SIL_FAULT_PKUERR, true},
             {SIGSEGV, 10, SIL_KILL, false},
             {SIGBUS, BUS_MCEERR_AO, SIL_FAULT_MCEERR, true},
             {SIGTRAP, TRAP_PERF, SIL_FAULT_PERF_EVENT, true},
             {SIGCHLD, CLD_STOPPED, SIL_CHLD, true},
             {SIGCHLD, 7, SIL_KILL, false},
             {SIGSYS, 1, SIL_SYS, true},
             {SIGUSR1, 3, SIL_POLL, true},
             {SIGUSR1, SI_USER, SIL_KILL, true},
             {SIGUSR1, SI_KERNEL, SIL_KILL, true},
             {SIGUSR1, SI_TIMER, SIL_TIMER, true},
             {SIGUSR1, SI_SIGIO, SIL_POLL, true},
             {SIGUSR1, SI_TKILL, SIL_RT, true},
             {SIGUSR1, -8, SIL_RT, false},
             {SIGUSR1, SI_ASYNCNL, SIL_RT, true},
             {SIGRTMIN, 4, SIL_POLL, true}}) {
        EXPECT_EQ(siginfo_layout(static_cast<unsigned int>(c.sig), c.code), c.layout) << c.sig << "/" << c.code;
        EXPECT_EQ(known_siginfo_layout(static_cast<unsigned int>(c.sig), c.code), c.known) << c.sig << "/" << c.code;
    }
}

class SignalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signals_init(); }
    void SetUp() override
    {
        // Handled everywhere, so that no default action ends the group;
        // SIGKILL and SIGSTOP cannot be handled.
        for (sigaction_k &ka : g.hand.action)
            ka.handler = 0x1000;
        g.hand.action[SIGKILL - 1].handler = SIG_DFL;
        g.hand.action[SIGSTOP - 1].handler = SIG_DFL;
        signal_env_set_current(g.leader());
        signal_env_wakeups = signal_env_kicks = 0;
    }
    void TearDown() override
    {
        for (auto &t : g.threads)
            flush_sigqueue(&t->pending);
        flush_sigqueue(&g.sig.shared_pending);
        signal_env_set_current(&init_task);
    }
    int send(int sig, kernel_siginfo *info, task_struct *t, int type)
    {
        spin_guard lock(&t->sighand->lock);
        return send_signal_locked(sig, info, t, type);
    }
    int take(kernel_siginfo *info)
    {
        int type;
        spin_guard lock(&g.hand.lock);
        return dequeue_signal(g.leader(), g.leader()->blocked, info, &type);
    }
    static kernel_siginfo queued_info(int sig, int code)
    {
        kernel_siginfo info = {};
        info.si_signo = sig;
        info.si_code = code;
        info.fields.rt.pid = 77;
        return info;
    }

    signal_env_group g{3, 100};
};

TEST_F(SignalTest, LegacySignalsMergeRealTimeSignalsQueue)
{
    task_struct *t = g.leader();
    EXPECT_EQ(send(SIGUSR1, SEND_SIG_NOINFO, t, PIDTYPE_PID), 0);
    EXPECT_EQ(send(SIGUSR1, SEND_SIG_NOINFO, t, PIDTYPE_PID), 0);
    EXPECT_EQ(send(SIGRTMIN, SEND_SIG_NOINFO, t, PIDTYPE_PID), 0);
    EXPECT_EQ(send(SIGRTMIN, SEND_SIG_NOINFO, t, PIDTYPE_PID), 0);
    EXPECT_EQ(g.queued(t->pending), 3);
    EXPECT_TRUE(test_tsk_thread_flag(t, TIF_SIGPENDING));

    kernel_siginfo info;
    EXPECT_EQ(take(&info), SIGUSR1);
    EXPECT_EQ(info.si_code, SI_USER);
    EXPECT_EQ(info.fields.kill.pid, g.leader()->tgid_nr);
    EXPECT_EQ(take(&info), SIGRTMIN);
    EXPECT_TRUE(t->pending.signal & sigmask(SIGRTMIN)) << "a second entry keeps the bit";
    EXPECT_EQ(take(&info), SIGRTMIN);
    EXPECT_EQ(take(&info), 0);
    EXPECT_FALSE(test_tsk_thread_flag(t, TIF_SIGPENDING));
}

TEST_F(SignalTest, PendingLimitZero)
{
    g.sig.rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
    task_struct *t = g.leader();
    kernel_siginfo info;

    // A legacy signal from kill ignores the limit and keeps its sender.
    EXPECT_EQ(send(SIGUSR1, SEND_SIG_NOINFO, t, PIDTYPE_PID), 0);
    EXPECT_EQ(take(&info), SIGUSR1);
    EXPECT_EQ(info.fields.kill.pid, t->tgid_nr);

    // A real-time one from kill is still pending, without its information.
    EXPECT_EQ(send(SIGRTMIN + 1, SEND_SIG_NOINFO, t, PIDTYPE_PID), 0);
    EXPECT_EQ(g.queued(t->pending), 0);
    EXPECT_EQ(take(&info), SIGRTMIN + 1);
    EXPECT_EQ(info.si_code, SI_USER);
    EXPECT_EQ(info.fields.kill.pid, 0);

    // One queued with its own information fails outright.
    kernel_siginfo q = queued_info(SIGRTMIN + 2, SI_QUEUE);
    EXPECT_EQ(send(SIGRTMIN + 2, &q, t, PIDTYPE_PID), -EAGAIN);
    EXPECT_FALSE(t->pending.signal & sigmask(SIGRTMIN + 2));
}

TEST_F(SignalTest, FaultIsTakenBeforeLowerPendingSignal)
{
    task_struct *t = g.leader();
    send(SIGHUP, SEND_SIG_NOINFO, t, PIDTYPE_PID);
    force_sig_fault(SIGSEGV, SEGV_MAPERR, 0x1234);
    kernel_siginfo info;
    EXPECT_EQ(take(&info), SIGSEGV);
    EXPECT_EQ(info.fields.sigfault.addr, 0x1234u);
    EXPECT_EQ(take(&info), SIGHUP);
}

TEST_F(SignalTest, ForcedFaultUnblocksAndResetsHandler)
{
    task_struct *t = g.leader();
    g.hand.action[SIGSEGV - 1].handler = 0x400000;
    t->blocked = sigmask(SIGSEGV);
    force_sig_fault(SIGSEGV, SEGV_ACCERR, 0x10);
    EXPECT_EQ(g.hand.action[SIGSEGV - 1].handler, SIG_DFL);
    EXPECT_FALSE(t->blocked & sigmask(SIGSEGV));
    EXPECT_TRUE(t->pending.signal & sigmask(SIGSEGV));
    t->blocked = 0;
}

TEST_F(SignalTest, SigkillToGroupStartsGroupExit)
{
    g.thread(1)->blocked = ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
    EXPECT_EQ(send(SIGKILL, SEND_SIG_NOINFO, g.leader(), PIDTYPE_TGID), 0);
    EXPECT_EQ(g.sig.flags, static_cast<unsigned int>(SIGNAL_GROUP_EXIT));
    EXPECT_EQ(g.sig.group_exit_code, SIGKILL);
    for (auto &t : g.threads)
        EXPECT_TRUE(t->pending.signal & sigmask(SIGKILL)) << t->pid_nr;
    EXPECT_TRUE(fatal_signal_pending(g.thread(2)));

    // Nothing more is wanted by an exiting group.
    EXPECT_EQ(send(SIGUSR1, SEND_SIG_NOINFO, g.leader(), PIDTYPE_TGID), 0);
    EXPECT_FALSE(g.sig.shared_pending.signal & sigmask(SIGUSR1));
    g.thread(1)->blocked = 0;
    g.sig.flags = 0;
    g.sig.group_exit_code = 0;
}

TEST_F(SignalTest, SigcontFlushesStopSignalsAndReportsContinued)
{
    g.hand.action[SIGTSTP - 1].handler = SIG_IGN;
    for (auto &t : g.threads) {
        t->blocked = sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN);
        t->job_control = JOBCTL_STOPPED;
    }
    send(SIGTSTP, SEND_SIG_NOINFO, g.thread(1), PIDTYPE_PID);
    send(SIGTTIN, SEND_SIG_NOINFO, g.leader(), PIDTYPE_TGID);
    g.sig.flags = SIGNAL_STOP_STOPPED;
    g.sig.group_exit_code = SIGTSTP;

    signal_env_wakeups = 0;
    EXPECT_EQ(send(SIGCONT, SEND_SIG_NOINFO, g.leader(), PIDTYPE_TGID), 0);
    EXPECT_EQ(g.sig.flags, static_cast<unsigned int>(SIGNAL_STOP_CONTINUED | SIGNAL_CLD_CONTINUED));
    EXPECT_EQ(g.sig.group_exit_code, 0);
    EXPECT_FALSE(g.thread(1)->pending.signal & SIG_KERNEL_STOP_MASK);
    EXPECT_FALSE(g.sig.shared_pending.signal & SIG_KERNEL_STOP_MASK);
    for (auto &t : g.threads) {
        EXPECT_FALSE(t->job_control & JOBCTL_STOPPED);
        t->blocked = 0;
    }
    EXPECT_GE(signal_env_wakeups, 3);
    g.sig.flags = 0;
    g.hand.action[SIGTSTP - 1] = {};
}

TEST_F(SignalTest, SigactionHidesFlagsAndIgnoringFlushes)
{
    send(SIGUSR2, SEND_SIG_NOINFO, g.thread(2), PIDTYPE_PID);
    send(SIGUSR2, SEND_SIG_NOINFO, g.leader(), PIDTYPE_TGID);
    sigaction_k act = {0x1000, SA_RESTART | SA_UNSUPPORTED | SA_IMMUTABLE, 0,
                       sigmask(SIGKILL) | sigmask(SIGSTOP) | sigmask(SIGINT)};
    ASSERT_EQ(do_sigaction(SIGUSR2, &act, nullptr), 0);
    sigaction_k old;
    sigaction_k ign = {SIG_IGN, 0, 0, 0};
    ASSERT_EQ(do_sigaction(SIGUSR2, &ign, &old), 0);
    EXPECT_EQ(old.flags, static_cast<u64>(SA_RESTART));
    EXPECT_EQ(old.mask, sigmask(SIGINT));
    EXPECT_FALSE(g.thread(2)->pending.signal & sigmask(SIGUSR2));
    EXPECT_FALSE(g.sig.shared_pending.signal & sigmask(SIGUSR2));

    EXPECT_EQ(do_sigaction(SIGKILL, &act, nullptr), -EINVAL);
    EXPECT_EQ(do_sigaction(SIGKILL, nullptr, &old), 0);
    EXPECT_EQ(do_sigaction(65, nullptr, &old), -EINVAL);
    g.hand.action[SIGUSR2 - 1] = {};
}

TEST_F(SignalTest, BlockedSetNeverHoldsKillOrStop)
{
    u64 old;
    EXPECT_EQ(sigprocmask(3, 0, &old), -EINVAL);
    set_current_blocked(~0ULL);
    EXPECT_EQ(g.leader()->blocked, ~(sigmask(SIGKILL) | sigmask(SIGSTOP)));
    set_current_blocked(0);
}

struct PermissionCase {
    const char *what;
    kuid_t uid, euid;   // sender
    kuid_t tuid, tsuid; // target
    bool capable, same_session;
    int sig, err;
};

TEST(KillPermission, ByIdsCapabilityAndSession)
{
    signal_env_group sender(1, 10), target(1, 20);
    pid session = {}, other = {};
    sender.sig.pids[PIDTYPE_SID] = &session;
    for (const PermissionCase &c : std::initializer_list<PermissionCase>{
             {"same real uid", 1000, 1000, 1000, 1000, false, false, SIGTERM, 0},
             {"effective matches saved", 1, 1000, 2, 1000, false, false, SIGTERM, 0},
             {"real matches saved", 1000, 7, 2, 1000, false, false, SIGTERM, 0},
             {"strangers", 1000, 1000, 0, 0, false, false, SIGTERM, -EPERM},
             {"kill capability", 1000, 1000, 0, 0, true, false, SIGTERM, 0},
             {"SIGCONT in the session", 1000, 1000, 0, 0, false, true, SIGCONT, 0},
             {"SIGCONT elsewhere", 1000, 1000, 0, 0, false, false, SIGCONT, -EPERM},
             {"bad signal", 0, 0, 0, 0, false, false, 65, -EINVAL}}) {
        cred sc = {}, tc = {};
        sc.uid = c.uid;
        sc.euid = c.euid;
        tc.uid = c.tuid;
        tc.suid = c.tsuid;
        sender.leader()->cred = &sc;
        target.leader()->real_cred = &tc;
        target.sig.pids[PIDTYPE_SID] = c.same_session ? &session : &other;
        signal_env_capable = c.capable;
        signal_env_set_current(sender.leader());
        EXPECT_EQ(check_kill_permission(c.sig, SEND_SIG_NOINFO, target.leader()), c.err) << c.what;
        // The kernel's own signals need no permission.
        if (c.err == -EPERM)
            EXPECT_EQ(check_kill_permission(c.sig, SEND_SIG_PRIV, target.leader()), 0) << c.what;
    }
    signal_env_capable = false;
    sender.leader()->cred = nullptr;
    target.leader()->real_cred = nullptr;
    signal_env_set_current(&init_task);
}

struct AltstackCase {
    const char *what;
    unsigned long sp;
    stack_t_k ss;
    int err;
    unsigned long stored_size;
};

TEST_F(SignalTest, Sigaltstack)
{
    constexpr unsigned long base = 0x10000;
    for (const AltstackCase &c : std::initializer_list<AltstackCase>{
             {"too small", 0x80000, {base, 0, 5119}, -ENOMEM, 0},
             {"minimum", 0x80000, {base, 0, 5120}, 0, 5120},
             {"disabled ignores size", 0x80000, {base, SS_DISABLE, 1}, 0, 0},
             {"bad mode", 0x80000, {base, 3, 8192}, -EINVAL, 0},
             {"auto-disarm", 0x80000, {base, static_cast<int>(SS_AUTODISARM), 8192}, 0, 8192}}) {
        task_struct *t = g.leader();
        t->sas_ss_sp = t->sas_ss_size = 0;
        t->sas_ss_flags = SS_DISABLE;
        EXPECT_EQ(do_sigaltstack(&c.ss, nullptr, c.sp, MINSIGSTKSZ), c.err) << c.what;
        EXPECT_EQ(t->sas_ss_size, c.stored_size) << c.what;
    }

    // Changing it while running on it is refused; reading it is not.
    task_struct *t = g.leader();
    t->sas_ss_sp = base;
    t->sas_ss_size = 8192;
    t->sas_ss_flags = 0;
    stack_t_k ss = {base, SS_DISABLE, 0}, oss = {};
    EXPECT_EQ(do_sigaltstack(&ss, &oss, base + 100, MINSIGSTKSZ), -EPERM);
    EXPECT_EQ(oss.ss_flags, SS_ONSTACK);
    EXPECT_EQ(do_sigaltstack(nullptr, &oss, base + 9000, MINSIGSTKSZ), 0);
    EXPECT_EQ(oss.ss_flags, 0);
}

TEST_F(SignalTest, ExitReportFollowsParentsSigchldAction)
{
    signal_env_group parent(1, 50);
    task_struct *child = g.leader();
    child->parent = child->real_parent = parent.leader();
    child->exit_code = 42 << 8;

    struct Case {
        unsigned long handler, flags;
        bool autoreap, sent;
    };
    for (const Case &c : std::initializer_list<Case>{{SIG_DFL, 0, false, false},
                                                     {0x1000, 0, false, true},
                                                     {SIG_IGN, 0, true, false},
                                                     {0x1000, SA_NOCLDWAIT, true, true}}) {
        parent.hand.action[SIGCHLD - 1] = {c.handler, c.flags, 0, 0};
        EXPECT_EQ(do_notify_parent(child, SIGCHLD), c.autoreap) << c.handler << "/" << c.flags;
        const bool sent = parent.sig.shared_pending.signal & sigmask(SIGCHLD);
        EXPECT_EQ(sent, c.sent) << c.handler << "/" << c.flags;
        if (sent) {
            const struct sigqueue *q = container_of(parent.sig.shared_pending.list.next, &sigqueue::list);
            EXPECT_EQ(q->info.si_code, CLD_EXITED);
            EXPECT_EQ(q->info.fields.sigchld.status, 42);
            EXPECT_EQ(q->info.fields.sigchld.pid, child->pid_nr);
        }
        flush_sigqueue(&parent.sig.shared_pending);
    }
    child->exit_code = SIGKILL;
    parent.hand.action[SIGCHLD - 1] = {0x1000, 0, 0, 0};
    do_notify_parent(child, SIGCHLD);
    const struct sigqueue *q = container_of(parent.sig.shared_pending.list.next, &sigqueue::list);
    EXPECT_EQ(q->info.si_code, CLD_KILLED);
    EXPECT_EQ(q->info.fields.sigchld.status, SIGKILL);
    flush_sigqueue(&parent.sig.shared_pending);
}

} // namespace
