// What getrandom does with its flags before it reads anything.
#pragma once

#include <kovra/errno.h>

#define GRND_NONBLOCK 0x0001
#define GRND_RANDOM 0x0002
#define GRND_INSECURE 0x0004

// The largest count one call serves; a larger one is cut to it.
#define MAX_RW_COUNT 0x7ffff000UL

enum getrandom_step { GETRANDOM_READ = 0, GETRANDOM_WAIT = 1 };

// A negative error, or whether the caller must first wait for the
// generator. Insecure never waits; the legacy "random" flag changes
// nothing beyond being allowed, but not together with insecure.
static inline int getrandom_check(unsigned int flags, bool ready)
{
    if (flags & ~(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE))
        return -EINVAL;
    if ((flags & (GRND_INSECURE | GRND_RANDOM)) == (GRND_INSECURE | GRND_RANDOM))
        return -EINVAL;
    if (ready || (flags & GRND_INSECURE))
        return GETRANDOM_READ;
    if (flags & GRND_NONBLOCK)
        return -EAGAIN;
    return GETRANDOM_WAIT;
}
