// Run-once sections: DO_ONCE(func, args...) calls func exactly once however
// many CPUs reach it, and is true for the caller that ran it.
//
// Every site has a done flag, read under the once lock, and a key that keeps
// callers on the locked path until the body has run. Once the key is off a
// pass through the site is one flag test. The key is a plain flag for now;
// it is cleared under the lock, in the same step that sets the done flag.
#pragma once

#include <kovra/atomic.h>
#include <kovra/compiler.h>
#include <kovra/random.h>

// True with the once lock held when the body must run; the caller then
// calls __do_once_done. False (lock released) when it already ran.
bool __do_once_start(bool *done, unsigned long *flags) KOVRA_NO_TSA;
void __do_once_done(bool *done, bool *once_key, unsigned long *flags) KOVRA_NO_TSA;

// The same with a sleeping lock, for bodies that may sleep.
bool __do_once_sleepable_start(bool *done) KOVRA_NO_TSA;
void __do_once_sleepable_done(bool *done, bool *once_key) KOVRA_NO_TSA;

#define DO_ONCE(func, ...)                                                                    \
    ({                                                                                        \
        bool ___ret = false;                                                                  \
        static bool __section(".data.once") ___done = false;                                  \
        static bool ___once_key = true;                                                       \
        if (unlikely(smp_load_acquire(&___once_key))) {                                       \
            unsigned long ___flags;                                                           \
            ___ret = __do_once_start(&___done, &___flags);                                    \
            if (unlikely(___ret)) {                                                           \
                func(__VA_ARGS__);                                                            \
                __do_once_done(&___done, &___once_key, &___flags);                            \
            }                                                                                 \
        }                                                                                     \
        ___ret;                                                                               \
    })

#define DO_ONCE_SLEEPABLE(func, ...)                                                          \
    ({                                                                                        \
        bool ___ret = false;                                                                  \
        static bool __section(".data.once") ___done = false;                                  \
        static bool ___once_key = true;                                                       \
        if (unlikely(smp_load_acquire(&___once_key))) {                                       \
            ___ret = __do_once_sleepable_start(&___done);                                     \
            if (unlikely(___ret)) {                                                           \
                func(__VA_ARGS__);                                                            \
                __do_once_sleepable_done(&___done, &___once_key);                             \
            }                                                                                 \
        }                                                                                     \
        ___ret;                                                                               \
    })

#define get_random_once(buf, nbytes) DO_ONCE(get_random_bytes, (buf), (nbytes))
#define get_random_sleepable_once(buf, nbytes) DO_ONCE_SLEEPABLE(get_random_bytes, (buf), (nbytes))
