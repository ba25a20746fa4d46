// Dynamic interrupt moderation: drivers feed counters on every interrupt or
// poll; every 64 events the library compares rates with the previous
// measurement and moves along a table of moderation profiles, queueing the
// driver's work item when the profile changes.
#pragma once

#include <kovra/ktime.h>
#include <kovra/types.h>
#include <kovra/workqueue.h>

#define DIM_NEVENTS 64
#define NET_DIM_PARAMS_NUM_PROFILES 5
#define NET_DIM_DEF_PROFILE_CQE 1
#define NET_DIM_DEF_PROFILE_EQE 1
#define RDMA_DIM_PARAMS_NUM_PROFILES 9

struct dim_snapshot {
    ktime_t time;  // nanoseconds
    u32 pkt_ctr;
    u32 byte_ctr;
    u16 event_ctr;
    u32 comp_ctr;
};

struct dim_rates {
    u32 ppms;       // packets per millisecond
    u32 bpms;       // bytes per millisecond
    u32 epms;       // events per millisecond
    u32 cpms;       // completions per millisecond
    u32 cpe_ratio;  // completions per event, x 100
};

// Measurement states.
enum : u8 {
    DIM_START_MEASURE,
    DIM_MEASURE_IN_PROGRESS,
    DIM_APPLY_NEW_PROFILE,
};

// Tuning states.
enum : u8 {
    DIM_PARKING_ON_TOP,
    DIM_PARKING_TIRED,
    DIM_GOING_RIGHT,
    DIM_GOING_LEFT,
};

// Comparison of a measurement with the previous one.
enum {
    DIM_STATS_WORSE,
    DIM_STATS_SAME,
    DIM_STATS_BETTER,
};

// Result of a step along the profiles.
enum {
    DIM_STEPPED,
    DIM_TOO_TIRED,
    DIM_ON_EDGE,
};

// Period modes.
enum : u8 {
    DIM_CQ_PERIOD_MODE_START_FROM_EQE,
    DIM_CQ_PERIOD_MODE_START_FROM_CQE,
    DIM_CQ_PERIOD_NUM_MODES,
};

struct dim {
    u8 state;
    dim_rates prev_stats;
    dim_snapshot start_sample;
    dim_snapshot measuring_sample;
    work_struct work;
    void *priv;
    u8 profile_ix;
    u8 mode;
    u8 tune_state;
    u8 steps_right;
    u8 steps_left;
    u8 tired;
};

struct dim_profile {
    u16 usec;
    u16 pkts;
    u16 comps;
    u8 cq_period_mode;
};

bool dim_on_top(dim *d);
void dim_turn(dim *d);
void dim_park_on_top(dim *d);
void dim_park_tired(dim *d);
bool dim_calc_stats(const dim_snapshot *start, const dim_snapshot *end, dim_rates *curr_stats);

static inline void dim_update_sample(u16 event_ctr, u64 packets, u64 bytes, dim_snapshot *s)
{
    s->time = ktime_get();
    s->pkt_ctr = static_cast<u32>(packets);
    s->byte_ctr = static_cast<u32>(bytes);
    s->event_ctr = event_ctr;
}

static inline void dim_update_sample_with_comps(u16 event_ctr, u64 packets, u64 bytes,
                                                u64 comps, dim_snapshot *s)
{
    dim_update_sample(event_ctr, packets, bytes, s);
    s->comp_ctr = static_cast<u32>(comps);
}

void net_dim(dim *d, dim_snapshot end_sample);
dim_profile net_dim_get_rx_moderation(u8 cq_period_mode, int ix);
dim_profile net_dim_get_def_rx_moderation(u8 cq_period_mode);
dim_profile net_dim_get_tx_moderation(u8 cq_period_mode, int ix);
dim_profile net_dim_get_def_tx_moderation(u8 cq_period_mode);

void rdma_dim(dim *d, u64 completions);
