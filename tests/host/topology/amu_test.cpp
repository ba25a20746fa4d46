// Frequency invariance from the activity monitors, on counters the test
// advances by hand, and the CPPC counter reads.

#include "topology_env.h"
#include "percpu_host.h"

#include <gtest/gtest.h>

#include <kovra/errno.h>

#include "../../../arch/arm64/kernel/topology_amu.h"

namespace {

u64 fake_core[8], fake_const[8];
unsigned int fake_max_khz = 1600000; // 1.6 GHz
u32 fake_ref = 100000000;            // 100 MHz

u64 read_core() { return fake_core[raw_smp_processor_id()]; }
u64 read_const() { return fake_const[raw_smp_processor_id()]; }
unsigned int max_khz(unsigned int) { return fake_max_khz; }
u32 ref_rate() { return fake_ref; }

constexpr amu_counter_ops fake_ops = {read_core, read_const, max_khz, ref_rate};

class Amu : public ::testing::Test {
protected:
    void SetUp() override
    {
        topo_env_boot("no_map", 4);
        init_cpu_topology();
        amu_ops = &fake_ops;
        fake_max_khz = 1600000;
        fake_ref = 100000000;
        cpumask_clear(&amu_cpus);
        init_amu_fie();
        for (unsigned int cpu = 0; cpu < 4; cpu++) {
            fake_core[cpu] = 1000;
            fake_const[cpu] = 1000;
            core_cycles_prev[cpu] = const_cycles_prev[cpu] = max_freq_ratio[cpu] = 0;
        }
        topology_clear_scale_freq_source(SCALE_FREQ_SOURCE_ARCH, cpu_possible_mask);
    }

    // Each CPU in the list reports activity monitors and takes its first
    // counter readings on itself.
    void detect(std::initializer_list<unsigned int> cpus)
    {
        topo_env_pfr0 = 1ULL << 44;
        for (unsigned int cpu : cpus)
            smp_call_function_single(static_cast<int>(cpu), [](void *) { amu_detect_this_cpu(); }, nullptr, 1);
        topo_env_pfr0 = 0;
    }

    static cpumask mask_of(std::initializer_list<unsigned int> cpus)
    {
        cpumask m = {};
        for (unsigned int cpu : cpus)
            cpumask_set_cpu(cpu, &m);
        return m;
    }

    // Advances a CPU's counters and runs its tick there.
    static void tick(unsigned int cpu, u64 core_delta, u64 const_delta)
    {
        fake_core[cpu] += core_delta;
        fake_const[cpu] += const_delta;
        kovra_set_current_cpu(cpu);
        topology_scale_freq_tick();
        kovra_set_current_cpu(0);
    }
};

TEST_F(Amu, PolicySetUp)
{
    detect({0, 1, 2});
    const cpumask policy = mask_of({0, 1});
    init_amu_fie_callback(CPUFREQ_CREATE_POLICY, &policy);
    EXPECT_TRUE(cpumask_equal(&fie_counter_cpus, &policy));
    // 100 MHz / 1.6 GHz with 20 fractional bits.
    EXPECT_EQ(max_freq_ratio[0], 1ULL << 16);
    EXPECT_TRUE(cpu_has_amu_feat(2));
    EXPECT_EQ(get_cpu_with_amu_feat(), 0u);

    // One CPU without monitors keeps the whole policy out.
    const cpumask mixed = mask_of({2, 3});
    init_amu_fie_callback(CPUFREQ_CREATE_POLICY, &mixed);
    EXPECT_FALSE(cpumask_test_cpu(2, &fie_counter_cpus));
    EXPECT_FALSE(cpumask_test_cpu(3, &fie_counter_cpus));
    // Other events are not set-ups.
    const cpumask two = mask_of({2});
    init_amu_fie_callback(1, &two);
    EXPECT_FALSE(cpumask_test_cpu(2, &fie_counter_cpus));
}

TEST_F(Amu, PolicyRefused)
{
    struct Case {
        const char *what;
        unsigned int max_khz;
        u32 ref;
        bool erratum;
    } cases[] = {
        {"maximum above 2^20 times the timer", 1100000, 1, false},
        {"no maximum known", 0, 100000000, false},
        {"no timer rate", 1600000, 0, false},
        {"constant counter unusable", 1600000, 100000000, true},
    };
    for (const Case &c : cases) {
        SetUp();
        topo_env_erratum_2457168[0] = c.erratum;
        fake_max_khz = c.max_khz;
        fake_ref = c.ref;
        detect({0});
        const cpumask policy = mask_of({0});
        init_amu_fie_callback(CPUFREQ_CREATE_POLICY, &policy);
        EXPECT_TRUE(cpumask_empty(&fie_counter_cpus)) << c.what;
        EXPECT_EQ(max_freq_ratio[0], 0u) << c.what;
    }
}

TEST_F(Amu, TickScale)
{
    detect({0, 1});
    const cpumask policy = mask_of({0, 1});
    init_amu_fie_callback(CPUFREQ_CREATE_POLICY, &policy);
    ASSERT_TRUE(topology_scale_freq_invariant() || !cpumask_subset(cpu_online_mask, &policy));

    struct Case {
        const char *what;
        u64 core, constant;
        unsigned long scale;
    } cases[] = {
        // 1000 constant cycles at 100 MHz span 10 us; 8000 core cycles in
        // them is 800 MHz, half the maximum.
        {"half speed", 8000, 1000, 512},
        {"full speed", 16000, 1000, 1024},
        {"above the maximum is clamped", 24000, 1000, 1024},
        {"a quarter", 4000, 1000, 256},
        {"constant counter stopped: unchanged", 9000, 0, 256},
        {"core counter stopped: unchanged", 0, 1000, 256},
    };
    for (const Case &c : cases) {
        tick(1, c.core, c.constant);
        EXPECT_EQ(topology_get_freq_scale(1), c.scale) << c.what;
    }
    // A CPU outside the counter set is not touched by its tick.
    tick(2, 10000, 1000);
    EXPECT_EQ(topology_get_freq_scale(2), SCHED_CAPACITY_SCALE);
}

TEST_F(Amu, FrequencyDriverYieldsToCounters)
{
    detect({0, 1});
    const cpumask policy = mask_of({0, 1});
    init_amu_fie_callback(CPUFREQ_CREATE_POLICY, &policy);
    topology_set_freq_scale(&policy, 500, 1000);
    EXPECT_EQ(topology_get_freq_scale(0), SCHED_CAPACITY_SCALE);
    const cpumask others = mask_of({2, 3});
    topology_set_freq_scale(&others, 500, 1000);
    EXPECT_EQ(topology_get_freq_scale(3), 512u);
}

TEST_F(Amu, CppcReads)
{
    topo_env_erratum_2457168[1] = true;
    detect({0, 1});
    EXPECT_TRUE(cpc_ffh_supported());
    fake_core[1] = 0x123456789abcULL;
    fake_const[1] = 777;
    struct Case {
        u64 address;
        u8 width, offset;
        int cpu, ret;
        u64 value;
    } cases[] = {
        {0, 64, 0, 1, 0, 0x123456789abcULL},
        {0, 16, 8, 1, 0, 0x789a},
        // The erratum makes the constant counter read as zero.
        {1, 64, 0, 1, 0, 0},
        {2, 64, 0, 1, -EOPNOTSUPP, 0},
        {0, 64, 0, 3, -EOPNOTSUPP, 0},
    };
    for (const Case &c : cases) {
        const cpc_reg reg = {0x82, 12, 0x7f, c.width, c.offset, 0, c.address};
        u64 value = 0;
        EXPECT_EQ(cpc_read_ffh(c.cpu, &reg, &value), c.ret) << c.address << "/" << c.cpu;
        if (!c.ret)
            EXPECT_EQ(value, c.value) << c.address << "/" << c.cpu;
        EXPECT_EQ(cpc_write_ffh(c.cpu, &reg, 1), -EOPNOTSUPP);
    }
}

} // namespace
