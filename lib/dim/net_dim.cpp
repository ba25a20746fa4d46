// The network policy: throughput first (bytes, then packets, then fewer
// interrupts), parking when a peak is found or after too many steps.

#include <kovra/dim.h>

#include "dim_internal.h"

namespace {

constexpr int NET_DIM_TIRED_LIMIT = 2 * NET_DIM_PARAMS_NUM_PROFILES;

// [period mode][profile index]: (microseconds, packets).
constexpr dim_profile rx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
    {{1, 256, 0, 0}, {8, 256, 0, 0}, {64, 256, 0, 0}, {128, 256, 0, 0}, {256, 256, 0, 0}},
    {{2, 256, 0, 0}, {8, 128, 0, 0}, {16, 64, 0, 0}, {32, 64, 0, 0}, {64, 64, 0, 0}},
};

constexpr dim_profile tx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
    {{1, 128, 0, 0}, {8, 128, 0, 0}, {32, 128, 0, 0}, {64, 128, 0, 0}, {128, 128, 0, 0}},
    {{5, 128, 0, 0}, {8, 64, 0, 0}, {16, 32, 0, 0}, {32, 32, 0, 0}, {64, 32, 0, 0}},
};

int net_dim_step(dim *d)
{
    if (d->tired == NET_DIM_TIRED_LIMIT)
        return DIM_TOO_TIRED;

    switch (d->tune_state) {
    case DIM_GOING_RIGHT:
        if (d->profile_ix == NET_DIM_PARAMS_NUM_PROFILES - 1)
            return DIM_ON_EDGE;
        d->profile_ix++;
        d->steps_right++;
        break;
    case DIM_GOING_LEFT:
        if (d->profile_ix == 0)
            return DIM_ON_EDGE;
        d->profile_ix--;
        d->steps_left++;
        break;
    default:
        break;
    }
    d->tired++;
    return DIM_STEPPED;
}

void net_dim_exit_parking(dim *d)
{
    d->tune_state = d->profile_ix ? DIM_GOING_LEFT : DIM_GOING_RIGHT;
    net_dim_step(d);
}

int compare_rate(u32 curr, u32 prev, bool higher_is_better)
{
    if ((curr > prev) == higher_is_better)
        return DIM_STATS_BETTER;
    return DIM_STATS_WORSE;
}

int net_dim_stats_compare(const dim_rates *curr, const dim_rates *prev)
{
    if (!prev->bpms)
        return curr->bpms ? DIM_STATS_BETTER : DIM_STATS_SAME;
    if (dim_significant_diff(curr->bpms, prev->bpms))
        return compare_rate(curr->bpms, prev->bpms, true);

    if (!prev->ppms)
        return curr->ppms ? DIM_STATS_BETTER : DIM_STATS_SAME;
    if (dim_significant_diff(curr->ppms, prev->ppms))
        return compare_rate(curr->ppms, prev->ppms, true);

    if (!prev->epms)
        return DIM_STATS_SAME;
    if (dim_significant_diff(curr->epms, prev->epms))
        return compare_rate(curr->epms, prev->epms, false);

    return DIM_STATS_SAME;
}

bool net_dim_decision(const dim_rates *curr_stats, dim *d)
{
    const u8 prev_state = d->tune_state;
    const u8 prev_ix = d->profile_ix;

    switch (d->tune_state) {
    case DIM_PARKING_ON_TOP:
        if (net_dim_stats_compare(curr_stats, &d->prev_stats) != DIM_STATS_SAME)
            net_dim_exit_parking(d);
        break;

    case DIM_PARKING_TIRED:
        d->tired--;
        if (!d->tired)
            net_dim_exit_parking(d);
        break;

    case DIM_GOING_RIGHT:
    case DIM_GOING_LEFT:
        if (net_dim_stats_compare(curr_stats, &d->prev_stats) != DIM_STATS_BETTER)
            dim_turn(d);
        if (dim_on_top(d)) {
            dim_park_on_top(d);
            break;
        }
        switch (net_dim_step(d)) {
        case DIM_ON_EDGE:
            dim_park_on_top(d);
            break;
        case DIM_TOO_TIRED:
            dim_park_tired(d);
            break;
        }
        break;
    }

    // While parked on top the reference stays that of the peak.
    if (prev_state != DIM_PARKING_ON_TOP || d->tune_state != DIM_PARKING_ON_TOP)
        d->prev_stats = *curr_stats;
    return d->profile_ix != prev_ix;
}

} // namespace

void net_dim(dim *d, dim_snapshot end_sample)
{
    dim_rates curr_stats;

    switch (d->state) {
    case DIM_MEASURE_IN_PROGRESS: {
        const u16 nevents = static_cast<u16>(end_sample.event_ctr - d->start_sample.event_ctr);
        if (nevents < DIM_NEVENTS)
            break;
        if (!dim_calc_stats(&d->start_sample, &end_sample, &curr_stats))
            break;
        if (net_dim_decision(&curr_stats, d)) {
            d->state = DIM_APPLY_NEW_PROFILE;
            schedule_work(&d->work);
            break;
        }
        [[fallthrough]];
    }
    case DIM_START_MEASURE:
        dim_update_sample(end_sample.event_ctr, end_sample.pkt_ctr, end_sample.byte_ctr,
                          &d->start_sample);
        d->state = DIM_MEASURE_IN_PROGRESS;
        break;
    case DIM_APPLY_NEW_PROFILE:
        break;
    }
}

dim_profile net_dim_get_rx_moderation(u8 cq_period_mode, int ix)
{
    dim_profile moder = rx_profile[cq_period_mode][ix];
    moder.cq_period_mode = cq_period_mode;
    return moder;
}

dim_profile net_dim_get_def_rx_moderation(u8 cq_period_mode)
{
    return net_dim_get_rx_moderation(cq_period_mode, cq_period_mode == DIM_CQ_PERIOD_MODE_START_FROM_CQE
                                                         ? NET_DIM_DEF_PROFILE_CQE
                                                         : NET_DIM_DEF_PROFILE_EQE);
}

dim_profile net_dim_get_tx_moderation(u8 cq_period_mode, int ix)
{
    dim_profile moder = tx_profile[cq_period_mode][ix];
    moder.cq_period_mode = cq_period_mode;
    return moder;
}

dim_profile net_dim_get_def_tx_moderation(u8 cq_period_mode)
{
    return net_dim_get_tx_moderation(cq_period_mode, cq_period_mode == DIM_CQ_PERIOD_MODE_START_FROM_CQE
                                                         ? NET_DIM_DEF_PROFILE_CQE
                                                         : NET_DIM_DEF_PROFILE_EQE);
}
