// Dynamic queue limits, the CPU affinity reverse map and dynamic interrupt
// moderation.

#include <gtest/gtest.h>

#include <map>

#include <kovra/cpu_rmap.h>
#include <kovra/dim.h>
#include <kovra/dynamic_queue_limits.h>
#include <kovra/errno.h>
#include <kovra/interrupt.h>
#include <kovra/jiffies.h>
#include <kovra/topology.h>

#include "kernel_env.h"

__attribute__((weak)) volatile unsigned long jiffies;

namespace {
ktime_t fake_now;
int work_scheduled;
std::map<unsigned int, irq_affinity_notify *> notifiers;
int notifier_error;
} // namespace

ktime_t ktime_get()
{
    return fake_now;
}

bool schedule_work(work_struct *)
{
    work_scheduled++;
    return true;
}

// The interrupt core's side of affinity notification.
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notify *notify)
{
    if (notify && notifier_error)
        return notifier_error;
    irq_affinity_notify *old = notifiers[irq];
    notifiers[irq] = notify;
    if (notify) {
        notify->irq = irq;
        kref_init(&notify->kref);
    }
    if (old)
        kref_put(&old->kref, old->release);
    return 0;
}

namespace {

// ---- dynamic queue limits ------------------------------------------------------

TEST(Dql, StarvationRaisesTheLimit)
{
    dql d;
    dql_init(&d, HZ);
    d.limit = 1000;
    d.queue_cap = 1000;
    // Over the limit, then everything completes: starved.
    dql_queued(&d, 1500);
    dql_completed(&d, 1500);
    // over_limit 500, nothing in flight: + bytes since previous completion (1500) + previous over-limit (0).
    EXPECT_EQ(d.limit, 2500u);
    EXPECT_EQ(d.queue_cap, 2500u + 1500u);
    EXPECT_EQ(dql_avail(&d), 2500);
}

TEST(Dql, SlackLowersTheLimitAfterTheHoldTime)
{
    dql d;
    dql_init(&d, 10);
    d.limit_min = 3000;
    d.limit = 10000;
    jiffies = 100;
    dql_reset(&d);
    d.limit = 10000;
    // Keep the queue busy with little in flight.
    dql_queued(&d, 3000);
    dql_completed(&d, 1000);
    for (int i = 0; i < 5; i++) {
        dql_queued(&d, 1000);
        dql_completed(&d, 1000);
    }
    EXPECT_EQ(d.limit, 10000u);  // still inside the hold time
    jiffies = 200;
    dql_queued(&d, 1000);
    dql_completed(&d, 1000);
    // slack = limit - 2 * count = 8000: lowered, but never below limit_min.
    EXPECT_EQ(d.limit, 3000u);
}

TEST(DqlDeathTest, CompletingMoreThanQueuedIsABug)
{
    dql d;
    dql_init(&d, HZ);
    dql_queued(&d, 100);
    EXPECT_DEATH(dql_completed(&d, 101), "");
}

// ---- CPU affinity reverse map ------------------------------------------------------

struct Topology {
    Topology()
    {
        nr_cpu_ids = 8;
        nr_node_ids = 2;
        for (auto *m : {&__cpu_possible_mask, &__cpu_online_mask})
            for (unsigned c = 0; c < NR_CPUMASK_BITS; c++)
                c < 8 ? cpumask_set_cpu(c, m) : cpumask_clear_cpu(c, m);
        for (unsigned c = 0; c < 8; c++) {
            cpumask_clear(&cpu_sibling_map[c]);
            cpumask_set_cpu(c & ~1u, &cpu_sibling_map[c]);
            cpumask_set_cpu(c | 1u, &cpu_sibling_map[c]);
            cpumask_clear(&cpu_core_map[c]);
            for (unsigned n = c & ~3u; n < (c & ~3u) + 4; n++)
                cpumask_set_cpu(n, &cpu_core_map[c]);
        }
        for (int n = 0; n < 2; n++) {
            cpumask_clear(&node_to_cpumask_map[n]);
            for (unsigned c = 4 * unsigned(n); c < 4 * unsigned(n) + 4; c++)
                cpumask_set_cpu(c, &node_to_cpumask_map[n]);
        }
    }
};

TEST(CpuRmap, InitialSpreadAndUpdate)
{
    Topology topo;
    cpu_rmap *rmap = alloc_cpu_rmap(4, GFP_KERNEL);
    ASSERT_NE(rmap, nullptr);
    for (unsigned c = 0; c < 8; c++) {
        EXPECT_EQ(rmap->near[c].index, c % 4);
        EXPECT_EQ(rmap->near[c].dist, RMAP_DIST_UNKNOWN);
    }
    int objs[4];
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(cpu_rmap_add(rmap, &objs[i]), i);

    cpumask aff;
    cpumask_clear(&aff);
    cpumask_set_cpu(2, &aff);
    EXPECT_EQ(cpu_rmap_update(rmap, 1, &aff), 0);
    EXPECT_EQ(rmap->near[2].index, 1);
    EXPECT_EQ(rmap->near[2].dist, 0);
    EXPECT_EQ(rmap->near[3].index, 1);  // thread sibling
    EXPECT_EQ(rmap->near[3].dist, 1);
    EXPECT_EQ(rmap->near[1].index, 1);  // same package
    EXPECT_EQ(rmap->near[1].dist, 2);
    EXPECT_EQ(rmap->near[5].index, 1);  // pointed at object 1, nothing near it
    EXPECT_EQ(rmap->near[5].dist, RMAP_DIST_UNKNOWN);
    EXPECT_EQ(cpu_rmap_lookup_obj(rmap, 3), &objs[1]);

    EXPECT_EQ(cpu_rmap_put(rmap), 1);
}

TEST(CpuRmap, TooLargeAndFull)
{
    Topology topo;
    EXPECT_EQ(alloc_cpu_rmap(0x10000, GFP_KERNEL), nullptr);
    cpu_rmap *rmap = alloc_cpu_rmap(1, GFP_KERNEL);
    int obj;
    cpu_rmap_add(rmap, &obj);
    EXPECT_DEATH(cpu_rmap_add(rmap, &obj), "");
    cpu_rmap_put(rmap);
}

TEST(CpuRmap, InterruptGlue)
{
    Topology topo;
    notifiers.clear();
    cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
    ASSERT_EQ(irq_cpu_rmap_add(rmap, 40), 0);
    ASSERT_EQ(irq_cpu_rmap_add(rmap, 41), 0);
    EXPECT_EQ(kref_read(&rmap->refcount), 3u);

    cpumask aff;
    cpumask_clear(&aff);
    cpumask_set_cpu(6, &aff);
    notifiers[41]->notify(notifiers[41], &aff);
    EXPECT_EQ(rmap->near[6].index, 1);
    EXPECT_EQ(rmap->near[6].dist, 0);

    // A failed registration leaves no reference and no object behind.
    notifier_error = -EBUSY;
    cpu_rmap *other = alloc_cpu_rmap(1, GFP_KERNEL);
    EXPECT_EQ(irq_cpu_rmap_add(other, 42), -EBUSY);
    EXPECT_EQ(other->obj[0], nullptr);
    EXPECT_EQ(kref_read(&other->refcount), 1u);
    notifier_error = 0;
    cpu_rmap_put(other);

    free_irq_cpu_rmap(rmap);  // releases both glues, then the map
    EXPECT_EQ(notifiers[40], nullptr);
    free_irq_cpu_rmap(nullptr);
}

// ---- dynamic interrupt moderation ------------------------------------------------

struct DimDriver {
    dim d = {};
    dim_snapshot s = {};

    // One measurement: 64 events over 1 ms carrying the given bytes and packets.
    void measure(u32 bytes, u32 packets, u16 events = DIM_NEVENTS)
    {
        if (d.state == DIM_START_MEASURE) {
            s.time = fake_now;
            net_dim(&d, s);
        }
        fake_now += 1000000;
        s.time = fake_now;
        s.event_ctr = u16(s.event_ctr + events);
        s.byte_ctr += bytes;
        s.pkt_ctr += packets;
        net_dim(&d, s);
    }
};

TEST(Dim, SixtyFourEventsDecide)
{
    DimDriver drv;
    drv.d.tune_state = DIM_GOING_RIGHT;
    drv.d.profile_ix = 1;
    work_scheduled = 0;
    drv.measure(1000, 10, 63);
    EXPECT_EQ(drv.d.state, DIM_MEASURE_IN_PROGRESS);
    EXPECT_EQ(drv.d.profile_ix, 1);
    // One more event reaches 64 since the start sample.
    drv.s.event_ctr++;
    net_dim(&drv.d, drv.s);
    EXPECT_EQ(drv.d.profile_ix, 2);
    EXPECT_EQ(drv.d.state, DIM_APPLY_NEW_PROFILE);
    EXPECT_EQ(work_scheduled, 1);
    // Applying: further samples change nothing until the driver is done.
    drv.measure(100000, 100);
    EXPECT_EQ(drv.d.profile_ix, 2);
}

TEST(Dim, RatesAndSignificance)
{
    dim_snapshot a = {}, b = {};
    b.time = 2000000;  // 2 ms
    b.byte_ctr = 2001;
    b.pkt_ctr = 7;
    b.comp_ctr = 10;
    dim_rates r;
    ASSERT_TRUE(dim_calc_stats(&a, &b, &r));
    EXPECT_EQ(r.bpms, 1001u);  // rounded up
    EXPECT_EQ(r.ppms, 4u);
    EXPECT_EQ(r.epms, 32u);
    EXPECT_EQ(r.cpms, 5u);
    EXPECT_EQ(r.cpe_ratio, 15u);
    b.time = 999;
    EXPECT_FALSE(dim_calc_stats(&a, &b, &r));
    // Large byte counts do not wrap the rate.
    b.time = 1000000;
    b.byte_ctr = 100000000;
    ASSERT_TRUE(dim_calc_stats(&a, &b, &r));
    EXPECT_EQ(r.bpms, 100000000u);
}

TEST(Dim, FivePercentIsSameTwentyIsBetter)
{
    for (auto [bytes, expect_ix] : {std::pair{1050u, 1}, std::pair{1200u, 2}}) {
        DimDriver drv;
        drv.d.tune_state = DIM_GOING_RIGHT;
        drv.d.profile_ix = 1;
        drv.d.prev_stats = {10, 1000, 64, 0, 0};
        drv.measure(bytes, 10);
        // Same turns left; on the way left one step: index 0. Better steps right.
        EXPECT_EQ(drv.d.profile_ix, bytes == 1050 ? 0 : 2) << bytes;
        (void)expect_ix;
    }
}

TEST(Dim, LeavesParkingOnTopToTheRight)
{
    DimDriver drv;
    drv.d.tune_state = DIM_PARKING_ON_TOP;
    drv.d.profile_ix = 0;
    drv.d.prev_stats = {10, 1000, 64, 0, 0};
    drv.measure(5000, 10);
    EXPECT_EQ(drv.d.tune_state, DIM_GOING_RIGHT);
    EXPECT_EQ(drv.d.profile_ix, 1);
}

TEST(Dim, TiredAfterTenSteps)
{
    DimDriver drv;
    drv.d.tune_state = DIM_GOING_RIGHT;
    drv.d.profile_ix = 0;
    drv.d.tired = 10;
    drv.d.prev_stats = {10, 1000, 64, 0, 0};
    drv.measure(100000, 10);
    EXPECT_EQ(drv.d.tune_state, DIM_PARKING_TIRED);
    for (int i = 0; i < 9; i++) {
        drv.d.state = DIM_START_MEASURE;
        drv.measure(100000, 10);
        EXPECT_EQ(drv.d.tune_state, DIM_PARKING_TIRED) << i;
    }
    drv.d.state = DIM_START_MEASURE;
    drv.measure(100000, 10);
    EXPECT_EQ(drv.d.tune_state, DIM_GOING_RIGHT);
    EXPECT_EQ(drv.d.profile_ix, 1);
}

TEST(Dim, Profiles)
{
    dim_profile p = net_dim_get_rx_moderation(1, 2);
    EXPECT_EQ(p.usec, 16);
    EXPECT_EQ(p.pkts, 64);
    EXPECT_EQ(p.cq_period_mode, 1);
    p = net_dim_get_def_tx_moderation(0);
    EXPECT_EQ(p.usec, 8);
    EXPECT_EQ(p.pkts, 128);
    p = net_dim_get_tx_moderation(1, 0);
    EXPECT_EQ(p.usec, 5);
    EXPECT_EQ(p.comps, 0);
}

TEST(Dim, StateOperations)
{
    dim d = {};
    d.tune_state = DIM_GOING_RIGHT;
    d.steps_left = 2;
    d.steps_right = 1;
    EXPECT_TRUE(dim_on_top(&d));
    dim_turn(&d);
    EXPECT_EQ(d.tune_state, DIM_GOING_LEFT);
    EXPECT_EQ(d.steps_left, 0);
    EXPECT_FALSE(dim_on_top(&d));
    d.tired = 4;
    dim_park_tired(&d);
    EXPECT_EQ(d.tired, 4);
    dim_park_on_top(&d);
    EXPECT_EQ(d.tired, 0);
    EXPECT_TRUE(dim_on_top(&d));
}

TEST(Dim, RdmaStepsOnMoreCompletions)
{
    dim d = {};
    d.tune_state = DIM_GOING_RIGHT;
    fake_now = 0;
    rdma_dim(&d, 1);  // starts measuring
    d.prev_stats = {0, 0, 64, 10, 15};
    for (int i = 0; i < 63; i++) {
        fake_now += 15625;  // 64 events per ms
        rdma_dim(&d, 1);
    }
    EXPECT_EQ(d.profile_ix, 0);
    fake_now += 15625;
    rdma_dim(&d, 1);
    // 64 completions per ms against 10 before: better, one step right.
    EXPECT_EQ(d.profile_ix, 1);
    EXPECT_EQ(d.state, DIM_APPLY_NEW_PROFILE);
}

} // namespace
