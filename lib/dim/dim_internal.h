// Shared by the moderation policies.
#pragma once

#include <kovra/types.h>

// A change is significant above 10 % of a non-zero reference.
static inline bool dim_significant_diff(u32 val, u32 ref)
{
    const u64 diff = val > ref ? val - ref : ref - val;
    return ref && diff * 100 / ref > 10;
}
