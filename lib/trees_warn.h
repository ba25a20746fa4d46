// Misuse reports of the ordered containers and hash tables: a warning in the
// kernel log once per call site, and a running count the host tests read.
#pragma once

#include <kovra/compiler.h>

extern int trees_warnings;
void trees_report(const char *what);
[[noreturn]] void trees_fatal(const char *what);

#define TREES_WARN_ON_ONCE(cond, what)                                                  \
    ({                                                                                  \
        const bool __c = !!(cond);                                                      \
        if (unlikely(__c)) {                                                            \
            static bool __warned;                                                       \
            __atomic_fetch_add(&trees_warnings, 1, __ATOMIC_RELAXED);                   \
            if (!__atomic_exchange_n(&__warned, true, __ATOMIC_RELAXED))                \
                trees_report(what);                                                     \
        }                                                                               \
        __c;                                                                            \
    })

#define TREES_WARN_ON(cond, what)                                                       \
    ({                                                                                  \
        const bool __c = !!(cond);                                                      \
        if (unlikely(__c)) {                                                            \
            __atomic_fetch_add(&trees_warnings, 1, __ATOMIC_RELAXED);                   \
            trees_report(what);                                                         \
        }                                                                               \
        __c;                                                                            \
    })

#define TREES_BUG_ON(cond, what)                                                        \
    do {                                                                                \
        if (unlikely(cond))                                                             \
            trees_fatal(what);                                                          \
    } while (0)
