// Small helpers used everywhere.
#pragma once

#include <kovra/compiler.h>

template <typename T>
constexpr T min(T a, T b)
{
    return a < b ? a : b;
}

template <typename T>
constexpr T max(T a, T b)
{
    return a > b ? a : b;
}

#define ALIGN_UP(x, a) (((x) + ((a) - 1)) & ~((decltype(x))(a) - 1))
#define ALIGN_DOWN(x, a) ((x) & ~((decltype(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((decltype(x))(a) - 1)) == 0)
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))

static inline bool isdigit(int c)
{
    return c >= '0' && c <= '9';
}

static inline bool isspace(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static inline int tolower(int c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

static inline bool isxdigit(int c)
{
    return isdigit(c) || (tolower(c) >= 'a' && tolower(c) <= 'f');
}
