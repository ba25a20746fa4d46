// Replacing the process image: give up the old address space, install the
// new one, move the argument area to its final place.

#include <kovra/binfmts.h>
#include <kovra/bug.h>
#include <kovra/cred.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/mm.h>
#include <kovra/mount.h>
#include <kovra/printk.h>
#include <kovra/kernel.h>
#include <kovra/security.h>
#include <kovra/futex.h>
#include <kovra/sched.h>
#include <kovra/signal.h>
#include <kovra/sched_task.h>
#include <kovra/spinlock.h>
#include <kovra/string.h>
#include <kovra/uaccess.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>

#include "exec_internal.h"

#define PF_FORKNOEXEC 0x00000040
#define PF_RANDOMIZE 0x00400000
#define READ_IMPLIES_EXEC 0x0400000
#define PER_CLEAR_ON_SETID_BITS 0x740000u

// What a program that changed its ids may dump: by default nothing, since its
// memory may hold what only the new identity should see.
int suid_dumpable = 0;

void set_dumpable(mm_struct *mm, int value)
{
    if (WARN_ON(static_cast<unsigned>(value) > SUID_DUMP_ROOT))
        return;
    // Other bits of the word change concurrently.
    unsigned long old = READ_ONCE(mm->flags);
    for (;;) {
        const unsigned long updated = (old & ~MMF_DUMPABLE_MASK) | static_cast<unsigned long>(value);
        const unsigned long seen = __atomic_compare_exchange_n(&mm->flags, &old, updated, false, __ATOMIC_SEQ_CST,
                                                               __ATOMIC_RELAXED);
        if (seen)
            return;
    }
}

void __set_task_comm(task_struct *tsk, const char *buf, bool)
{
    spin_guard g(&tsk->alloc_lock);
    const size_t n = strnlen(buf, TASK_COMM_LEN - 1);
    memcpy(tsk->comm, buf, n);
    memset(tsk->comm + n, 0, TASK_COMM_LEN - n);
}

char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk)
{
    spin_guard g(&tsk->alloc_lock);
    if (!buf_size)
        return buf;
    const size_t n = strnlen(tsk->comm, min(buf_size - 1, static_cast<size_t>(TASK_COMM_LEN)));
    memcpy(buf, tsk->comm, n);
    memset(buf + n, 0, buf_size - n);
    return buf;
}

static int exec_mmap(mm_struct *mm) KOVRA_NO_TSA
{
    task_struct *tsk = current;
    mm_struct *old_mm = tsk->mm;
    if (old_mm && mmap_read_lock_killable(old_mm))
        return -EINTR;
    mm_struct *active_mm;
    {
        spin_guard g(&tsk->alloc_lock);
        arch_local_irq_disable();
        active_mm = tsk->active_mm;
        tsk->active_mm = mm;
        tsk->mm = mm;
        switch_mm_irqs_off(active_mm, mm, tsk);
        arch_local_irq_enable();
    }
    if (old_mm) {
        mmap_read_unlock(old_mm);
        tsk->signal->maxrss = max(tsk->signal->maxrss, old_mm->rss_high_water);
        mmput(old_mm);
        return 0;
    }
    mmdrop(active_mm);
    return 0;
}

// A set-id file hands its owner or group to the new program. The mode and
// ids are read again under the inode lock: a chmod or chown racing with the
// exec must not leave the program running as an owner it no longer has.
static void bprm_fill_uid(bprm *bprm, file *f)
{
    if (task_no_new_privs(current))
        return;
    if (f->f_path.mnt && (f->f_path.mnt->mnt_flags & MNTF_NOSUID))
        return;
    inode *ino = file_inode(f);
    if (!(READ_ONCE(ino->i_mode) & (S_ISUID | S_ISGID)))
        return;

    inode_lock(ino);
    const umode_t mode = ino->i_mode;
    const kuid_t uid = ino->i_uid;
    const kgid_t gid = ino->i_gid;
    const int err = inode_permission(&nop_mnt_idmap, ino, MAY_EXEC);
    inode_unlock(ino);
    if (err || !uid_valid(uid) || !gid_valid(gid))
        return;

    if (mode & S_ISUID) {
        bprm->personality_clear |= PER_CLEAR_ON_SETID_BITS;
        bprm->new_cred->euid = uid;
    }
    if ((mode & (S_ISGID | 0010)) == (S_ISGID | 0010)) {
        bprm->personality_clear |= PER_CLEAR_ON_SETID_BITS;
        bprm->new_cred->egid = gid;
    }
}

static int bprm_creds_from_file(bprm *bprm)
{
    file *f = bprm->creds_from_passed_file ? bprm->passed_file : bprm->exec_file;
    bprm_fill_uid(bprm, f);
    return security_bprm_creds_from_file(bprm, f);
}

int begin_new_exec(bprm *bprm)
{
    task_struct *me = current;
    int retval = bprm_creds_from_file(bprm);
    if (retval)
        return retval;
    // Killing the other threads of the process needs group-wide signals;
    // until they exist a multi-threaded process keeps its image.
    if (!thread_group_empty(me))
        return -EAGAIN;
    bprm->committed = 1;
    futex_exec_release(me);

    do_close_on_exec_files();
    if (bprm->new_mm->exe_file)
        fput(bprm->new_mm->exe_file);
    bprm->new_mm->exe_file = bprm->exec_file;
    get_file(bprm->exec_file);
    would_dump(bprm, bprm->exec_file);

    retval = exec_mmap(bprm->new_mm);
    if (retval)
        return retval;
    bprm->new_mm = nullptr;

    me->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_NOFREEZE | PF_NO_SETAFFINITY);
    flush_thread();
    me->personality &= ~bprm->personality_clear;
    if (bprm->secure_exec) {
        me->parent_death_signal = 0;
        bprm->stack_limit.rlim_cur = min(bprm->stack_limit.rlim_cur, 0x800000UL);
    }
    // The old image's signal stack means nothing to the new one.
    me->sas_ss_sp = 0;
    me->sas_ss_size = 0;
    me->sas_ss_flags = 0;
    const cred *old = current_cred();
    if ((bprm->exec_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) || old->euid != old->uid ||
        old->egid != old->gid)
        set_dumpable(me->mm, suid_dumpable);
    else
        set_dumpable(me->mm, SUID_DUMP_USER);

    const char *name = bprm->filename;
    if (bprm->comm_from_dentry) {
        name = reinterpret_cast<const char *>(bprm->exec_file->f_path.dentry->d_name.name);
    } else {
        for (const char *p = name; *p; p++)
            if (*p == '/')
                name = p + 1;
    }
    __set_task_comm(me, name, true);
    me->self_exec_id++;
    // Handlers point into the old image: caught signals go back to their
    // defaults, ignored ones stay ignored.
    flush_signal_handlers(me, 0);

    security_bprm_committing_creds(bprm);
    commit_creds(bprm->new_cred);
    bprm->new_cred = nullptr;
    security_bprm_committed_creds(bprm);
    return 0;
}

void setup_new_exec(bprm *bprm) KOVRA_NO_TSA
{
    mm_struct *mm = current->mm;
    arch_pick_mmap_layout(mm);
    mm->task_size = TASK_SIZE_MAX;
    bprm->cred_guard_held = 0;
    mutex_unlock(&current->signal->cred_guard_mutex);
}

void finalize_exec(bprm *bprm)
{
    spin_guard g(&current->group_leader->alloc_lock);
    current->signal->rlim[RLIMIT_STACK] = {bprm->stack_limit.rlim_cur, bprm->stack_limit.rlim_max};
}

// Copy the argument pages, collected in kernel memory, to the top of the
// new stack area.
static int copy_arg_pages(bprm *bprm, unsigned long stack_top)
{
    for (unsigned long i = 0; i < bprm->arg_vma_pages; i++) {
        struct page *pg = bprm->arg_pages[i];
        if (!pg)
            continue;
        void __user *dst = reinterpret_cast<void __user *>(stack_top - (i + 1) * PAGE_SIZE);
        if (copy_to_user(dst, page_address(pg), PAGE_SIZE))
            return -EFAULT;
    }
    return 0;
}

int setup_arg_pages(bprm *bprm, unsigned long stack_top, int executable_stack)
{
    mm_struct *mm = current->mm;
    stack_top = ((stack_top & ~15UL) + PAGE_SIZE - 1) & PAGE_MASK;
    const unsigned long size = max(bprm->arg_vma_pages, 1UL) * PAGE_SIZE;
    if (stack_top < mmap_min_addr || size >= stack_top - mmap_min_addr)
        return -ENOMEM;

    const unsigned long shift = STACK_TOP_MAX - stack_top;
    bprm->stack_pos -= shift;
    mm->arg_start = bprm->stack_pos;
    if (bprm->loader_pos)
        bprm->loader_pos -= shift;
    bprm->exec_pos -= shift;

    unsigned long vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_STACK | VM_ACCOUNT;
    if (current->personality & READ_IMPLIES_EXEC)
        vm_flags |= VM_EXEC;
    if (executable_stack == EXSTACK_ENABLE_X)
        vm_flags |= VM_EXEC;
    else if (executable_stack == EXSTACK_DISABLE_X)
        vm_flags &= ~VM_EXEC;
    vm_flags |= mm->default_area_flags;
    if (vm_flags & VM_EXEC)
        pr_warn_once("process '%s' started with executable stack\n", current->comm);

    // The area reaches down by the stack limit, but no more than its own
    // size plus 128 KiB.
    const unsigned long reach = min(bprm->stack_limit.rlim_cur & PAGE_MASK, size + 0x20000UL);
    const unsigned long start = stack_top - max(size, reach);

    if (mmap_write_lock_killable(mm))
        return -EINTR;
    vm_area_struct *area = vm_area_alloc(mm);
    int ret = -ENOMEM;
    if (area) {
        area->vm_start = start;
        area->vm_end = stack_top;
        area->vm_flags = vm_flags;
        vma_set_page_prot(area);
        ret = insert_vm_struct(mm, area);
        if (ret)
            vm_area_free(area);
        else
            vm_stat_account(mm, vm_flags, static_cast<long>((stack_top - start) >> PAGE_SHIFT));
    }
    mm->start_stack = bprm->stack_pos;
    mmap_write_unlock(mm);
    if (ret)
        return ret;
    return copy_arg_pages(bprm, stack_top);
}
