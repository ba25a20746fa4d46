// The process-control call: per-task and per-process settings that have no
// call of their own. The capability module answers its own options first.

#include "prctl_rules.h"

#include <abi/resource.h>
#include <abi/signal.h>
#include <kovra/binfmts.h>
#include <kovra/cred.h>
#include <kovra/elf.h>
#include <kovra/errno.h>
#include <kovra/file.h>
#include <kovra/fs.h>
#include <kovra/mm.h>
#include <kovra/mount.h>
#include <kovra/pid.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/security.h>
#include <kovra/spinlock.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/spectre.h>

namespace {

constexpr unsigned int EXE_FD_UNCHANGED = 0xffffffffu;

template <typename T>
T __user *uptr(unsigned long addr)
{
    return reinterpret_cast<T __user *>(addr);
}

// ---- Names, timer slack, family ----

int set_name(unsigned long addr)
{
    char comm[TASK_COMM_LEN] = {};
    if (strncpy_from_user(comm, uptr<const char>(addr), TASK_COMM_LEN - 1) < 0)
        return -EFAULT;
    __set_task_comm(current, comm, false);
    return 0;
}

int get_name(unsigned long addr)
{
    char comm[TASK_COMM_LEN];
    __get_task_comm(comm, sizeof(comm), current);
    return copy_to_user(uptr<char>(addr), comm, sizeof(comm)) ? -EFAULT : 0;
}

// Real-time and deadline tasks wake exactly when asked: they keep no slack.
int set_timer_slack(unsigned long ns)
{
    task_struct *me = current;
    const unsigned int policy = me->policy;
    if (policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_DEADLINE)
        return 0;
    WRITE_ONCE(me->timer_slack_ns, ns ? ns : me->default_timer_slack_ns);
    return 0;
}

task_struct *first_thread(task_struct *leader)
{
    return list_entry(leader->signal->thread_head.next, task_struct, thread_node);
}

task_struct *next_thread_of(task_struct *leader, task_struct *t)
{
    list_head *next = t->thread_node.next;
    return next == &leader->signal->thread_head ? nullptr : list_entry(next, task_struct, thread_node);
}

// Marks p as having a subreaper above it; false stops the walk below p.
bool mark_subreaper_below(task_struct *p)
{
    if (p->signal->has_child_subreaper || is_child_reaper(task_pid(p)))
        return false;
    p->signal->has_child_subreaper = 1;
    return true;
}

// Every process below the caller's learns that a subreaper sits above it.
// The walk keeps its place in the tree instead of a stack, so deep trees
// cost no kernel stack.
void propagate_has_child_subreaper(task_struct *caller)
{
    read_lock(&tasklist_lock);
    task_struct *const top = caller->group_leader;
    task_struct *leader = top;
    task_struct *thread = first_thread(leader);
    list_head *pos = thread->children.next;
    for (;;) {
        if (pos != &thread->children) {
            task_struct *child = list_entry(pos, task_struct, sibling);
            pos = pos->next;
            if (mark_subreaper_below(child)) {
                leader = child->group_leader;
                thread = first_thread(leader);
                pos = thread->children.next;
            }
            continue;
        }
        if (task_struct *next = next_thread_of(leader, thread)) {
            thread = next;
            pos = thread->children.next;
            continue;
        }
        if (leader == top)
            break;
        // Back up: continue after this group in its parent's children.
        pos = leader->sibling.next;
        thread = leader->real_parent;
        leader = thread->group_leader;
    }
    read_unlock(&tasklist_lock);
}

int set_child_subreaper(unsigned long on)
{
    current->signal->is_child_subreaper = on != 0;
    if (on)
        propagate_has_child_subreaper(current);
    return 0;
}

// ---- Speculation control ----

spec_ssb_task ssb_task_of(task_struct *p)
{
    spec_ssb_task t = {};
    spec_ssb_from_flags(&t, READ_ONCE(p->atomic_flags), test_bit(TIF_SSBD, &p->thread_info.flags));
    t.kthread = p->flags & PF_KTHREAD;
    t.pstate = p->mm ? &task_pt_regs(p)->pstate : nullptr;
    return t;
}

int get_speculation_ctrl(unsigned long which)
{
    const spec_ssb_task t = ssb_task_of(current);
    return arch_prctl_spec_ctrl_get(&t, which);
}

int set_speculation_ctrl(unsigned long which, unsigned long ctrl)
{
    task_struct *me = current;
    spec_ssb_task t = ssb_task_of(me);
    const int err = arch_prctl_spec_ctrl_set(&t, which, ctrl);
    if (err)
        return err;
    // Only this task changes its own store-bypass bits; the other bits of
    // the word may change under us.
    unsigned long old = READ_ONCE(me->atomic_flags);
    while (!__atomic_compare_exchange_n(&me->atomic_flags, &old, spec_ssb_to_flags(&t, old), false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    if (t.tif_ssbd)
        set_bit(TIF_SSBD, &me->thread_info.flags);
    else
        clear_bit(TIF_SSBD, &me->thread_info.flags);
    return 0;
}

// ---- Address space ----

int set_dumpable_option(unsigned long mode)
{
    if (mode != 0 && mode != SUID_DUMP_USER)
        return -EINVAL;
    set_dumpable(current->mm, static_cast<int>(mode));
    return 0;
}

int set_thp_disable(unsigned long on)
{
    mm_struct *mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    if (on)
        __atomic_fetch_or(&mm->flags, 1UL << MMF_DISABLE_THP, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(&mm->flags, ~(1UL << MMF_DISABLE_THP), __ATOMIC_SEQ_CST);
    mmap_write_unlock(mm);
    return 0;
}

mm_layout_limits layout_limits()
{
    return {mmap_min_addr, TASK_SIZE_MAX, READ_ONCE(current->signal->rlim[RLIMIT_DATA].rlim_cur)};
}

mm_layout layout_of(const mm_struct *mm)
{
    return {mm->start_code, mm->end_code, mm->data_start, mm->data_end, mm->brk_start, mm->brk_end,
            mm->start_stack, mm->arg_start, mm->arg_end, mm->env_start, mm->env_end};
}

void store_layout(mm_struct *mm, const mm_layout &m)
{
    mm->start_code = m.start_code;
    mm->end_code = m.end_code;
    mm->data_start = m.start_data;
    mm->data_end = m.end_data;
    mm->brk_start = m.start_brk;
    mm->brk_end = m.brk;
    mm->start_stack = m.start_stack;
    mm->arg_start = m.arg_start;
    mm->arg_end = m.arg_end;
    mm->env_start = m.env_start;
    mm->env_end = m.env_end;
}

int set_mm_exe_file(mm_struct *mm, unsigned int fd)
{
    file *exe = fget(fd);
    if (!exe)
        return -EBADF;
    inode *ino = file_inode(exe);
    int err = -EACCES;
    if (S_ISREG(ino->i_mode) && !(exe->f_path.mnt && (exe->f_path.mnt->mnt_flags & MNTF_NOEXEC)))
        err = inode_permission(&nop_mnt_idmap, ino, MAY_EXEC);
    if (err) {
        fput(exe);
        return err;
    }
    mmap_write_lock(mm);
    file *old = mm->exe_file;
    mm->exe_file = exe;
    mmap_write_unlock(mm);
    if (old)
        fput(old);
    return 0;
}

// Copies a user auxiliary vector into a zeroed one whose last pair stays
// the terminator.
int read_auxv(unsigned long (&vec)[AT_VECTOR_SIZE], const void __user *src, unsigned long len)
{
    memset(vec, 0, sizeof(vec));
    if (copy_from_user(vec, src, len))
        return -EFAULT;
    vec[AT_VECTOR_SIZE - 2] = 0;
    vec[AT_VECTOR_SIZE - 1] = 0;
    return 0;
}

int set_auxv(mm_struct *mm, unsigned long addr, unsigned long len)
{
    unsigned long vec[AT_VECTOR_SIZE];
    if (len > sizeof(vec))
        return -EINVAL;
    if (int err = read_auxv(vec, uptr<const void>(addr), len))
        return err;
    spin_guard g(&current->alloc_lock);
    memcpy(mm->saved_auxv, vec, sizeof(vec));
    return 0;
}

int set_mm_map(mm_struct *mm, unsigned long sub, unsigned long addr, unsigned long size)
{
    if (sub == PR_SET_MM_MAP_SIZE)
        return put_user(static_cast<unsigned int>(sizeof(prctl_mm_map)), uptr<unsigned int>(addr));
    if (size != sizeof(prctl_mm_map))
        return -EINVAL;
    prctl_mm_map req;
    if (copy_from_user(&req, uptr<const void>(addr), sizeof(req)))
        return -EFAULT;
    const mm_layout map = {req.start_code, req.end_code, req.start_data, req.end_data,
                           req.start_brk,  req.brk,      req.start_stack, req.arg_start,
                           req.arg_end,    req.env_start, req.env_end};
    if (int err = validate_prctl_map_addr(map, layout_limits()))
        return err;
    unsigned long vec[AT_VECTOR_SIZE];
    if (req.auxv_size) {
        if (!req.auxv || req.auxv_size > sizeof(vec))
            return -EINVAL;
        if (int err = read_auxv(vec, req.auxv, req.auxv_size))
            return err;
    }
    if (req.exe_fd != EXE_FD_UNCHANGED) {
        if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (int err = set_mm_exe_file(mm, req.exe_fd))
            return err;
    }
    mmap_read_lock(mm);
    {
        spin_guard g(&mm->arg_lock);
        store_layout(mm, map);
    }
    if (req.auxv_size)
        memcpy(mm->saved_auxv, vec, sizeof(vec));
    mmap_read_unlock(mm);
    return 0;
}

int set_mm_field(mm_struct *mm, unsigned long sub, unsigned long addr) KOVRA_NO_TSA
{
    const mm_layout_limits lim = layout_limits();
    if (addr < lim.min_addr || addr >= lim.task_size)
        return -EINVAL;
    mmap_read_lock(mm);
    int err;
    {
        spin_guard g(&mm->arg_lock);
        mm_layout map = layout_of(mm);
        err = mm_layout_set_field(&map, sub, addr);
        if (!err)
            err = validate_prctl_map_addr(map, lim);
        if (!err && mm_layout_needs_vma(sub) && !find_vma(mm, addr))
            err = -EFAULT;
        if (!err)
            store_layout(mm, map);
    }
    mmap_read_unlock(mm);
    return err;
}

int prctl_set_mm(unsigned long sub, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
    if (arg5 || (arg4 && sub != PR_SET_MM_AUXV && sub != PR_SET_MM_MAP && sub != PR_SET_MM_MAP_SIZE))
        return -EINVAL;
    mm_struct *mm = current->mm;
    if (sub == PR_SET_MM_MAP || sub == PR_SET_MM_MAP_SIZE)
        return set_mm_map(mm, sub, addr, arg4);
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    if (sub == PR_SET_MM_EXE_FILE)
        return set_mm_exe_file(mm, static_cast<unsigned int>(addr));
    if (sub == PR_SET_MM_AUXV)
        return set_auxv(mm, addr, arg4);
    return set_mm_field(mm, sub, addr);
}

long do_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    long error = security_task_prctl(option, arg2, arg3, arg4, arg5);
    if (error != -ENOSYS)
        return error;
    if ((option == PR_SET_IO_FLUSHER || option == PR_GET_IO_FLUSHER) && !capable(CAP_SYS_RESOURCE))
        return -EPERM;
    if (int err = prctl_check_args(option, arg2, arg3, arg4, arg5))
        return err;

    task_struct *me = current;
    switch (option) {
    case PR_SET_PDEATHSIG:
        if (arg2 > _NSIG)
            return -EINVAL;
        me->parent_death_signal = static_cast<int>(arg2);
        return 0;
    case PR_GET_PDEATHSIG:
        return put_user(me->parent_death_signal, uptr<int>(arg2));
    case PR_GET_DUMPABLE:
        return static_cast<long>(READ_ONCE(me->mm->flags) & MMF_DUMPABLE_MASK);
    case PR_SET_DUMPABLE:
        return set_dumpable_option(arg2);
    case PR_GET_TIMING:
        return PR_TIMING_STATISTICAL;
    case PR_SET_TIMING:
        return arg2 == PR_TIMING_STATISTICAL ? 0 : -EINVAL;
    case PR_SET_NAME:
        return set_name(arg2);
    case PR_GET_NAME:
        return get_name(arg2);
    case PR_SET_TIMERSLACK:
        return set_timer_slack(arg2);
    case PR_GET_TIMERSLACK:
        return static_cast<long>(READ_ONCE(me->timer_slack_ns));
    case PR_MCE_KILL:
        return prctl_mce_kill(&me->flags, arg2, arg3);
    case PR_MCE_KILL_GET:
        return prctl_mce_kill_get(me->flags);
    case PR_SET_MM:
        return prctl_set_mm(arg2, arg3, arg4, arg5);
    case PR_SET_CHILD_SUBREAPER:
        return set_child_subreaper(arg2);
    case PR_GET_CHILD_SUBREAPER:
        return put_user(static_cast<int>(me->signal->is_child_subreaper), uptr<int>(arg2));
    case PR_SET_NO_NEW_PRIVS:
        task_set_atomic_flag(me, PFA_NO_NEW_PRIVS, true);
        return 0;
    case PR_GET_NO_NEW_PRIVS:
        return task_no_new_privs(me) ? 1 : 0;
    case PR_GET_TID_ADDRESS:
        return put_user(reinterpret_cast<u64>(me->clear_child_tid), uptr<u64>(arg2));
    case PR_SET_THP_DISABLE:
        return set_thp_disable(arg2);
    case PR_GET_THP_DISABLE:
        return (READ_ONCE(me->mm->flags) >> MMF_DISABLE_THP) & 1;
    case PR_GET_SPECULATION_CTRL:
        return get_speculation_ctrl(arg2);
    case PR_SET_SPECULATION_CTRL:
        return set_speculation_ctrl(arg2, arg3);
    case PR_SET_IO_FLUSHER:
        return prctl_io_flusher(&me->flags, arg2);
    case PR_GET_IO_FLUSHER:
        return (me->flags & PF_IO_FLUSHER) == PF_IO_FLUSHER;
    default:
        // Seccomp, performance counters, the vector length, pointer
        // authentication and tagged addresses are not built.
        return -EINVAL;
    }
}

} // namespace

long __arm64_sys_prctl(const pt_regs *regs)
{
    return do_prctl(static_cast<int>(SC_ARG(regs, 0)), SC_ARG(regs, 1), SC_ARG(regs, 2), SC_ARG(regs, 3),
                    SC_ARG(regs, 4));
}
