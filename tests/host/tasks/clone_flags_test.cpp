// Clone requests refused before anything is allocated, and the clone3
// record's validation.

#include <gtest/gtest.h>

#include "undef_host_names.h"

#include <kovra/errno.h>
#include <kovra/sched_task.h>

namespace {

struct FlagCase {
    u64 flags;
    clone_caller_facts facts;
    int err;
};

constexpr clone_caller_facts plain = {false, false, false, true};

TEST(CloneFlags, Combinations)
{
    for (const FlagCase &c : std::initializer_list<FlagCase>{
             {0, plain, 0},
             {CLONE_VM | CLONE_SIGHAND | CLONE_THREAD, plain, 0},
             {CLONE_NEWNS | CLONE_FS, plain, -EINVAL},
             {CLONE_NEWUSER | CLONE_FS, plain, -EINVAL},
             {CLONE_NEWUSER, {false, false, false, false}, -EPERM},
             {CLONE_THREAD | CLONE_VM, plain, -EINVAL},         // thread without shared handlers
             {CLONE_SIGHAND, plain, -EINVAL},                   // shared handlers without shared VM
             {CLONE_PARENT, {true, false, false, true}, -EINVAL}, // a namespace's init
             {CLONE_PARENT, plain, 0},
             {CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_NEWPID, plain, -EINVAL},
             {CLONE_VM | CLONE_SIGHAND | CLONE_THREAD, {false, true, false, true}, -EINVAL},
             {CLONE_VM, {false, false, true, true}, -EINVAL}, // time namespace for children differs
             {CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_PIDFD, plain, -EINVAL},
             {CLONE_PIDFD | CLONE_DETACHED, plain, -EINVAL},
             {CLONE_PIDFD, plain, 0},
         })
        EXPECT_EQ(clone_flags_check(c.flags, c.facts), c.err) << std::hex << c.flags;
}

struct ArgsCase {
    const char *what;
    clone_args args;
    size_t size;
    int err;
};

TEST(Clone3Args, Validation)
{
    const u64 stack = 0x7000'0000;
    for (const ArgsCase &c : std::initializer_list<ArgsCase>{
             {"plain fork", {.exit_signal = SIGCHLD}, 64, 0},
             {"new time namespace bit", {.flags = CLONE_NEWTIME}, 64, 0},
             {"other low-byte bit", {.flags = 0x11}, 64, -EINVAL},
             {"detached", {.flags = CLONE_DETACHED}, 64, -EINVAL},
             {"bit above 33", {.flags = 1ULL << 34}, 88, -EINVAL},
             {"exit signal above 64", {.exit_signal = 65}, 64, -EINVAL},
             {"exit signal beyond a byte", {.exit_signal = 0x111}, 64, -EINVAL},
             {"thread with exit signal",
              {.flags = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD, .exit_signal = SIGCHLD}, 64, -EINVAL},
             {"shared and cleared handlers", {.flags = CLONE_VM | CLONE_SIGHAND | CLONE_CLEAR_SIGHAND}, 64, -EINVAL},
             {"stack without size", {.stack = stack}, 64, -EINVAL},
             {"size without stack", {.stack_size = 4096}, 64, -EINVAL},
             {"stack in range", {.stack = stack, .stack_size = 4096}, 64, 0},
             {"stack past the user range", {.stack = (1ULL << 48) - 4096, .stack_size = 8192}, 64, -EINVAL},
             {"tagged stack", {.stack = (0x5AULL << 56) | stack, .stack_size = 4096}, 64, 0},
             {"set_tid without size", {.set_tid = 0x1000}, 80, -EINVAL},
             {"set_tid size without array", {.set_tid_size = 1}, 80, -EINVAL},
             {"33 set_tid entries", {.set_tid = 0x1000, .set_tid_size = 33}, 80, -EINVAL},
             {"cgroup in a short record", {.flags = CLONE_INTO_CGROUP}, 80, -EINVAL},
             {"cgroup descriptor too large", {.flags = CLONE_INTO_CGROUP, .cgroup = 0x80000000}, 88, -EINVAL},
             {"cgroup", {.flags = CLONE_INTO_CGROUP, .cgroup = 3}, 88, 0},
         })
        EXPECT_EQ(clone3_args_valid(c.args, c.size), c.err) << c.what;
}

} // namespace
