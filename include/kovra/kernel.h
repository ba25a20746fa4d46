// Small helpers used everywhere.
#pragma once

#include <kovra/compiler.h>
#include <kovra/ctype.h>
#ifdef KOVRA_HOST
#include <ctype.h>
#endif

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

// Where the system is in its life; set by start-up and by the reboot paths.
enum system_states {
    SYSTEM_BOOTING,
    SYSTEM_SCHEDULING,
    SYSTEM_FREEING_INITMEM,
    SYSTEM_RUNNING,
    SYSTEM_HALT,
    SYSTEM_POWER_OFF,
    SYSTEM_RESTART,
    SYSTEM_SUSPEND,
};
extern int system_state;
