// SRCU readers on the host's emulated CPUs: the sums an updater reads must
// balance whichever CPUs a reader locked and unlocked on.

#include <gtest/gtest.h>

#include <kovra/percpu.h>
#include <kovra/srcu.h>

#include "percpu_host.h"

namespace {

class SrcuRead : public ::testing::Test {
protected:
    void SetUp() override { ssp.sda = alloc_percpu(srcu_data); ASSERT_NE(ssp.sda, nullptr); }
    void TearDown() override
    {
        kovra_set_current_cpu(0);
        free_percpu(ssp.sda);
    }
    bool gone(int idx) { return srcu_readers_lock_idx(&ssp, idx) == srcu_readers_unlock_idx(&ssp, idx); }
    srcu_struct ssp = {};
};

TEST_F(SrcuRead, ReaderMigratingBetweenCpusBalances)
{
    kovra_set_current_cpu(1);
    const int idx = srcu_read_lock(&ssp);
    EXPECT_EQ(idx, 0);
    EXPECT_FALSE(gone(0));
    EXPECT_TRUE(gone(1));
    EXPECT_TRUE(srcu_readers_active(&ssp));
    // A flip sends new readers to the other index; the old one stays busy.
    ssp.srcu_idx++;
    kovra_set_current_cpu(2);
    const int idx2 = srcu_read_lock(&ssp);
    EXPECT_EQ(idx2, 1);
    srcu_read_unlock(&ssp, idx); // slept and woke on another CPU
    EXPECT_TRUE(gone(0));
    EXPECT_FALSE(gone(1));
    kovra_set_current_cpu(0);
    srcu_read_unlock(&ssp, idx2);
    EXPECT_TRUE(gone(1));
    EXPECT_FALSE(srcu_readers_active(&ssp));
}

} // namespace
