// Path-based file operations for start-up code.
#pragma once

#include <kovra/fs.h>

int init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
               void *data_page);
int init_chdir(const char *filename);
int init_chroot(const char *filename);
int init_chown(const char *filename, kuid_t user, kgid_t group, int flags);
int init_chmod(const char *filename, umode_t mode);
int init_eaccess(const char *filename);
int init_stat_mode(const char *filename, int flags);
int init_mknod(const char *filename, umode_t mode, unsigned int dev);
int init_link(const char *oldname, const char *newname);
int init_symlink(const char *oldname, const char *newname);
int init_unlink(const char *pathname);
int init_mkdir(const char *pathname, umode_t mode);
int init_rmdir(const char *pathname);
int init_utimes(const char *filename, timespec64 *ts);
int init_dup(file *f_);
