// The overcommit policies against the committed-pages counter, and the
// settings that clear each other.

#include <gtest/gtest.h>

#include <string>

#include "kernel_env.h"

#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/mman.h>
#include <kovra/sched.h>
#include <kovra/smp.h>

// No address space is walked here: requests come without an mm. One task,
// one CPU.
vm_area_struct *find_vma(mm_struct *, unsigned long) { return nullptr; }
namespace {
task_struct overcommit_task;
} // namespace
task_struct *get_current() { return &overcommit_task; }
void on_each_cpu(smp_call_func_t func, void *info, bool) { func(info); }

namespace {

class Overcommit : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool ready = percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL) == 0;
        ASSERT_TRUE(ready);
        saved_ram = totalram_pages();
        atomic_long_set(&_totalram_pages, 1000);
        percpu_counter_set(&vm_committed_as, 0);
        kovra_take_log();
    }
    void TearDown() override
    {
        atomic_long_set(&_totalram_pages, static_cast<long>(saved_ram));
        sysctl_overcommit_memory = OVERCOMMIT_GUESS;
        sysctl_overcommit_ratio = 50;
        sysctl_overcommit_kbytes = 0;
        percpu_counter_set(&vm_committed_as, 0);
    }
    unsigned long saved_ram = 0;
};

TEST_F(Overcommit, PoliciesDecideAndFailuresLeaveNoCharge)
{
    struct Case {
        int policy;
        long committed; // already committed pages
        long pages;
        bool admin;
        int ratio;
        unsigned long kbytes;
        int expect;
    };
    // 1000 pages of RAM; the admin reserve is 8 MiB = 2048 pages, which
    // swamps the strict limit unless the caller has administrator rights.
    for (const Case &c : std::initializer_list<Case>{
             {OVERCOMMIT_GUESS, 0, 1000, false, 50, 0, 0},
             {OVERCOMMIT_GUESS, 0, 1001, false, 50, 0, -ENOMEM},
             {OVERCOMMIT_GUESS, 5000, 10, false, 50, 0, 0},
             {OVERCOMMIT_ALWAYS, 0, 1L << 40, false, 50, 0, 0},
             {OVERCOMMIT_NEVER, 0, 499, true, 50, 0, 0},
             {OVERCOMMIT_NEVER, 0, 500, true, 50, 0, -ENOMEM},
             {OVERCOMMIT_NEVER, 0, 10, false, 50, 0, -ENOMEM},
             {OVERCOMMIT_NEVER, 400, 99, true, 50, 0, 0},
             {OVERCOMMIT_NEVER, 400, 100, true, 50, 0, -ENOMEM},
             // A size in KiB replaces the ratio: 8000 KiB = 2000 pages.
             {OVERCOMMIT_NEVER, 0, 1999, true, 0, 8000, 0},
             {OVERCOMMIT_NEVER, 0, 2000, true, 0, 8000, -ENOMEM},
         }) {
        percpu_counter_set(&vm_committed_as, c.committed);
        sysctl_overcommit_memory = c.policy;
        sysctl_overcommit_ratio = c.ratio;
        sysctl_overcommit_kbytes = c.kbytes;
        const std::string where = "policy " + std::to_string(c.policy) + " pages " + std::to_string(c.pages);
        EXPECT_EQ(__vm_enough_memory(nullptr, c.pages, c.admin), c.expect) << where;
        EXPECT_EQ(percpu_counter_sum(&vm_committed_as), c.committed + (c.expect ? 0 : c.pages)) << where;
        const std::string log = kovra_take_log();
        EXPECT_EQ(log.find("__vm_enough_memory: pid: ") != std::string::npos, c.expect != 0) << log;
    }
}

TEST_F(Overcommit, RatioAndKbytesClearEachOther)
{
    EXPECT_EQ(overcommit_kbytes_write(4096), 0);
    EXPECT_EQ(sysctl_overcommit_ratio, 0);
    EXPECT_EQ(vm_commit_limit(), 1024u);
    EXPECT_EQ(overcommit_ratio_write(30), 0);
    EXPECT_EQ(sysctl_overcommit_kbytes, 0u);
    EXPECT_EQ(vm_commit_limit(), 300u);

    for (int bad : {-1, 3})
        EXPECT_EQ(overcommit_policy_write(bad), -EINVAL);
    EXPECT_EQ(sysctl_overcommit_memory, OVERCOMMIT_GUESS);
    EXPECT_EQ(overcommit_policy_write(OVERCOMMIT_NEVER), 0);
    EXPECT_EQ(sysctl_overcommit_memory, OVERCOMMIT_NEVER);
    EXPECT_EQ(vm_committed_as_batch, 32);
}

} // namespace
