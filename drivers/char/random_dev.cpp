// The "random" and "urandom" character devices: the generator's bytes to
// readers, and writers' bytes mixed into the input pool (never credited).

#include <kovra/fs.h>
#include <kovra/kernel.h>
#include <kovra/poll.h>
#include <kovra/printk.h>
#include <kovra/random.h>
#include <kovra/sched.h>
#include <kovra/signal.h>
#include <kovra/string.h>
#include <kovra/uio.h>
#include <abi/fcntl.h>
#include <abi/poll.h>

#include "random_internal.h"

namespace {

constexpr size_t CHUNK = 64;
constexpr size_t PAGE = 4096;

ssize_t random_read_iter(kiocb *iocb, iov_iter *iter)
{
    if (!iov_iter_count(iter))
        return 0;
    if (!rng_is_initialized()) {
        if ((iocb->ki_flags & KIOCB_NOWAIT) || (iocb->ki_filp->f_flags & O_NONBLOCK))
            return -EAGAIN;
        const int ret = wait_for_random_bytes();
        if (ret)
            return ret;
    }
    return get_random_bytes_iter(iter);
}

// At most ten warnings about reads before the generator is ready.
int urandom_warnings_left = 10;

ssize_t urandom_read_iter(kiocb *, iov_iter *iter)
{
    if (!iov_iter_count(iter))
        return 0;
    if (!rng_is_initialized() && urandom_warnings_left > 0) {
        urandom_warnings_left--;
        pr_notice("random: %s: uninitialized urandom read (%zu bytes read)\n", current->comm,
                  iov_iter_count(iter));
    }
    return get_random_bytes_iter(iter);
}

ssize_t random_write_iter(kiocb *, iov_iter *iter)
{
    if (!iov_iter_count(iter))
        return 0;
    u8 block[CHUNK];
    size_t total = 0;
    while (iov_iter_count(iter)) {
        const size_t want = min(iov_iter_count(iter), CHUNK);
        const size_t copied = _copy_from_iter(block, want, iter);
        total += copied;
        random_mix_pool_bytes(block, copied);
        if (copied != want)
            break;
        if (iov_iter_count(iter) && total % PAGE == 0 && signal_pending(current))
            break;
    }
    memzero_explicit(block, sizeof(block));
    return total ? static_cast<ssize_t>(total) : -EFAULT;
}

unsigned random_poll(file *filp, poll_wait_table *wait)
{
    poll_wait(filp, random_ready_wait(), wait);
    return (rng_is_initialized() ? (POLLIN | POLLRDNORM) : 0U) | POLLOUT | POLLWRNORM;
}

} // namespace

const file_operations random_fops = {
    .llseek = noop_llseek,
    .read_iter = random_read_iter,
    .write_iter = random_write_iter,
    .poll = random_poll,
};

const file_operations urandom_fops = {
    .llseek = noop_llseek,
    .read_iter = urandom_read_iter,
    .write_iter = random_write_iter,
};
