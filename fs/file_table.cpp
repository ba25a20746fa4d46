// Open-file records: allocation under the system-wide limit, references and
// the final release.

#include <kovra/cdev.h>
#include <kovra/fs.h>
#include <kovra/mount.h>
#include <kovra/errno.h>
#include <kovra/printk.h>
#include <kovra/slab.h>

namespace {

kmem_cache *filp_cachep;
atomic_long_t nr_files;

struct files_stat_struct {
    unsigned long nr_files;
    unsigned long nr_free_files;
    unsigned long max_files;
};
files_stat_struct files_stat = {0, 0, 8192};

void file_free_rcu(rcu_callback *head)
{
    file *f = member_container(head, file, f_u.f_rcuhead);
    kmem_cache_free(filp_cachep, f);
}

void file_free(file *f)
{
    if (!(f->f_mode & FILE_MODE_NOACCOUNT))
        atomic_long_dec(&nr_files);
    call_rcu(&f->f_u.f_rcuhead, file_free_rcu);
}

int init_file(file *f, int flags, const cred *cred)
{
    f->f_cred = cred;
    atomic_long_set(&f->f_count, 1);
    spin_lock_init(&f->f_lock);
    mutex_init(&f->f_pos_lock);
    f->f_flags = static_cast<u32>(flags);
    f->f_mode = OPEN_FMODE(flags);
    return 0;
}

// Releases everything an opened file holds.
void __fput(file *f)
{
    dentry *d = f->f_path.dentry;
    vfsmount *mnt = f->f_path.mnt;
    inode *inode = f->f_inode;
    u32 mode = f->f_mode;
    if (!(mode & FILE_MODE_OPENED))
        goto out;
    if (f->f_op && f->f_op->release)
        f->f_op->release(inode, f);
    // The open of a character device pinned its driver record.
    if (S_ISCHR(inode->i_mode) && inode->i_cdev)
        cdev_put(inode->i_cdev);
    if (mode & FILE_MODE_WRITER) {
        atomic_dec(&inode->i_writecount);
        mnt_drop_write(mnt);
    }
    dput(d);
    mntput(mnt);
out:
    file_free(f);
}

} // namespace

u32 OPEN_FMODE(int flags)
{
    return static_cast<u32>(((flags + 1) & O_ACCMODE));
}

file *alloc_empty_file(int flags, const cred *cred)
{
    if (static_cast<unsigned long>(atomic_long_read(&nr_files)) >= files_stat.max_files) {
        pr_info("VFS: file-max limit %lu reached\n", files_stat.max_files);
        return ERR_PTR<file>(-ENFILE);
    }
    auto *f = static_cast<file *>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
    if (!f)
        return ERR_PTR<file>(-ENOMEM);
    init_file(f, flags, cred);
    atomic_long_inc(&nr_files);
    return f;
}

file *alloc_empty_file_noaccount(int flags, const cred *cred)
{
    auto *f = static_cast<file *>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
    if (!f)
        return ERR_PTR<file>(-ENOMEM);
    init_file(f, flags, cred);
    f->f_mode |= FILE_MODE_NOACCOUNT;
    return f;
}

// Releases happen at once: nothing here holds locks a release could need.
void fput(file *f)
{
    if (atomic_long_dec_and_test(&f->f_count))
        __fput(f);
}

void __fput_sync(file *f) { fput(f); }

void flush_delayed_fput() {}

unsigned long get_max_files() { return files_stat.max_files; }

void files_init()
{
    filp_cachep = kmem_cache_create("filp", sizeof(file), alignof(file), SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

void files_maxfiles_init()
{
    // The compiled default stands until memory sizing is available here.
}
