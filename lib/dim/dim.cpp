// Measurement and tuning-state operations shared by the moderation policies.

#include <kovra/dim.h>

bool dim_on_top(dim *d)
{
    switch (d->tune_state) {
    case DIM_PARKING_ON_TOP:
    case DIM_PARKING_TIRED:
        return true;
    case DIM_GOING_RIGHT:
        return d->steps_left > 1 && d->steps_right == 1;
    default:  // going left
        return d->steps_right > 1 && d->steps_left == 1;
    }
}

void dim_turn(dim *d)
{
    switch (d->tune_state) {
    case DIM_GOING_RIGHT:
        d->tune_state = DIM_GOING_LEFT;
        d->steps_left = 0;
        break;
    case DIM_GOING_LEFT:
        d->tune_state = DIM_GOING_RIGHT;
        d->steps_right = 0;
        break;
    default:
        break;
    }
}

void dim_park_on_top(dim *d)
{
    d->steps_right = 0;
    d->steps_left = 0;
    d->tired = 0;
    d->tune_state = DIM_PARKING_ON_TOP;
}

void dim_park_tired(dim *d)
{
    d->steps_right = 0;
    d->steps_left = 0;
    d->tune_state = DIM_PARKING_TIRED;
}

namespace {

// Per-millisecond rate, rounded up. The product is taken in 64 bits: a
// byte count times 1000 overflows 32 bits from about 4 MB on.
u32 per_ms(u32 count, u32 delta_us)
{
    return static_cast<u32>((static_cast<u64>(count) * 1000 + delta_us - 1) / delta_us);
}

} // namespace

bool dim_calc_stats(const dim_snapshot *start, const dim_snapshot *end, dim_rates *curr_stats)
{
    // 32 bits of microseconds hold 71 minutes, far beyond one measurement.
    const u32 delta_us = static_cast<u32>((end->time - start->time) / 1000);
    if (!delta_us)
        return false;

    curr_stats->ppms = per_ms(end->pkt_ctr - start->pkt_ctr, delta_us);
    curr_stats->bpms = per_ms(end->byte_ctr - start->byte_ctr, delta_us);
    curr_stats->epms = per_ms(DIM_NEVENTS, delta_us);
    curr_stats->cpms = per_ms(end->comp_ctr - start->comp_ctr, delta_us);
    curr_stats->cpe_ratio =
        curr_stats->epms
            ? static_cast<u32>(static_cast<u64>(curr_stats->cpms) * 100 / curr_stats->epms)
            : 0;
    return true;
}
