// Pipe files: the internal pipefs mount that holds anonymous pipe inodes,
// pipe2, and the open method shared by anonymous pipes and FIFOs.

#include <kovra/pipe_fs_i.h>
#include <kovra/dcache.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/file.h>
#include <kovra/fs_context.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/mount.h>
#include <kovra/panic.h>
#include <kovra/sched.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <kovra/vsprintf.h>
#include <asm/ptrace.h>

namespace {

constexpr unsigned long PIPEFS_MAGIC = 0x50495045;

vfsmount *pipe_mnt;

char *pipefs_dname(dentry *d, char *buffer, int buflen)
{
    char name[32];
    int len = snprintf(name, sizeof(name), "pipe:[%lu]", d->d_inode->i_ino) + 1;
    if (len > buflen)
        return ERR_PTR<char>(-ENAMETOOLONG);
    char *end = buffer + buflen - len;
    memcpy(end, name, static_cast<size_t>(len));
    return end;
}

const dentry_operations pipefs_dentry_operations = {
    .d_dname = pipefs_dname,
};

const super_block_ops pipefs_ops = {
    .statfs = simple_statfs,
};

int pipefs_fill_super(super_block *sb, fs_context *)
{
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = PIPEFS_MAGIC;
    sb->s_op = &pipefs_ops;
    sb->s_d_op = &pipefs_dentry_operations;
    sb->s_time_gran = 1;
    inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0600;
    root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

int pipefs_get_tree(fs_context *fc) { return get_tree_nodev(fc, pipefs_fill_super); }

const fs_context_callbacks pipefs_context_ops = {
    .get_tree = pipefs_get_tree,
};

int pipefs_init_fs_context(fs_context *fc)
{
    fc->ops = &pipefs_context_ops;
    return 0;
}

file_system_type pipe_fs_type = {
    .name = "pipefs",
    .init_fs_context = pipefs_init_fs_context,
    .kill_sb = kill_anon_super,
};

// Pipes have no position: no seeking, no positioned transfers.
void stream_open(file *filp)
{
    filp->f_mode &= ~(FILE_MODE_LSEEK | FILE_MODE_PREAD | FILE_MODE_PWRITE | FILE_MODE_ATOMIC_POS);
    filp->f_mode |= FILE_MODE_STREAM;
}

inode *get_pipe_inode()
{
    inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    pipe_info *pipe = alloc_pipe_info();
    if (!pipe) {
        iput(inode);
        return nullptr;
    }
    inode->i_pipe = pipe;
    pipe->open_files = 2;
    pipe->readers = pipe->writers = 1;
    inode->i_fop = &pipefifo_fops;
    // Never put on a writeback list.
    inode->i_state = I_DIRTY_ALL;
    inode->i_mode = S_IFIFO | 0600;
    inode->i_uid = 0;
    inode->i_gid = 0;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    return inode;
}

file *alloc_pipe_file(const path *p, inode *inode, int flags)
{
    file *f = alloc_empty_file(flags, nullptr);
    if (IS_ERR(f))
        return f;
    f->f_path = *p;
    path_get(p);
    f->f_inode = inode;
    f->f_mapping = inode->i_mapping;
    f->f_op = &pipefifo_fops;
    f->f_mode |= FILE_MODE_OPENED;
    if (f->f_mode & FILE_MODE_READ)
        f->f_mode |= FILE_MODE_CAN_READ;
    if (f->f_mode & FILE_MODE_WRITE)
        f->f_mode |= FILE_MODE_CAN_WRITE;
    f->private_data = inode->i_pipe;
    stream_open(f);
    return f;
}

// Sleeps until the counter moves (a partner opened) or a signal comes.
int wait_for_partner(pipe_info *pipe, u32 *cnt) KOVRA_NO_TSA
{
    u32 cur = *cnt;
    while (cur == READ_ONCE(*cnt)) {
        pipe_unlock(pipe);
        (void)wait_event_interruptible(pipe->rd_wait, cur != READ_ONCE(*cnt));
        pipe_lock(pipe);
        if (signal_pending_state(TASK_INTERRUPTIBLE, current))
            break;
    }
    return cur == *cnt ? -ERESTARTSYS : 0;
}

void wake_up_partner(pipe_info *pipe) { wake_up_interruptible_all(&pipe->rd_wait); }

} // namespace

const file_operations pipefifo_fops = {
    .llseek = no_llseek,
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = fifo_open,
    .release = pipe_release,
};

pipe_info *get_pipe_info(file *file, bool)
{
    auto *pipe = static_cast<pipe_info *>(file->private_data);
    if (file->f_op != &pipefifo_fops || !pipe)
        return nullptr;
    return pipe;
}

void put_pipe_info(inode *inode, pipe_info *pipe)
{
    bool kill = false;
    {
        spin_guard g(&inode->i_lock);
        if (!--pipe->open_files) {
            inode->i_pipe = nullptr;
            kill = true;
        }
    }
    if (kill)
        free_pipe_info(pipe);
}

int create_pipe_files(file **res, int flags)
{
    if (!pipe_mnt)
        return -ENFILE;
    inode *inode = get_pipe_inode();
    if (!inode)
        return -ENFILE;
    auto *pipe = static_cast<pipe_info *>(inode->i_pipe);
    if (flags & O_NOTIFY_PIPE) {
        free_pipe_info(pipe);
        inode->i_pipe = nullptr;
        iput(inode);
        return -ENOPKG;
    }
    static const qstr empty = QSTR_INIT("", 0);
    dentry *d = d_alloc_pseudo(pipe_mnt->mnt_sb, &empty);
    if (!d) {
        free_pipe_info(pipe);
        inode->i_pipe = nullptr;
        iput(inode);
        return -ENOMEM;
    }
    d_instantiate(d, inode);
    path p = {pipe_mnt, d};
    file *wf = alloc_pipe_file(&p, inode, O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT_IO)));
    if (IS_ERR(wf)) {
        free_pipe_info(pipe);
        inode->i_pipe = nullptr;
        dput(d);
        return static_cast<int>(PTR_ERR(wf));
    }
    dput(d); // the write end holds the dentry now
    file *rf = alloc_pipe_file(&wf->f_path, inode, O_RDONLY | (flags & O_NONBLOCK));
    if (IS_ERR(rf)) {
        put_pipe_info(inode, pipe);
        fput(wf);
        return static_cast<int>(PTR_ERR(rf));
    }
    res[0] = rf;
    res[1] = wf;
    return 0;
}

static int __do_pipe_flags(int *fd, file **files, int flags)
{
    if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT_IO | O_NOTIFY_PIPE))
        return -EINVAL;
    int error = create_pipe_files(files, flags);
    if (error)
        return error;
    error = get_unused_fd_flags(static_cast<unsigned>(flags));
    if (error < 0)
        goto err_read_pipe;
    fd[0] = error;
    error = get_unused_fd_flags(static_cast<unsigned>(flags));
    if (error < 0)
        goto err_fdr;
    fd[1] = error;
    return 0;
err_fdr:
    put_unused_fd(static_cast<unsigned>(fd[0]));
err_read_pipe:
    fput(files[0]);
    fput(files[1]);
    return error;
}

int do_pipe_flags(int *fd, int flags)
{
    file *files[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        fd_install(static_cast<unsigned>(fd[0]), files[0]);
        fd_install(static_cast<unsigned>(fd[1]), files[1]);
    }
    return error;
}

// The descriptors are installed only after the numbers reached the caller,
// so a failed call never leaves a descriptor behind.
static long do_pipe2(int __user *fildes, int flags)
{
    file *files[2];
    int fd[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (error)
        return error;
    if (copy_to_user(fildes, fd, sizeof(fd))) {
        fput(files[0]);
        fput(files[1]);
        put_unused_fd(static_cast<unsigned>(fd[0]));
        put_unused_fd(static_cast<unsigned>(fd[1]));
        return -EFAULT;
    }
    fd_install(static_cast<unsigned>(fd[0]), files[0]);
    fd_install(static_cast<unsigned>(fd[1]), files[1]);
    return 0;
}

long __arm64_sys_pipe2(const pt_regs *regs)
{
    return do_pipe2(reinterpret_cast<int __user *>(SC_ARG(regs, 0)), static_cast<int>(SC_ARG(regs, 1)));
}

int fifo_open(inode *inode, file *filp) KOVRA_NO_TSA
{
    filp->f_version = 0;
    pipe_info *pipe;
    {
        spin_lock(&inode->i_lock);
        pipe = static_cast<pipe_info *>(inode->i_pipe);
        if (pipe) {
            pipe->open_files++;
            spin_unlock(&inode->i_lock);
        } else {
            spin_unlock(&inode->i_lock);
            pipe = alloc_pipe_info();
            if (!pipe)
                return -ENOMEM;
            pipe->open_files = 1;
            spin_lock(&inode->i_lock);
            if (inode->i_pipe) {
                // Another opener was quicker: share its pipe.
                static_cast<pipe_info *>(inode->i_pipe)->open_files++;
                spin_unlock(&inode->i_lock);
                free_pipe_info(pipe);
                pipe = static_cast<pipe_info *>(inode->i_pipe);
            } else {
                inode->i_pipe = pipe;
                spin_unlock(&inode->i_lock);
            }
        }
    }
    filp->private_data = pipe;
    mutex_lock(&pipe->mutex);
    stream_open(filp);
    bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
    int ret = 0;
    switch (filp->f_mode & (FILE_MODE_READ | FILE_MODE_WRITE)) {
    case FILE_MODE_READ:
        pipe->reader_opens++;
        if (pipe->readers++ == 0)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->writers) {
            if (filp->f_flags & O_NONBLOCK) {
                // No hang-up is reported until a writer has come and gone.
                filp->f_version = pipe->writer_opens;
            } else if (wait_for_partner(pipe, &pipe->writer_opens)) {
                if (!--pipe->readers)
                    wake_up_interruptible(&pipe->wr_wait);
                ret = -ERESTARTSYS;
            }
        }
        break;
    case FILE_MODE_WRITE:
        if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers) {
            ret = -ENXIO;
            break;
        }
        pipe->writer_opens++;
        if (!pipe->writers++)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->readers && wait_for_partner(pipe, &pipe->reader_opens)) {
            if (!--pipe->writers)
                wake_up_partner(pipe);
            ret = -ERESTARTSYS;
        }
        break;
    case FILE_MODE_READ | FILE_MODE_WRITE:
        pipe->readers++;
        pipe->writers++;
        pipe->reader_opens++;
        pipe->writer_opens++;
        if (pipe->readers == 1 || pipe->writers == 1)
            wake_up_partner(pipe);
        break;
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&pipe->mutex);
    if (ret)
        put_pipe_info(inode, pipe);
    return ret;
}

extern "C" int init_pipe_fs()
{
    int err = register_filesystem(&pipe_fs_type);
    if (err)
        return err;
    pipe_mnt = kern_mount(&pipe_fs_type);
    if (IS_ERR(pipe_mnt)) {
        err = static_cast<int>(PTR_ERR(pipe_mnt));
        pipe_mnt = nullptr;
        unregister_filesystem(&pipe_fs_type);
    }
    return err;
}
fs_initcall(init_pipe_fs);
