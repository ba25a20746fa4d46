// Per-CPU reference counts and counters, with host threads playing CPUs.

#include "kernel_env.h"
#include "percpu_host.h"

#include <kovra/percpu-refcount.h>
#include <kovra/percpu_counter.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> released;

void count_release(percpu_ref *)
{
    released++;
}

bool is_atomic(const percpu_ref &ref)
{
    return ref.percpu_count_ptr & __PERCPU_REF_ATOMIC;
}

class PercpuRef : public ::testing::Test {
protected:
    void SetUp() override
    {
        released = 0;
        kovra_take_log();
    }
};

} // namespace

TEST_F(PercpuRef, InitialisedDeadHasNoReference)
{
    percpu_ref ref;
    ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
    EXPECT_TRUE(percpu_ref_is_dying(&ref));
    EXPECT_TRUE(percpu_ref_is_zero(&ref));
    EXPECT_FALSE(percpu_ref_tryget(&ref));
    EXPECT_FALSE(percpu_ref_tryget_live(&ref));
    percpu_ref_exit(&ref);
    EXPECT_TRUE(percpu_ref_is_zero(&ref));
    EXPECT_EQ(released, 0);
}

TEST_F(PercpuRef, InitFailureLeavesNothing)
{
    percpu_ref ref;
    kovra_fail_allocation_after(0);
    EXPECT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), -ENOMEM);
    kovra_allocations_succeed();
    EXPECT_EQ(ref.percpu_count_ptr, 0u);
}

TEST_F(PercpuRef, KillWithConcurrentUsersReleasesExactlyOnce)
{
    for (int round = 0; round < 20; round++) {
        released = 0;
        percpu_ref ref;
        ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
        std::atomic<bool> go{false};
        std::atomic<int> holding{0};
        std::vector<std::thread> users;
        for (unsigned int cpu = 1; cpu < 8; cpu++) {
            users.emplace_back([&, cpu] {
                kovra_set_current_cpu(cpu);
                percpu_ref_get(&ref); // held across the kill
                holding++;
                while (!go)
                    std::this_thread::yield();
                for (int i = 0; i < 2000; i++) {
                    percpu_ref_get(&ref);
                    // Another CPU may drop what this one took.
                    kovra_set_current_cpu((cpu + static_cast<unsigned int>(i)) % 8);
                    percpu_ref_put(&ref);
                }
                percpu_ref_put(&ref);
            });
        }
        // Only holders may take more references once the kill can happen.
        while (holding < 7)
            std::this_thread::yield();
        go = true;
        percpu_ref_kill(&ref);
        EXPECT_TRUE(percpu_ref_is_dying(&ref));
        for (auto &t : users)
            t.join();
        EXPECT_EQ(released, 1) << "round " << round;
        EXPECT_TRUE(percpu_ref_is_zero(&ref));
        percpu_ref_exit(&ref);
    }
    EXPECT_EQ(kovra_take_log().find("percpu_ref underflow"), std::string::npos);
}

TEST_F(PercpuRef, ManyGetsAndPutsAfterKill)
{
    percpu_ref ref;
    ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    percpu_ref_get(&ref);
    percpu_ref_kill(&ref);
    for (int i = 0; i < 1000; i++) {
        kovra_set_current_cpu(static_cast<unsigned int>(i % 8));
        percpu_ref_get(&ref);
    }
    for (int i = 0; i < 1000; i++) {
        kovra_set_current_cpu(static_cast<unsigned int>((i * 3) % 8));
        percpu_ref_put(&ref);
    }
    kovra_set_current_cpu(0);
    EXPECT_EQ(released, 0);
    EXPECT_FALSE(percpu_ref_tryget_live(&ref));
    EXPECT_TRUE(percpu_ref_tryget(&ref));
    percpu_ref_put(&ref);
    percpu_ref_put(&ref);
    EXPECT_EQ(released, 1);
    percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, BackToPercpuNeedsPermission)
{
    percpu_ref ref;
    ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    percpu_ref_kill(&ref);
    percpu_ref_switch_to_percpu(&ref);
    EXPECT_TRUE(is_atomic(ref));
    EXPECT_EQ(released, 1);
    percpu_ref_exit(&ref);

    // Without permission the counters are gone once the switch completes:
    // asking to go back must neither crash nor leave atomic mode.
    ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    percpu_ref_switch_to_atomic_sync(&ref);
    EXPECT_TRUE(is_atomic(ref));
    EXPECT_EQ(ref.percpu_count_ptr, static_cast<unsigned long>(__PERCPU_REF_ATOMIC_DEAD));
    percpu_ref_switch_to_percpu(&ref);
    EXPECT_TRUE(is_atomic(ref));
    percpu_ref_get(&ref);
    percpu_ref_put(&ref);
    percpu_ref_put(&ref);
    EXPECT_EQ(released, 2);
    percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, ReinitCyclesThroughPercpuMode)
{
    percpu_ref ref;
    ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
    for (int cycle = 1; cycle <= 3; cycle++) {
        EXPECT_FALSE(is_atomic(ref));
        kovra_set_current_cpu(2);
        percpu_ref_get(&ref);
        kovra_set_current_cpu(5);
        percpu_ref_kill(&ref);
        EXPECT_FALSE(percpu_ref_is_zero(&ref));
        percpu_ref_put(&ref);
        EXPECT_EQ(released, cycle);
        EXPECT_TRUE(percpu_ref_is_zero(&ref));
        percpu_ref_reinit(&ref);
    }
    kovra_set_current_cpu(0);
    percpu_ref_kill(&ref);
    percpu_ref_kill(&ref);
    EXPECT_NE(kovra_take_log().find("percpu_ref_kill_and_confirm called more than once"), std::string::npos);
    percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, ConfirmRunsAfterSwitch)
{
    static std::atomic<int> confirmed;
    confirmed = 0;
    percpu_ref ref;
    ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
    percpu_ref_switch_to_atomic(&ref, [](percpu_ref *r) {
        EXPECT_TRUE(r->percpu_count_ptr & __PERCPU_REF_ATOMIC);
        confirmed++;
    });
    rcu_barrier();
    EXPECT_EQ(confirmed, 1);
    EXPECT_EQ(ref.data->confirm_switch, nullptr);
    // Already atomic: the confirmation comes at once.
    percpu_ref_switch_to_atomic(&ref, [](percpu_ref *) { confirmed++; });
    EXPECT_EQ(confirmed, 2);
    percpu_ref_switch_to_percpu(&ref);
    EXPECT_FALSE(is_atomic(ref));
    percpu_ref_kill(&ref);
    EXPECT_EQ(released, 1);
    percpu_ref_exit(&ref);
}

TEST(PercpuCounter, BatchFollowsOnlineCpus)
{
    for (auto [online, batch] : {std::pair{4u, 32}, {20u, 40}, {8u, 32}}) {
        kovra_set_online_cpus(online);
        percpu_counter_cpu_online(0);
        EXPECT_EQ(counter_batch_size, batch) << online;
    }
}

TEST(PercpuCounter, FoldsAtBatch)
{
    percpu_counter c;
    ASSERT_EQ(percpu_counter_init(&c, 0, GFP_KERNEL), 0);
    kovra_set_current_cpu(3);
    percpu_counter_add_batch(&c, 31, 32);
    EXPECT_EQ(percpu_counter_read(&c), 0);
    percpu_counter_add_batch(&c, 1, 32);
    EXPECT_EQ(percpu_counter_read(&c), 32);
    EXPECT_EQ(*per_cpu_ptr(c.counters, 3), 0);
    percpu_counter_add_batch(&c, -40, 32);
    EXPECT_EQ(percpu_counter_read(&c), -8);
    percpu_counter_add_batch(&c, 5, 32);
    EXPECT_EQ(percpu_counter_sum(&c), -3);
    percpu_counter_sync(&c);
    EXPECT_EQ(percpu_counter_read(&c), -3);

    kovra_set_current_cpu(5);
    percpu_counter_add_batch(&c, 7, 32);
    percpu_counter_cpu_dead(5);
    EXPECT_EQ(percpu_counter_read(&c), 4);
    EXPECT_EQ(*per_cpu_ptr(c.counters, 5), 0);

    percpu_counter_set(&c, 100);
    EXPECT_EQ(percpu_counter_sum(&c), 100);
    kovra_set_current_cpu(0);
    percpu_counter_destroy(&c);
}

TEST(PercpuCounter, CompareUsesSharedCountWhenFarApart)
{
    kovra_set_online_cpus(8);
    percpu_counter c;
    ASSERT_EQ(percpu_counter_init(&c, 1000, GFP_KERNEL), 0);
    // A delta no real update could leave: the exact sum would say "less".
    *per_cpu_ptr(c.counters, 2) = -5000;
    EXPECT_EQ(__percpu_counter_compare(&c, 0, 32), 1);
    EXPECT_EQ(__percpu_counter_compare(&c, 2000, 32), -1);
    *per_cpu_ptr(c.counters, 2) = 10;
    EXPECT_EQ(__percpu_counter_compare(&c, 1010, 32), 0);
    EXPECT_EQ(__percpu_counter_compare(&c, 1009, 32), 1);
    EXPECT_EQ(__percpu_counter_compare(&c, 1011, 32), -1);
    percpu_counter_destroy(&c);
}

TEST(PercpuCounter, ConcurrentAddsSumExactly)
{
    percpu_counter c;
    ASSERT_EQ(percpu_counter_init(&c, 0, GFP_KERNEL), 0);
    std::vector<std::thread> threads;
    for (unsigned int cpu = 0; cpu < 8; cpu++) {
        threads.emplace_back([&, cpu] {
            kovra_set_current_cpu(cpu);
            for (int i = 0; i < 20000; i++)
                percpu_counter_add(&c, (i % 3) - static_cast<int>(cpu % 2));
        });
    }
    for (auto &t : threads)
        t.join();
    s64 expect = 0;
    for (unsigned int cpu = 0; cpu < 8; cpu++)
        for (int i = 0; i < 20000; i++)
            expect += (i % 3) - static_cast<int>(cpu % 2);
    EXPECT_EQ(percpu_counter_sum(&c), expect);
    EXPECT_LE(std::abs(percpu_counter_read(&c) - expect), 8 * counter_batch_size);
    percpu_counter_destroy(&c);
}
