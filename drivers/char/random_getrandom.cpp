// The getrandom call, and the generator's bytes into any iterator.

#include <kovra/random.h>

#include <kovra/kernel.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/signal.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <kovra/uio.h>
#include <asm/ptrace.h>

#include "random_getrandom.h"
#include "random_internal.h"

static constexpr size_t CHUNK = 64;
static constexpr size_t PAGE = 4096;

long get_random_bytes_iter(iov_iter *iter)
{
    u8 block[CHUNK];
    size_t done = 0;
    while (iov_iter_count(iter)) {
        const size_t n = min(iov_iter_count(iter), CHUNK);
        get_random_bytes(block, n);
        const size_t copied = _copy_to_iter(block, n, iter);
        done += copied;
        if (copied != n)
            break;
        if (iov_iter_count(iter) && done % PAGE == 0 && signal_pending(current))
            break;
    }
    memzero_explicit(block, sizeof(block));
    return done ? static_cast<long>(done) : -EFAULT;
}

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
    if (!count)
        return 0;
    iov_iter iter;
    iov_iter_ubuf(&iter, 0, ubuf, count);
    return get_random_bytes_iter(&iter);
}
