// The RDMA completion-queue policy: more completions per event is better.

#include <kovra/dim.h>

#include "dim_internal.h"

namespace {

int rdma_dim_step(dim *d)
{
    if (d->tune_state == DIM_GOING_RIGHT) {
        if (d->profile_ix == RDMA_DIM_PARAMS_NUM_PROFILES - 1)
            return DIM_ON_EDGE;
        d->profile_ix++;
        d->steps_right++;
    }
    if (d->tune_state == DIM_GOING_LEFT) {
        if (d->profile_ix == 0)
            return DIM_ON_EDGE;
        d->profile_ix--;
        d->steps_left++;
    }
    return DIM_STEPPED;
}

int rdma_dim_stats_compare(const dim_rates *curr, const dim_rates *prev)
{
    if (!prev->cpms)
        return DIM_STATS_SAME;
    if (dim_significant_diff(curr->cpms, prev->cpms))
        return curr->cpms > prev->cpms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    if (dim_significant_diff(curr->cpe_ratio, prev->cpe_ratio))
        return curr->cpe_ratio > prev->cpe_ratio ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    return DIM_STATS_SAME;
}

bool rdma_dim_decision(const dim_rates *curr_stats, dim *d)
{
    const u8 prev_ix = d->profile_ix;

    if (d->tune_state != DIM_PARKING_ON_TOP && d->tune_state != DIM_PARKING_TIRED) {
        switch (rdma_dim_stats_compare(curr_stats, &d->prev_stats)) {
        case DIM_STATS_SAME:
            if (curr_stats->cpe_ratio <= 50u * prev_ix)
                d->profile_ix = 0;
            break;
        case DIM_STATS_WORSE:
            dim_turn(d);
            [[fallthrough]];
        case DIM_STATS_BETTER:
            if (rdma_dim_step(d) == DIM_ON_EDGE)
                dim_turn(d);
            break;
        }
    }

    d->prev_stats = *curr_stats;
    return d->profile_ix != prev_ix;
}

} // namespace

void rdma_dim(dim *d, u64 completions)
{
    dim_snapshot *curr_sample = &d->measuring_sample;
    dim_rates curr_stats;

    dim_update_sample_with_comps(static_cast<u16>(curr_sample->event_ctr + 1), 0, 0,
                                 curr_sample->comp_ctr + completions, curr_sample);

    switch (d->state) {
    case DIM_MEASURE_IN_PROGRESS: {
        // The event counter is 16 bits wide; so is the distance.
        const u16 nevents = static_cast<u16>(curr_sample->event_ctr - d->start_sample.event_ctr);
        if (nevents < DIM_NEVENTS)
            break;
        if (!dim_calc_stats(&d->start_sample, curr_sample, &curr_stats))
            break;
        if (rdma_dim_decision(&curr_stats, d)) {
            d->state = DIM_APPLY_NEW_PROFILE;
            schedule_work(&d->work);
            break;
        }
        [[fallthrough]];
    }
    case DIM_START_MEASURE:
        dim_update_sample_with_comps(curr_sample->event_ctr, 0, 0, curr_sample->comp_ctr,
                                     &d->start_sample);
        d->state = DIM_MEASURE_IN_PROGRESS;
        break;
    case DIM_APPLY_NEW_PROFILE:
        break;
    }
}
