// The getrandom call: the generator's bytes straight into a user buffer.

#include <kovra/random.h>

#include <kovra/kernel.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <asm/ptrace.h>

#include "random_getrandom.h"

namespace {

constexpr size_t CHUNK = 256;
constexpr size_t PAGE = 4096;

// Copies fresh bytes chunk by chunk; a signal ends a long read at a page
// boundary, and a fault ends it with what was written so far.
long get_random_bytes_user(u8 __user *buf, size_t len)
{
    u8 block[CHUNK];
    size_t done = 0;
    while (done < len) {
        const size_t n = min(len - done, CHUNK);
        get_random_bytes(block, n);
        const size_t left = copy_to_user(buf + done, block, n);
        done += n - left;
        if (left)
            break;
        if (done < len && done % PAGE == 0) {
            if (signal_pending_state(TASK_INTERRUPTIBLE, current))
                break;
        }
    }
    memzero_explicit(block, sizeof(block));
    if (done == 0 && len != 0)
        return -EFAULT;
    return static_cast<long>(done);
}

} // namespace

long __arm64_sys_getrandom(const pt_regs *regs)
{
    auto *ubuf = reinterpret_cast<u8 __user *>(SC_ARG(regs, 0));
    size_t count = SC_ARG(regs, 1);
    const unsigned int flags = static_cast<unsigned int>(SC_ARG(regs, 2));

    const int step = getrandom_check(flags, rng_is_initialized());
    if (step < 0)
        return step;
    if (step == GETRANDOM_WAIT) {
        const int ret = wait_for_random_bytes();
        if (ret)
            return ret;
    }
    count = min(count, static_cast<size_t>(MAX_RW_COUNT));
    if (!access_ok(ubuf, count))
        return -EFAULT;
    return get_random_bytes_user(ubuf, count);
}
