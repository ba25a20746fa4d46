// Exact integer arithmetic shared across the kernel: wide multiply-divide,
// gcd/lcm, powers and roots, reciprocal division, rational approximation.
#pragma once

#include <kovra/types.h>

u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c);
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
unsigned long gcd(unsigned long a, unsigned long b);
unsigned long lcm(unsigned long a, unsigned long b);
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
u64 int_pow(u64 base, unsigned int exp);
unsigned long int_sqrt(unsigned long x);
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator);

static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
    *remainder = static_cast<u32>(dividend % divisor);
    return dividend / divisor;
}

static inline u64 div_u64(u64 dividend, u32 divisor)
{
    return dividend / divisor;
}

static inline s64 div_s64(s64 dividend, s32 divisor)
{
    return dividend / divisor;
}

static inline u64 div64_u64(u64 dividend, u64 divisor)
{
    return dividend / divisor;
}

static inline u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
    *remainder = dividend % divisor;
    return dividend / divisor;
}

static inline s64 div64_s64(s64 dividend, s64 divisor)
{
    return dividend / divisor;
}

// x * n / d without overflowing the intermediate product when x is large.
#define mult_frac(x, n, d)                                                                    \
    ({                                                                                        \
        const auto __x = (x);                                                                 \
        const auto __n = (n);                                                                 \
        const auto __d = (d);                                                                 \
        const auto __q = __x / __d;                                                           \
        const auto __r = __x % __d;                                                           \
        __q * __n + __r * __n / __d;                                                          \
    })

// Division of 32-bit values by an invariant divisor, as multiply and shifts.
struct reciprocal_value {
    u32 m;
    u8 sh1, sh2;
};

struct reciprocal_value_adv {
    u32 m;
    u8 sh, exp;
    bool is_wide_m;
};

reciprocal_value reciprocal_value(u32 d);
struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);

static inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
    const u32 t = static_cast<u32>((static_cast<u64>(a) * R.m) >> 32);
    return (t + ((a - t) >> R.sh1)) >> R.sh2;
}

// Binary-coded decimal bytes.
static inline unsigned int _bcd2bin(u8 val)
{
    return (val & 0x0f) + (val >> 4) * 10;
}

static inline u8 _bin2bcd(unsigned int val)
{
    return static_cast<u8>(((val / 10) << 4) + val % 10);
}

#define bcd2bin(x) _bcd2bin(x)
#define bin2bcd(x) _bin2bcd(x)
