// Running minimum or maximum over a sliding time window in constant space.
#pragma once

#include <kovra/types.h>

struct minmax_sample {
    u32 t;
    u32 v;
};

struct minmax {
    minmax_sample s[3];
};

static inline u32 minmax_get(const minmax *m)
{
    return m->s[0].v;
}

static inline u32 minmax_reset(minmax *m, u32 t, u32 meas)
{
    const minmax_sample val = {t, meas};
    m->s[2] = m->s[1] = m->s[0] = val;
    return m->s[0].v;
}

u32 minmax_running_max(minmax *m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(minmax *m, u32 win, u32 t, u32 meas);
