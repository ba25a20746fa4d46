// Waiting on a futex word and waking its sleepers, and wake-op: an atomic
// change of a second word followed by a conditional second wake.

#include <kovra/futex.h>

#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/signal.h>

namespace {

constexpr u64 FUTEX_TIMER_SLACK_NS = 50000;

bool signal_pending_now()
{
    return signal_pending_state(TASK_INTERRUPTIBLE, current);
}

futex_waiter futex_q_init()
{
    futex_waiter q{};
    q.bitset = FUTEX_BITSET_MATCH_ANY;
    return q;
}

// Reads the word under the bucket lock. Returns with the lock held and 0
// when the word still holds val; the lost-wake-up guarantee rests on this
// check being made after we counted ourselves on the bucket.
int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, futex_waiter *q,
                     futex_bucket **hb) KOVRA_NO_TSA
{
    u32 uval;
    int ret;
retry:
    ret = get_futex_key(uaddr, flags, &q->key, 0);
    if (ret)
        return ret;
retry_private:
    *hb = futex_q_lock(q);
    ret = futex_get_value_locked(&uval, uaddr);
    if (ret) {
        futex_q_unlock(*hb);
        if (get_user(uval, uaddr))
            return -EFAULT;
        if (!(flags & FLAGS_SHARED))
            goto retry_private;
        goto retry;
    }
    if (uval != val) {
        futex_q_unlock(*hb);
        return -EAGAIN;
    }
    return 0;
}

void futex_wait_queue(futex_bucket *hb, futex_waiter *q, hrtimer_sleeper *timeout) KOVRA_NO_TSA
{
    set_current_state(TASK_INTERRUPTIBLE);
    __futex_queue(q, hb);
    spin_unlock(&hb->lock);
    if (timeout)
        hrtimer_sleeper_start_expires(timeout, HRTIMER_MODE_ABS_HARD);
    // A wake-up or the timer may already have come.
    if (!plist_node_empty(&q->list) && (!timeout || READ_ONCE(timeout->task)))
        schedule();
    __set_current_state(TASK_RUNNING);
}

long futex_wait_restart(restart_block *restart);

} // namespace

int futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset)
{
    if (!bitset)
        return -EINVAL;
    futex_waiter q = futex_q_init();
    q.bitset = bitset;
    hrtimer_sleeper timeout;
    hrtimer_sleeper *to = futex_setup_timer(abs_time, &timeout, flags, FUTEX_TIMER_SLACK_NS);
    int ret;
    for (;;) {
        futex_bucket *hb;
        ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
        if (ret)
            break;
        futex_wait_queue(hb, &q, to);
        ret = 0;
        if (!futex_unqueue(&q))
            break;
        ret = -ETIMEDOUT;
        if (to && !READ_ONCE(to->task))
            break;
        // Nobody woke us and no signal came: sleep again.
        if (!signal_pending_now())
            continue;
        // Without a deadline the signal layer may simply make the call
        // again; with one it resumes towards the same absolute expiry.
        ret = -ERESTARTSYS;
        if (to) {
            restart_block *restart = &current->restart_block;
            restart->futex.uaddr = uaddr;
            restart->futex.val = val;
            restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
            restart->futex.bitset = bitset;
            restart->futex.time = static_cast<u64>(*abs_time);
            restart->fn = futex_wait_restart;
            ret = -ERESTART_RESTARTBLOCK;
        }
        break;
    }
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

namespace {

long futex_wait_restart(restart_block *restart)
{
    u32 __user *uaddr = restart->futex.uaddr;
    ktime_t t, *tp = nullptr;
    if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
        t = static_cast<ktime_t>(restart->futex.time);
        tp = &t;
    }
    restart->fn = do_no_restart_syscall;
    return futex_wait(uaddr, restart->futex.flags & ~FLAGS_HAS_TIMEOUT, restart->futex.val, tp,
                      restart->futex.bitset);
}

} // namespace

int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset) KOVRA_NO_TSA
{
    if (!bitset)
        return -EINVAL;
    futex_key key{};
    int ret = get_futex_key(uaddr, flags, &key, 0);
    if (ret)
        return ret;
    futex_bucket *hb = futex_hash(&key);
    if (!futex_hb_waiters_pending(hb))
        return 0;
    DEFINE_WAKE_Q(wake_q);
    spin_lock(&hb->lock);
    for (plist_entry &n : list_entries(&hb->chain.node_list, &plist_entry::node_list)) {
        futex_waiter *q = container_of(&n, &futex_waiter::list);
        if (!futex_match(&q->key, &key))
            continue;
        if (q->pi_state || q->rt_waiter) {
            ret = -EINVAL;
            break;
        }
        if (!(q->bitset & bitset))
            continue;
        futex_wake_mark(&wake_q, q);
        if (++ret >= nr_wake)
            break;
    }
    spin_unlock(&hb->lock);
    wake_up_q(&wake_q);
    return ret;
}

namespace {

int futex_atomic_op_inuser(unsigned int encoded_op, u32 __user *uaddr)
{
    const unsigned int op = (encoded_op & 0x70000000) >> 28;
    const unsigned int cmp = (encoded_op & 0x0f000000) >> 24;
    int oparg = static_cast<int>(encoded_op << 8) >> 20;
    const int cmparg = static_cast<int>(encoded_op << 20) >> 20;
    if (encoded_op & (FUTEX_OP_OPARG_SHIFT << 28)) {
        if (oparg < 0 || oparg > 31) {
            if (printk_ratelimit())
                pr_info("futex_wake_op: %s tries to shift op by %d; fix this program\n", current->comm,
                        oparg);
            oparg &= 31;
        }
        oparg = 1 << oparg;
    }
    int oldval;
    const int ret = arch_futex_atomic_op_inuser(static_cast<int>(op), static_cast<u32>(oparg), &oldval, uaddr);
    if (ret)
        return ret;
    switch (cmp) {
    case FUTEX_OP_CMP_EQ: return oldval == cmparg;
    case FUTEX_OP_CMP_NE: return oldval != cmparg;
    case FUTEX_OP_CMP_LT: return oldval < cmparg;
    case FUTEX_OP_CMP_GE: return oldval >= cmparg;
    case FUTEX_OP_CMP_LE: return oldval <= cmparg;
    case FUTEX_OP_CMP_GT: return oldval > cmparg;
    default: return -ENOSYS;
    }
}

// Marks up to nr_wake sleepers of key (at least one); -EINVAL on a PI one.
int wake_matching(futex_bucket *hb, const futex_key *key, int nr_wake, wake_q_head *wake_q)
{
    int woken = 0;
    for (plist_entry &n : list_entries(&hb->chain.node_list, &plist_entry::node_list)) {
        futex_waiter *q = container_of(&n, &futex_waiter::list);
        if (!futex_match(&q->key, key))
            continue;
        if (q->pi_state || q->rt_waiter)
            return -EINVAL;
        futex_wake_mark(wake_q, q);
        if (++woken >= nr_wake)
            break;
    }
    return woken;
}

} // namespace

int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
                  int nr_wake2, int op) KOVRA_NO_TSA
{
    futex_key key1{}, key2{};
    DEFINE_WAKE_Q(wake_q);
    int ret;
retry:
    ret = get_futex_key(uaddr1, flags, &key1, 0);
    if (ret)
        return ret;
    ret = get_futex_key(uaddr2, flags, &key2, 1);
    if (ret)
        return ret;
retry_private:
    {
        futex_bucket *hb1 = futex_hash(&key1), *hb2 = futex_hash(&key2);
        double_lock_hb(hb1, hb2);
        const int op_ret = futex_atomic_op_inuser(static_cast<unsigned int>(op), uaddr2);
        if (unlikely(op_ret < 0)) {
            double_unlock_hb(hb1, hb2);
            if (op_ret == -EFAULT) {
                ret = fault_in_user_writeable(uaddr2);
                if (ret)
                    return ret;
            } else if (op_ret != -EAGAIN) {
                return op_ret;
            }
            if (!(flags & FLAGS_SHARED))
                goto retry_private;
            goto retry;
        }
        ret = wake_matching(hb1, &key1, nr_wake, &wake_q);
        if (ret >= 0 && op_ret > 0) {
            const int ret2 = wake_matching(hb2, &key2, nr_wake2, &wake_q);
            ret = ret2 < 0 ? ret2 : ret + ret2;
        }
        double_unlock_hb(hb1, hb2);
    }
    wake_up_q(&wake_q);
    return ret;
}

int futex_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
                  int nr_requeue, u32 *cmpval, int requeue_pi) KOVRA_NO_TSA
{
    if (nr_wake < 0 || nr_requeue < 0)
        return -EINVAL;
    // Requeueing onto a priority-inheriting word is not supported.
    if (requeue_pi)
        return -ENOSYS;
    futex_key key1{}, key2{};
    DEFINE_WAKE_Q(wake_q);
    int ret, task_count;
retry:
    ret = get_futex_key(uaddr1, flags, &key1, 0);
    if (ret)
        return ret;
    ret = get_futex_key(uaddr2, flags, &key2, 0);
    if (ret)
        return ret;
retry_private:
    {
        futex_bucket *hb1 = futex_hash(&key1), *hb2 = futex_hash(&key2);
        // Counted before locking, so a waker on the target word does not
        // skip the bucket while sleepers are on their way to it.
        futex_hb_waiters_inc(hb2);
        double_lock_hb(hb1, hb2);
        if (cmpval) {
            u32 curval;
            ret = futex_get_value_locked(&curval, uaddr1);
            if (unlikely(ret)) {
                double_unlock_hb(hb1, hb2);
                futex_hb_waiters_dec(hb2);
                if (get_user(curval, uaddr1))
                    return -EFAULT;
                if (!(flags & FLAGS_SHARED))
                    goto retry_private;
                goto retry;
            }
            if (curval != *cmpval) {
                double_unlock_hb(hb1, hb2);
                futex_hb_waiters_dec(hb2);
                return -EAGAIN;
            }
        }
        task_count = 0;
        ret = 0;
        for (plist_entry &n : list_entries(&hb1->chain.node_list, &plist_entry::node_list)) {
            if (task_count - nr_wake >= nr_requeue)
                break;
            futex_waiter *q = container_of(&n, &futex_waiter::list);
            if (!futex_match(&q->key, &key1))
                continue;
            if (q->pi_state || q->rt_waiter) {
                ret = -EINVAL;
                break;
            }
            if (++task_count <= nr_wake) {
                futex_wake_mark(&wake_q, q);
                continue;
            }
            if (hb1 != hb2) {
                plist_del(&q->list, &hb1->chain);
                futex_hb_waiters_dec(hb1);
                futex_hb_waiters_inc(hb2);
                plist_add(&q->list, &hb2->chain);
                q->lock_ptr = &hb2->lock;
            }
            q->key = key2;
        }
        double_unlock_hb(hb1, hb2);
        wake_up_q(&wake_q);
        futex_hb_waiters_dec(hb2);
    }
    return ret ? ret : task_count;
}
