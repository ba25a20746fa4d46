// Text of the lock group's events, for whoever records them.

#include <kovra/kernel.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

#include "lock_events.h"

namespace {

struct lock_flag_name {
    unsigned int mask;
    const char *name;
};

constexpr lock_flag_name lock_flag_names[] = {
    {LCB_F_SPIN, "SPIN"}, {LCB_F_READ, "READ"},     {LCB_F_WRITE, "WRITE"},
    {LCB_F_RT, "RT"},     {LCB_F_PERCPU, "PERCPU"}, {LCB_F_MUTEX, "MUTEX"},
};

} // namespace

int contention_begin_print(char *buf, size_t size, const void *lock_addr, unsigned int flags)
{
    char names[64] = "";
    size_t len = 0;
    for (const lock_flag_name &f : lock_flag_names) {
        if (!(flags & f.mask))
            continue;
        len += static_cast<size_t>(snprintf(names + len, sizeof(names) - len, "%s%s", len ? "|" : "", f.name));
    }
    return snprintf(buf, size, "%p (flags=%s)", lock_addr, names);
}

int contention_end_print(char *buf, size_t size, const void *lock_addr, int ret)
{
    return snprintf(buf, size, "%p (ret=%d)", lock_addr, ret);
}
