// Precomputed reciprocals: division by an invariant divisor becomes a
// multiplication and two shifts.

#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/log2.h>
#include <kovra/math.h>

struct reciprocal_value reciprocal_value(u32 d)
{
    struct reciprocal_value R;
    const int l = fls(d - 1);
    const u64 m = ((1ULL << 32) * ((1ULL << l) - d)) / d + 1;
    R.m = static_cast<u32>(m);
    R.sh1 = static_cast<u8>(min(l, 1));
    R.sh2 = static_cast<u8>(max(l - 1, 0));
    return R;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
    struct reciprocal_value_adv R;
    const u32 l = static_cast<u32>(order_base_2(d));
    u32 post_shift = l;

    // A divisor above 2^31 needs 2^64 in the arithmetic below.
    WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d,
         "reciprocal_value_adv");
    if (l == 32) {
        R = {};
        R.exp = 32;
        return R;
    }

    u64 mlow = (1ULL << (32 + l)) / d;
    u64 mhigh = ((1ULL << (32 + l)) + (1ULL << (32 + l - prec))) / d;

    while (post_shift > 0 && (mlow >> 1) < (mhigh >> 1)) {
        mlow >>= 1;
        mhigh >>= 1;
        post_shift--;
    }

    R.m = static_cast<u32>(mhigh);
    R.sh = static_cast<u8>(post_shift);
    R.exp = static_cast<u8>(l);
    R.is_wide_m = mhigh > U32_MAX;
    return R;
}
