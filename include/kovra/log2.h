// Integer base-2 logarithms and powers of two.
#pragma once

#include <kovra/bitops.h>

// Floor of log2; n must be nonzero.
static constexpr int ilog2(u64 n)
{
    return 63 - __builtin_clzll(n);
}

static constexpr bool is_power_of_2(unsigned long n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

static constexpr unsigned long roundup_pow_of_two(unsigned long n)
{
    return n <= 1 ? 1UL : 1UL << (64 - __builtin_clzl(n - 1));
}

static constexpr unsigned long rounddown_pow_of_two(unsigned long n)
{
    return 1UL << (63 - __builtin_clzl(n));
}

// Ceiling of log2; 0 for n <= 1.
static constexpr int order_base_2(unsigned long n)
{
    return n > 1 ? ilog2(n - 1) + 1 : 0;
}
