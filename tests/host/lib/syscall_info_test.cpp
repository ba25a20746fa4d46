// Sampling another task's current system call: only while it stays off its
// CPU, with the arguments as they were at entry.
// The standard headers first: the kernel's `current` macro would rename
// their members.
#include <cstring>

#include <gtest/gtest.h>

#include <kovra/errno.h>
#include <kovra/refcount.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/syscall_info.h>
#include <asm/processor.h>
#include <asm/ptrace.h>

namespace {

task_struct self, target;
pt_regs target_regs;
// Switch counts the scheduler reports on the first and second wait; 0 is a
// failed wait.
unsigned long switches[2];
int waits;

} // namespace

task_struct *get_current() { return &self; }
pt_regs *task_pt_regs(task_struct *) { return &target_regs; }
unsigned long wait_task_inactive(task_struct *, unsigned int) { return switches[waits++ % 2]; }
void put_task_stack(task_struct *tsk) { refcount_dec(&tsk->stack_refs); }

namespace {

TEST(TaskCurrentSyscall, SamplesOnlyAStillTask)
{
    struct Case {
        const char *what;
        unsigned int state;
        int stack_refs;
        s32 nr;
        unsigned long first, second;
        int result;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"blocked in a call", TASK_INTERRUPTIBLE, 1, 63, 5, 5, 0},
             {"blocked outside any call", TASK_INTERRUPTIBLE, 1, -1, 5, 5, 0},
             {"running", TASK_RUNNING, 1, 63, 5, 5, -EAGAIN},
             {"ran in between", TASK_UNINTERRUPTIBLE, 1, 63, 5, 6, -EAGAIN},
             {"would not stop", TASK_UNINTERRUPTIBLE, 1, 63, 0, 0, -EAGAIN},
             {"exiting, stack gone", TASK_UNINTERRUPTIBLE, 0, 63, 5, 5, 0},
         }) {
        target.__state = c.state;
        refcount_set(&target.stack_refs, c.stack_refs);
        target_regs = {};
        for (int i = 0; i < 6; i++)
            target_regs.regs[i] = 100 + i;
        target_regs.regs[0] = static_cast<u64>(-4); // already the return value
        target_regs.entry_x0 = 3;
        target_regs.sp = 0x7ff0;
        target_regs.pc = 0x4000;
        target_regs.syscall_nr = c.nr;
        switches[0] = c.first;
        switches[1] = c.second;
        waits = 0;

        current_syscall_info info;
        memset(&info, 0xa5, sizeof(info));
        ASSERT_EQ(task_current_syscall(&target, &info), c.result) << c.what;
        EXPECT_EQ(refcount_read(&target.stack_refs), c.stack_refs) << c.what << ": stack reference dropped";
        if (c.result)
            continue;
        const bool in_call = c.stack_refs && c.nr != -1;
        EXPECT_EQ(info.nr, c.stack_refs ? c.nr : -1) << c.what;
        EXPECT_EQ(info.sp, c.stack_refs ? 0x7ff0u : 0u) << c.what;
        EXPECT_EQ(info.instruction_pointer, c.stack_refs ? 0x4000u : 0u) << c.what;
        EXPECT_EQ(info.args[0], in_call ? 3u : 0u) << c.what;
        EXPECT_EQ(info.args[5], in_call ? 105u : 0u) << c.what;
    }
}

TEST(TaskCurrentSyscall, AArch32TaskReportsR13)
{
    target.__state = TASK_INTERRUPTIBLE;
    refcount_set(&target.stack_refs, 1);
    target_regs = {};
    target_regs.pstate = 0x10;
    target_regs.regs[13] = 0xbeef0;
    target_regs.sp = 0x7ff0;
    target_regs.syscall_nr = 4;
    switches[0] = switches[1] = 9;
    waits = 0;
    current_syscall_info info{};
    ASSERT_EQ(task_current_syscall(&target, &info), 0);
    EXPECT_EQ(info.sp, 0xbeef0u);
}

} // namespace
