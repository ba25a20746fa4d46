// Dynamic queue limits. The limit grows when the device ran dry while data
// was held back (starvation) and shrinks by the smallest slack seen when the
// queue stayed busy with room to spare for a whole hold period.

#include <kovra/bug.h>
#include <kovra/dynamic_queue_limits.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>

namespace {

inline unsigned int pos_diff(unsigned int a, unsigned int b)
{
    const int d = static_cast<int>(a - b);
    return d > 0 ? static_cast<unsigned int>(d) : 0;
}

} // namespace

void dql_completed(dql *d, unsigned int count)
{
    const unsigned int num_queued = READ_ONCE(d->queued_total);

    // More completed than was ever queued means the driver's accounting is
    // broken; no limit computed from it would mean anything.
    BUG_ON(count > num_queued - d->completed_total);

    const unsigned int completed = d->completed_total + count;
    unsigned int limit = d->limit;
    unsigned int over_limit = pos_diff(num_queued - d->completed_total, limit);
    const unsigned int inprogress = num_queued - completed;
    const unsigned int prev_inprogress = d->prev_queued_total - d->completed_total;
    const bool all_prev_completed = static_cast<int>(completed - d->prev_queued_total) >= 0;

    if ((over_limit && !inprogress) || (d->prev_over_limit && all_prev_completed)) {
        // Starved: the queue emptied while data was held back.
        limit += pos_diff(completed, d->prev_queued_total) + d->prev_over_limit;
        d->slack_since = jiffies;
        d->min_slack = UINT_MAX;
    } else if (inprogress && prev_inprogress && !all_prev_completed) {
        // Busy the whole interval: measure how much of the limit went unused.
        unsigned int slack = pos_diff(limit + d->prev_over_limit, 2 * count);
        const unsigned int slack_last_objs =
            d->prev_over_limit ? pos_diff(d->prev_last_enqueue, d->prev_over_limit) : 0;
        slack = max(slack, slack_last_objs);
        if (slack < d->min_slack)
            d->min_slack = slack;
        if (time_after(jiffies, d->slack_since + d->slack_hold)) {
            limit = pos_diff(limit, d->min_slack);
            d->slack_since = jiffies;
            d->min_slack = UINT_MAX;
        }
    }

    limit = limit >= d->limit_max ? d->limit_max : max(limit, d->limit_min);
    if (limit != d->limit) {
        d->limit = limit;
        over_limit = 0;
    }

    WRITE_ONCE(d->queue_cap, limit + completed);
    d->prev_over_limit = over_limit;
    d->prev_last_enqueue = d->last_enqueue;
    d->completed_total = completed;
    d->prev_queued_total = num_queued;
}

void dql_reset(dql *d)
{
    d->limit = d->limit_min;
    d->queued_total = 0;
    d->completed_total = 0;
    d->last_enqueue = 0;
    d->prev_queued_total = 0;
    d->prev_last_enqueue = 0;
    d->prev_over_limit = 0;
    d->min_slack = UINT_MAX;
    d->slack_since = jiffies;
}

void dql_init(dql *d, unsigned int hold_time)
{
    d->limit_max = DQL_MAX_LIMIT;
    d->limit_min = 0;
    d->slack_hold = hold_time;
    dql_reset(d);
}
