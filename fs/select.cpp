// select and poll: one pass over the descriptors asking each file for its
// readiness, registering on the wait queues that can change it, then sleeps
// until a wake-up, a signal or the absolute deadline.

#include <kovra/poll.h>
#include <kovra/errno.h>
#include <kovra/fdtable.h>
#include <kovra/file.h>
#include <kovra/hrtimer.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/rcupdate.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/signal.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/timekeeping.h>
#include <kovra/uaccess.h>
#include <abi/time.h>
#include <asm/ptrace.h>

struct poll_entry_page {
    poll_entry_page *next;
    poll_wait_entry *next_free;
    poll_wait_entry entries[];
};

namespace {

constexpr u32 POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR | POLLNVAL;
constexpr u32 POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR | POLLNVAL;
constexpr u32 POLLEX_SET = POLLPRI | POLLNVAL;
constexpr size_t SELECT_STACK_BYTES = 256;
constexpr unsigned POLL_STACK_RECORDS = 30;
// Default slack of a task's timed sleeps, in nanoseconds.
constexpr s64 TASK_TIMER_SLACK_NS = 50000;
constexpr s64 MAX_SLACK_NS = 100 * 1000 * 1000;

bool pending_signal() { return signal_pending_state(TASK_INTERRUPTIBLE, current); }

bool poll_table_full(const poll_entry_page *p)
{
    return reinterpret_cast<unsigned long>(p->next_free + 1) > reinterpret_cast<unsigned long>(p) + PAGE_SIZE;
}

int pollwake(wait_entry *wait, unsigned mode, int sync, void *key)
{
    poll_wait_entry *entry = member_container(wait, poll_wait_entry, wait);
    if (key && !(reinterpret_cast<unsigned long>(key) & entry->key))
        return 0;
    auto *pwq = static_cast<poll_wait_set *>(wait->private_);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(pwq->triggered, 1);
    wait_entry dummy = {};
    dummy.private_ = pwq->polling_task;
    return default_wake_function(&dummy, mode, sync, key);
}

poll_wait_entry *poll_get_entry(poll_wait_set *p)
{
    if (p->inline_used < POLL_INLINE_ENTRIES)
        return p->inline_entries + p->inline_used++;
    poll_entry_page *table = p->pages;
    if (!table || poll_table_full(table)) {
        auto *new_table = static_cast<poll_entry_page *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
        if (!new_table) {
            p->error = -ENOMEM;
            return nullptr;
        }
        new_table->next_free = new_table->entries;
        new_table->next = table;
        p->pages = new_table;
        table = new_table;
    }
    return table->next_free++;
}

void __pollwait(file *filp, waitqueue_head *wait_address, poll_wait_table *p)
{
    poll_wait_set *pwq = member_container(p, poll_wait_set, table);
    poll_wait_entry *entry = poll_get_entry(pwq);
    if (!entry)
        return;
    entry->filp = get_file(filp);
    entry->queue = wait_address;
    entry->key = p->key;
    init_waitqueue_entry(&entry->wait, nullptr);
    entry->wait.func = pollwake;
    entry->wait.private_ = pwq;
    add_wait_queue(wait_address, &entry->wait);
}

void free_poll_entry(poll_wait_entry *entry)
{
    remove_wait_queue(entry->queue, &entry->wait);
    fput(entry->filp);
}

s64 timespec_to_ns_saturating(const timespec64 &ts)
{
    if (ts.tv_sec >= KTIME_SEC_MAX)
        return KTIME_MAX;
    return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}

timespec64 now_monotonic()
{
    timespec64 now;
    ktime_get_ts64(&now);
    return now;
}

timespec64 timespec64_add_saturating(timespec64 a, timespec64 b)
{
    timespec64 res = timespec64_add(a, b);
    if (res.tv_sec < a.tv_sec || res.tv_sec < b.tv_sec)
        res = {KTIME_SEC_MAX, 0};
    return res;
}

// Sleeps until woken, the deadline passes or a signal comes; true on the
// deadline.
bool poll_schedule_timeout(poll_wait_set *pwq, const timespec64 *end_time, s64 slack)
{
    bool timed_out = false;
    set_current_state(TASK_INTERRUPTIBLE);
    if (!READ_ONCE(pwq->triggered)) {
        if (!end_time) {
            schedule();
        } else {
            // Woken from the timer interrupt, as the other sleeps are: the
            // deadline must not wait behind the timer thread.
            hrtimer_sleeper t;
            hrtimer_init_sleeper(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
            hrtimer_set_expires_range_ns(&t.timer, timespec_to_ns_saturating(*end_time), static_cast<u64>(slack));
            hrtimer_sleeper_start_expires(&t, HRTIMER_MODE_ABS_HARD);
            if (READ_ONCE(t.task))
                schedule();
            hrtimer_cancel(&t.timer);
            timed_out = READ_ONCE(t.task) == nullptr;
        }
    }
    __set_current_state(TASK_RUNNING);
    __atomic_store_n(&pwq->triggered, 0, __ATOMIC_SEQ_CST);
    return timed_out;
}

} // namespace

void poll_initwait(poll_wait_set *pwq)
{
    init_poll_funcptr(&pwq->table, __pollwait);
    pwq->polling_task = current;
    pwq->triggered = 0;
    pwq->error = 0;
    pwq->pages = nullptr;
    pwq->inline_used = 0;
}

void poll_freewait(poll_wait_set *pwq)
{
    for (int i = 0; i < pwq->inline_used; i++)
        free_poll_entry(pwq->inline_entries + i);
    poll_entry_page *p = pwq->pages;
    while (p) {
        poll_wait_entry *entry = p->next_free;
        do {
            entry--;
            free_poll_entry(entry);
        } while (entry > p->entries);
        poll_entry_page *old = p;
        p = p->next;
        kfree(old);
    }
}

s64 select_estimate_accuracy(const timespec64 *tv)
{
    if (TASK_TIMER_SLACK_NS == 0)
        return 0;
    timespec64 now = now_monotonic();
    timespec64 rem = timespec64_sub(*tv, now);
    s64 divfactor = PRIO_TO_NICE(current->nice_prio) > 0 ? 200 : 1000;
    s64 estimate = 0;
    if (rem.tv_sec >= 0) {
        if (rem.tv_sec > MAX_SLACK_NS / (NSEC_PER_SEC / divfactor))
            estimate = MAX_SLACK_NS;
        else
            estimate = min(rem.tv_nsec / divfactor + rem.tv_sec * (NSEC_PER_SEC / divfactor), MAX_SLACK_NS);
    }
    return max(estimate, TASK_TIMER_SLACK_NS);
}

int poll_select_set_timeout(timespec64 *to, s64 sec, s64 nsec)
{
    if (sec < 0 || nsec < 0 || nsec >= NSEC_PER_SEC)
        return -EINVAL;
    if (!sec && !nsec) {
        *to = {0, 0};
        return 0;
    }
    *to = timespec64_add_saturating(now_monotonic(), {sec, nsec});
    return 0;
}

// Select.

namespace {

struct fd_set_bits {
    unsigned long *in, *out, *ex;
    unsigned long *res_in, *res_out, *res_ex;
};

constexpr unsigned long BITS = 64;

// Checks every requested descriptor is open; the result is one more than
// the highest one requested.
int max_select_fd(unsigned long n, const fd_set_bits *fds)
{
    rcu_read_guard g;
    const unsigned long *open_fds = files_fdtable(current->files)->open_bits;
    unsigned long max = 0;
    unsigned long i = (n + BITS - 1) / BITS;
    while (i) {
        i--;
        unsigned long set = fds->in[i] | fds->out[i] | fds->ex[i];
        if (i == n / BITS && n % BITS)
            set &= ~(~0UL << (n % BITS));
        if (!set)
            continue;
        if (set & ~open_fds[i])
            return -EBADF;
        if (!max)
            max = i * BITS + (BITS - static_cast<unsigned long>(__builtin_clzl(set)));
    }
    return static_cast<int>(max);
}

int do_select(int n, fd_set_bits *fds, timespec64 *end_time)
{
    int retval = max_select_fd(static_cast<unsigned long>(n), fds);
    if (retval < 0)
        return retval;
    n = retval;
    poll_wait_set table;
    poll_initwait(&table);
    poll_wait_table *wait = &table.table;
    bool timed_out = false;
    s64 slack = 0;
    if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
        wait->queue_proc = nullptr;
        timed_out = true;
    }
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);
    retval = 0;
    for (;;) {
        for (unsigned long i = 0, w = 0; i < static_cast<unsigned long>(n); w++) {
            unsigned long in = fds->in[w], out = fds->out[w], ex = fds->ex[w];
            unsigned long all_bits = in | out | ex;
            if (!all_bits) {
                i += BITS;
                continue;
            }
            unsigned long res_in = 0, res_out = 0, res_ex = 0;
            for (unsigned long bit = 1; bit && i < static_cast<unsigned long>(n); bit <<= 1, i++) {
                if (!(bit & all_bits))
                    continue;
                u32 mask = POLLNVAL;
                fd_lookup_word f = fdget(static_cast<unsigned>(i));
                if (!fd_empty(f)) {
                    wait->key = POLLEX_SET | ((in & bit) ? POLLIN_SET : 0) | ((out & bit) ? POLLOUT_SET : 0);
                    mask = vfs_poll(fd_file(f), wait);
                    fdput(f);
                }
                if ((mask & POLLIN_SET) && (in & bit)) {
                    res_in |= bit;
                    retval++;
                    wait->queue_proc = nullptr;
                }
                if ((mask & POLLOUT_SET) && (out & bit)) {
                    res_out |= bit;
                    retval++;
                    wait->queue_proc = nullptr;
                }
                if ((mask & POLLEX_SET) && (ex & bit)) {
                    res_ex |= bit;
                    retval++;
                    wait->queue_proc = nullptr;
                }
            }
            if (res_in)
                fds->res_in[w] = res_in;
            if (res_out)
                fds->res_out[w] = res_out;
            if (res_ex)
                fds->res_ex[w] = res_ex;
        }
        wait->queue_proc = nullptr;
        if (retval || timed_out)
            break;
        if (pending_signal()) {
            retval = -ERESTARTNOHAND;
            break;
        }
        if (table.error) {
            retval = table.error;
            break;
        }
        if (poll_schedule_timeout(&table, end_time, slack))
            timed_out = true;
    }
    poll_freewait(&table);
    return retval;
}

int get_fd_set(unsigned long nr_bytes, void __user *ufdset, unsigned long *fdset)
{
    if (!ufdset) {
        memset(fdset, 0, nr_bytes);
        return 0;
    }
    return copy_from_user(fdset, ufdset, nr_bytes) ? -EFAULT : 0;
}

int set_fd_set(unsigned long nr_bytes, void __user *ufdset, const unsigned long *fdset)
{
    if (ufdset)
        return copy_to_user(ufdset, fdset, nr_bytes) ? -EFAULT : 0;
    return 0;
}

} // namespace

int core_sys_select(int n, void __user *inp, void __user *outp, void __user *exp, timespec64 *end_time)
{
    if (n < 0)
        return -EINVAL;
    {
        rcu_read_guard g;
        unsigned max_fds = files_fdtable(current->files)->capacity;
        if (static_cast<unsigned>(n) > max_fds)
            n = static_cast<int>(max_fds);
    }
    unsigned long stack_fds[SELECT_STACK_BYTES / sizeof(long)];
    unsigned long size = (static_cast<unsigned long>(n) + BITS - 1) / BITS * sizeof(long);
    void *bits = stack_fds;
    if (size > sizeof(stack_fds) / 6) {
        bits = kvmalloc(6 * size, GFP_KERNEL);
        if (!bits)
            return -ENOMEM;
    }
    auto *words = static_cast<unsigned long *>(bits);
    unsigned long nw = size / sizeof(long);
    fd_set_bits fds = {words, words + nw, words + 2 * nw, words + 3 * nw, words + 4 * nw, words + 5 * nw};
    int ret;
    if ((ret = get_fd_set(size, inp, fds.in)) || (ret = get_fd_set(size, outp, fds.out)) ||
        (ret = get_fd_set(size, exp, fds.ex)))
        goto out;
    memset(fds.res_in, 0, 3 * size);
    ret = do_select(n, &fds, end_time);
    if (ret < 0)
        goto out;
    if (set_fd_set(size, inp, fds.res_in) || set_fd_set(size, outp, fds.res_out) ||
        set_fd_set(size, exp, fds.res_ex))
        ret = -EFAULT;
out:
    if (bits != stack_fds)
        kvfree(bits);
    return ret;
}

// Poll.

namespace {

struct poll_list {
    poll_list *next;
    unsigned len;
    pollfd entries[];
};

constexpr unsigned POLLFD_PER_PAGE = (PAGE_SIZE - sizeof(poll_list)) / sizeof(pollfd);

u32 do_pollfd(pollfd *pollfd, poll_wait_table *pwait)
{
    int fd = pollfd->fd;
    if (fd < 0)
        return 0;
    fd_lookup_word f = fdget(static_cast<unsigned>(fd));
    if (fd_empty(f))
        return POLLNVAL;
    u32 filter = (static_cast<u16>(pollfd->events) & 0x27FFU) | POLLERR | POLLHUP;
    pwait->key = filter;
    u32 mask = vfs_poll(fd_file(f), pwait) & filter;
    fdput(f);
    return mask;
}

int do_poll(poll_list *list, poll_wait_set *wait, timespec64 *end_time)
{
    poll_wait_table *pt = &wait->table;
    bool timed_out = false;
    s64 slack = 0;
    if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
        pt->queue_proc = nullptr;
        timed_out = true;
    }
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);
    int count = 0;
    for (;;) {
        for (poll_list *walk = list; walk; walk = walk->next) {
            for (unsigned k = 0; k < walk->len; k++) {
                pollfd *pfd = &walk->entries[k];
                u32 mask = do_pollfd(pfd, pt);
                pfd->revents = static_cast<s16>(mask);
                if (mask) {
                    count++;
                    pt->queue_proc = nullptr;
                }
            }
        }
        pt->queue_proc = nullptr;
        if (!count) {
            count = wait->error;
            if (pending_signal())
                count = -ERESTARTNOHAND;
        }
        if (count || timed_out)
            break;
        if (poll_schedule_timeout(wait, end_time, slack))
            timed_out = true;
    }
    return count;
}

} // namespace

int do_sys_poll(pollfd __user *ufds, unsigned int nfds, timespec64 *end_time)
{
    if (nfds > current->signal->rlim[7].rlim_cur)
        return -EINVAL;
    alignas(poll_list) char stack_pps[sizeof(poll_list) + POLL_STACK_RECORDS * sizeof(pollfd)];
    auto *head = reinterpret_cast<poll_list *>(stack_pps);
    poll_list *walk = head;
    unsigned len = min(nfds, POLL_STACK_RECORDS);
    unsigned todo = nfds;
    int err = -EFAULT;
    int fdcount;
    poll_wait_set table;
    walk->next = nullptr;
    walk->len = 0;
    for (;;) {
        walk->len = len;
        if (!len)
            break;
        if (copy_from_user(walk->entries, ufds + (nfds - todo), sizeof(pollfd) * walk->len))
            goto out_fds;
        todo -= walk->len;
        if (!todo)
            break;
        len = min(todo, POLLFD_PER_PAGE);
        walk = walk->next =
            static_cast<poll_list *>(kmalloc(sizeof(poll_list) + sizeof(pollfd) * len, GFP_KERNEL));
        if (!walk) {
            err = -ENOMEM;
            goto out_fds;
        }
        walk->next = nullptr;
        walk->len = 0;
    }
    poll_initwait(&table);
    fdcount = do_poll(head, &table, end_time);
    poll_freewait(&table);
    {
        unsigned done = 0;
        for (walk = head; walk; walk = walk->next) {
            for (unsigned j = 0; j < walk->len; j++, done++)
                if (put_user(walk->entries[j].revents, &ufds[done].revents))
                    goto out_fds;
        }
    }
    err = fdcount;
out_fds:
    walk = head->next;
    while (walk) {
        poll_list *pos = walk;
        walk = walk->next;
        kfree(pos);
    }
    return err;
}

// Restores the caller's signal mask unless a signal is about to be
// delivered with the temporary one, then reports the remaining time.
static long poll_select_finish(const timespec64 *end_time, __kernel_timespec __user *p, long ret)
{
    if (ret != -ERESTARTNOHAND)
        restore_saved_sigmask();
    if (!p || !end_time || (!end_time->tv_sec && !end_time->tv_nsec))
        return ret;
    timespec64 rts = timespec64_sub(*end_time, now_monotonic());
    if (rts.tv_sec < 0)
        rts = {0, 0};
    __kernel_timespec out = {rts.tv_sec, rts.tv_nsec};
    if (!copy_to_user(p, &out, sizeof(out)))
        return ret;
    return ret == -ERESTARTNOHAND ? -EINTR : ret;
}

static int read_timeout(const __kernel_timespec __user *tsp, timespec64 *to)
{
    __kernel_timespec ts;
    if (copy_from_user(&ts, tsp, sizeof(ts)))
        return -EFAULT;
    return poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec);
}

long __arm64_sys_ppoll(const pt_regs *regs)
{
    auto __user *ufds = reinterpret_cast<pollfd __user *>(SC_ARG(regs, 0));
    auto nfds = static_cast<unsigned>(SC_ARG(regs, 1));
    auto __user *tsp = reinterpret_cast<__kernel_timespec __user *>(SC_ARG(regs, 2));
    timespec64 end_time, *to = nullptr;
    if (tsp) {
        to = &end_time;
        int err = read_timeout(tsp, to);
        if (err)
            return err;
    }
    int err = set_user_sigmask(reinterpret_cast<const u64 __user *>(SC_ARG(regs, 3)), SC_ARG(regs, 4));
    if (err)
        return err;
    long ret = do_sys_poll(ufds, nfds, to);
    return poll_select_finish(to, tsp, ret);
}

long __arm64_sys_pselect6(const pt_regs *regs)
{
    auto __user *tsp = reinterpret_cast<__kernel_timespec __user *>(SC_ARG(regs, 4));
    auto __user *sig = reinterpret_cast<const u64 __user *>(SC_ARG(regs, 5));
    u64 pack[2] = {0, 0};
    if (sig && copy_from_user(pack, sig, sizeof(pack)))
        return -EFAULT;
    timespec64 end_time, *to = nullptr;
    if (tsp) {
        to = &end_time;
        int err = read_timeout(tsp, to);
        if (err)
            return err;
    }
    int err = set_user_sigmask(reinterpret_cast<const u64 __user *>(pack[0]), pack[1]);
    if (err)
        return err;
    long ret = core_sys_select(static_cast<int>(SC_ARG(regs, 0)), reinterpret_cast<void __user *>(SC_ARG(regs, 1)),
                               reinterpret_cast<void __user *>(SC_ARG(regs, 2)),
                               reinterpret_cast<void __user *>(SC_ARG(regs, 3)), to);
    return poll_select_finish(to, tsp, ret);
}
