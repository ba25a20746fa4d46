// Stand-ins for the futex queue code on host threads: user memory is the
// test's own memory (a word in the first page counts as unmapped), the
// table is sized for four CPUs and timers never fire.

#include <cstdlib>
#include <cstring>

#include <kovra/errno.h>
#include <kovra/futex.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/slab.h>

unsigned int nr_cpu_ids = 4;

namespace {

bool unmapped(const void *p)
{
    return reinterpret_cast<unsigned long>(p) < 4096;
}

} // namespace

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    if (unmapped(from))
        return n;
    std::memcpy(to, from, n);
    return 0;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    if (unmapped(to))
        return n;
    std::memcpy(to, from, n);
    return 0;
}

int futex_get_value_locked(u32 *dest, u32 __user *from)
{
    if (unmapped(from)) {
        *dest = 0;
        return -EFAULT;
    }
    *dest = __atomic_load_n(from, __ATOMIC_SEQ_CST);
    return 0;
}

int futex_cmpxchg_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval)
{
    if (unmapped(uaddr))
        return -EFAULT;
    __atomic_compare_exchange_n(uaddr, &uval, newval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    *curval = uval;
    return 0;
}

int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr)
{
    if (unmapped(uaddr))
        return -EFAULT;
    u32 old = __atomic_load_n(uaddr, __ATOMIC_SEQ_CST), nw;
    do {
        switch (op) {
        case FUTEX_OP_SET: nw = oparg; break;
        case FUTEX_OP_ADD: nw = old + oparg; break;
        case FUTEX_OP_OR: nw = old | oparg; break;
        case FUTEX_OP_ANDN: nw = old & ~oparg; break;
        case FUTEX_OP_XOR: nw = old ^ oparg; break;
        default: return -ENOSYS;
        }
    } while (!__atomic_compare_exchange_n(uaddr, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    *oval = static_cast<int>(old);
    return 0;
}

int fault_in_user_writeable(u32 __user *uaddr)
{
    return unmapped(uaddr) ? -EFAULT : 0;
}

void *kvzalloc(size_t size, gfp_t)
{
    return std::calloc(1, size);
}

void kvfree(const void *p)
{
    std::free(const_cast<void *>(p));
}

int __printk_ratelimit(const char *)
{
    return 1;
}

void wake_q_add_safe(wake_q_head *head, task_struct *task)
{
    wake_q_add(head, task);
    put_task_struct(task);
}

void hrtimer_init_sleeper(hrtimer_sleeper *sl, int, hrtimer_mode)
{
    sl->task = get_current();
}

void hrtimer_sleeper_start_expires(hrtimer_sleeper *, hrtimer_mode) {}

int hrtimer_cancel(hrtimer *)
{
    return 0;
}

long do_no_restart_syscall(restart_block *)
{
    return -EINTR;
}
