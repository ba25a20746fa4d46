// Per-task root, working directory and creation mask.
#pragma once

#include <kovra/fs.h>
#include <kovra/seqlock.h>

struct fs_struct {
    int users;
    spinlock_t lock;
    seqcount_t seq;
    int umask;
    int in_exec;
    path root, pwd;
};

extern fs_struct init_fs;

void set_fs_root(fs_struct *fs, const path *p_);
void set_fs_pwd(fs_struct *fs, const path *p_);
void get_fs_root(fs_struct *fs, path *root);
void get_fs_pwd(fs_struct *fs, path *pwd);
fs_struct *copy_fs_struct(fs_struct *old);
void free_fs_struct(fs_struct *fs);
int current_umask();
struct task_struct;
// Detaches the task from its record; the last user frees it.
void exit_fs(task_struct *tsk);
int unshare_fs_struct();
