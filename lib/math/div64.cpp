// 64-bit divisions that the plain operators cannot do exactly.

#include <kovra/log2.h>
#include <kovra/math.h>

u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c)
{
    u64 res = 0, div, rem;
    int shift;

    // Fits in 64 bits: compute exactly.
    if (!a || !b || ilog2(a) + ilog2(b) <= 62)
        return a * b / c;

    // Take the whole multiples of c out of b first; what remains of b is
    // below c, so only its product with a can still overflow.
    div = b / c;
    rem = b % c;
    res = div * a;
    b = rem;
    if (!b)
        return res;

    shift = ilog2(a) + ilog2(b) - 62;
    if (shift > 0) {
        // Drop precision so the product fits.
        b >>= shift;
        c >>= shift;
        if (!c)
            return res;
    }
    return res + a * b / c;
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
    u32 ret = 0;
    while (dividend >= divisor) {
        dividend -= divisor;
        ret++;
    }
    *remainder = dividend;
    return ret;
}
