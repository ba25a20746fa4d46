// Per-task root and working directory.

#include <kovra/fs_struct.h>
#include <kovra/errno.h>
#include <kovra/mount.h>
#include <kovra/sched.h>
#include <kovra/slab.h>
#include <kovra/syscalls.h>
#include <asm/ptrace.h>

fs_struct init_fs = {
    .users = 1,
    .lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
    .seq = SEQCNT_ZERO(init_fs.seq),
    .umask = 0022,
    .in_exec = 0,
    .root = {},
    .pwd = {},
};

void set_fs_root(fs_struct *fs, const path *p)
{
    path old;
    path_get(p);
    {
        spin_guard g(&fs->lock);
        write_seqcount_begin(&fs->seq);
        old = fs->root;
        fs->root = *p;
        write_seqcount_end(&fs->seq);
    }
    if (old.dentry)
        path_put(&old);
}

void set_fs_pwd(fs_struct *fs, const path *p)
{
    path old;
    path_get(p);
    {
        spin_guard g(&fs->lock);
        write_seqcount_begin(&fs->seq);
        old = fs->pwd;
        fs->pwd = *p;
        write_seqcount_end(&fs->seq);
    }
    if (old.dentry)
        path_put(&old);
}

void get_fs_root(fs_struct *fs, path *root)
{
    spin_guard g(&fs->lock);
    *root = fs->root;
    path_get(root);
}

void get_fs_pwd(fs_struct *fs, path *pwd)
{
    spin_guard g(&fs->lock);
    *pwd = fs->pwd;
    path_get(pwd);
}

fs_struct *copy_fs_struct(fs_struct *old)
{
    auto *fs = static_cast<fs_struct *>(kzalloc(sizeof(fs_struct), GFP_KERNEL));
    if (!fs)
        return nullptr;
    fs->users = 1;
    spin_lock_init(&fs->lock);
    seqcount_init(&fs->seq);
    spin_guard g(&old->lock);
    fs->umask = old->umask;
    fs->root = old->root;
    path_get(&fs->root);
    fs->pwd = old->pwd;
    path_get(&fs->pwd);
    return fs;
}

void free_fs_struct(fs_struct *fs)
{
    path_put(&fs->root);
    path_put(&fs->pwd);
    kfree(fs);
}

// Lock order: the task's lock, then the record's.
void exit_fs(task_struct *tsk)
{
    fs_struct *fs = tsk->fs;
    if (!fs)
        return;
    bool kill;
    {
        spin_guard t(&tsk->alloc_lock);
        spin_guard g(&fs->lock);
        tsk->fs = nullptr;
        kill = !--fs->users;
    }
    if (kill)
        free_fs_struct(fs);
}

int unshare_fs_struct()
{
    fs_struct *fs = current->fs;
    fs_struct *new_fs = copy_fs_struct(fs);
    if (!new_fs)
        return -ENOMEM;
    bool kill;
    {
        spin_guard t(&current->alloc_lock);
        spin_guard g(&fs->lock);
        kill = !--fs->users;
        current->fs = new_fs;
    }
    if (kill)
        free_fs_struct(fs);
    return 0;
}

int current_umask()
{
    return current->fs->umask;
}

long __arm64_sys_umask(const pt_regs *regs)
{
    fs_struct *fs = current->fs;
    int mask = static_cast<int>(SC_ARG(regs, 0)) & S_IRWXUGO;
    return __atomic_exchange_n(&fs->umask, mask, __ATOMIC_RELAXED);
}
