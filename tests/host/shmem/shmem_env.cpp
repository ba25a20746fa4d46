// Stand-ins of the tmpfs page tests: the VFS helpers the page code calls,
// reduced to what a lone inode needs.

#include <kovra/fs.h>
#include <kovra/shmem_fs.h>
#include <kovra/stat.h>

int setattr_prepare(mnt_idmap *, dentry *, attr_change *) { return 0; }
void setattr_copy(mnt_idmap *, inode *, const attr_change *) {}
void generic_fillattr(mnt_idmap *, inode *, stat_result *) {}
int inode_newsize_ok(const inode *, loff_t offset) { return offset < 0 ? -EINVAL : 0; }
timespec64 current_time(inode *) { return {}; }
void clear_inode(inode *) {}
bool noop_dirty_folio(address_space *, struct folio *) { return false; }
int noop_fsync(file *, loff_t, loff_t, int) { return 0; }
ssize_t generic_file_write_iter(kiocb *, iov_iter *) { return -EINVAL; }
loff_t generic_file_llseek_size(file *, loff_t offset, int, loff_t, loff_t) { return offset; }
loff_t vfs_setpos(file *f, loff_t offset, loff_t) { return f->f_pos = offset; }

unsigned long shmem_test_inodes_freed;
void shmem_free_inode(super_block *) { shmem_test_inodes_freed++; }

// Kernel-memory iterators only: user copies are plain copies.
#include <kovra/sched.h>
#include <cstdlib>
#include <cstring>

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
    memcpy(to, from, n);
    return 0;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
    memcpy(to, from, n);
    return 0;
}
unsigned long __copy_from_user_inatomic_nocache(void *to, const void *from, unsigned long n)
{
    return copy_from_user(to, from, n);
}
unsigned long __copy_from_user_flushcache(void *to, const void *from, unsigned n) { return copy_from_user(to, from, n); }
unsigned long clear_user(void *to, unsigned long n)
{
    memset(to, 0, n);
    return 0;
}
size_t fault_in_readable(const char *, size_t) { return 0; }
size_t fault_in_safe_writeable(const char *, size_t) { return 0; }
void memcpy_flushcache(void *dst, const void *src, size_t n) { memcpy(dst, src, n); }
void fput(file *) {}

task_struct *get_current()
{
    static task_struct *task = static_cast<task_struct *>(calloc(1, sizeof(task_struct)));
    return task;
}
