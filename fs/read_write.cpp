// Reads, writes and seeks: range checks, the dispatch to a file's read/write
// or iterator methods, and the system calls.

#include <kovra/fs.h>
#include <kovra/file.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/syscalls.h>
#include <asm/ptrace.h>

loff_t generic_file_llseek_size(file *f, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
    switch (whence) {
    case SEEK_END:
        offset += eof;
        break;
    case SEEK_CUR:
        if (offset == 0)
            return f->f_pos;
        offset += f->f_pos;
        break;
    case SEEK_DATA:
        if (offset < 0 || offset >= eof)
            return -ENXIO;
        break;
    case SEEK_HOLE:
        if (offset < 0 || offset >= eof)
            return -ENXIO;
        offset = eof;
        break;
    case SEEK_SET:
        break;
    default:
        return -EINVAL;
    }
    if (offset < 0 && !(f->f_mode & FILE_MODE_UNSIGNED_OFFSET))
        return -EINVAL;
    if (offset > maxsize)
        return -EINVAL;
    if (offset != f->f_pos) {
        f->f_pos = offset;
        f->f_version = 0;
    }
    return offset;
}

loff_t generic_file_llseek(file *f, loff_t offset, int whence)
{
    inode *inode = f->f_mapping->host;
    return generic_file_llseek_size(f, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

loff_t no_llseek(file *, loff_t, int) { return -ESPIPE; }

loff_t vfs_llseek(file *f, loff_t offset, int whence)
{
    if (!(f->f_mode & FILE_MODE_LSEEK))
        return -ESPIPE;
    return f->f_op->llseek(f, offset, whence);
}

int rw_verify_area(int read_write, file *f, const loff_t *ppos, size_t count)
{
    (void)read_write;
    if (static_cast<ssize_t>(count) < 0)
        return -EINVAL;
    if (ppos) {
        loff_t pos = *ppos;
        if (pos < 0) {
            if (!(f->f_mode & FILE_MODE_UNSIGNED_OFFSET))
                return -EINVAL;
        } else if (count > static_cast<size_t>(__LONG_LONG_MAX__ - pos)) {
            if (!(f->f_mode & FILE_MODE_UNSIGNED_OFFSET))
                return -EINVAL;
        }
    }
    return 0;
}

static ssize_t new_sync_read(file *filp, iov_iter *iter, loff_t *ppos)
{
    kiocb kiocb;
    init_sync_kiocb(&kiocb, filp);
    kiocb.ki_pos = ppos ? *ppos : 0;
    ssize_t ret = filp->f_op->read_iter(&kiocb, iter);
    if (ppos)
        *ppos = kiocb.ki_pos;
    return ret;
}

static ssize_t new_sync_write(file *filp, iov_iter *iter, loff_t *ppos)
{
    kiocb kiocb;
    init_sync_kiocb(&kiocb, filp);
    kiocb.ki_pos = ppos ? *ppos : 0;
    ssize_t ret = filp->f_op->write_iter(&kiocb, iter);
    if (ret > 0 && ppos)
        *ppos = kiocb.ki_pos;
    return ret;
}

ssize_t kernel_read(file *f, void *buf, size_t count, loff_t *pos)
{
    if (!(f->f_mode & FILE_MODE_READ) || !(f->f_mode & FILE_MODE_CAN_READ))
        return -EINVAL;
    int ret = rw_verify_area(0, f, pos, count);
    if (ret)
        return ret;
    count = min(count, static_cast<size_t>(RW_COUNT_MAX));
    kvec iov = {buf, count};
    iov_iter iter;
    iov_iter_kvec(&iter, IOV_DIR_DEST, &iov, 1, count);
    return f->f_op->read_iter ? new_sync_read(f, &iter, pos) : -EINVAL;
}

ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos)
{
    if (!(f->f_mode & FILE_MODE_WRITE) || !(f->f_mode & FILE_MODE_CAN_WRITE))
        return -EINVAL;
    int ret = rw_verify_area(1, f, pos, count);
    if (ret)
        return ret;
    count = min(count, static_cast<size_t>(RW_COUNT_MAX));
    kvec iov = {const_cast<void *>(buf), count};
    iov_iter iter;
    iov_iter_kvec(&iter, IOV_DIR_SOURCE, &iov, 1, count);
    return f->f_op->write_iter ? new_sync_write(f, &iter, pos) : -EINVAL;
}

ssize_t vfs_read(file *f, char __user *buf, size_t count, loff_t *pos)
{
    if (!(f->f_mode & FILE_MODE_READ))
        return -EBADF;
    if (!(f->f_mode & FILE_MODE_CAN_READ))
        return -EINVAL;
    if (!access_ok(buf, count))
        return -EFAULT;
    int ret = rw_verify_area(0, f, pos, count);
    if (ret)
        return ret;
    count = min(count, static_cast<size_t>(RW_COUNT_MAX));
    if (f->f_op->read)
        return f->f_op->read(f, buf, count, pos);
    iov_iter iter;
    iov_iter_ubuf(&iter, IOV_DIR_DEST, buf, count);
    return new_sync_read(f, &iter, pos);
}

ssize_t vfs_write(file *f, const char __user *buf, size_t count, loff_t *pos)
{
    if (!(f->f_mode & FILE_MODE_WRITE))
        return -EBADF;
    if (!(f->f_mode & FILE_MODE_CAN_WRITE))
        return -EINVAL;
    if (!access_ok(buf, count))
        return -EFAULT;
    int ret = rw_verify_area(1, f, pos, count);
    if (ret)
        return ret;
    count = min(count, static_cast<size_t>(RW_COUNT_MAX));
    if (f->f_op->write)
        return f->f_op->write(f, buf, count, pos);
    iov_iter iter;
    iov_iter_ubuf(&iter, IOV_DIR_SOURCE, const_cast<char __user *>(buf), count);
    return new_sync_write(f, &iter, pos);
}

// Streams have no position: their methods get none.
static loff_t *file_ppos(file *f) { return (f->f_mode & FILE_MODE_STREAM) ? nullptr : &f->f_pos; }

static long ksys_read(unsigned int fd, char __user *buf, size_t count)
{
    fd_lookup_word f = fdget_pos(fd);
    if (fd_empty(f))
        return -EBADF;
    loff_t pos, *ppos = file_ppos(fd_file(f));
    if (ppos) {
        pos = *ppos;
        ppos = &pos;
    }
    ssize_t ret = vfs_read(fd_file(f), buf, count, ppos);
    if (ret >= 0 && ppos)
        fd_file(f)->f_pos = pos;
    fdput_pos(f);
    return ret;
}

static long ksys_write(unsigned int fd, const char __user *buf, size_t count)
{
    fd_lookup_word f = fdget_pos(fd);
    if (fd_empty(f))
        return -EBADF;
    loff_t pos, *ppos = file_ppos(fd_file(f));
    if (ppos) {
        pos = *ppos;
        ppos = &pos;
    }
    ssize_t ret = vfs_write(fd_file(f), buf, count, ppos);
    if (ret >= 0 && ppos)
        fd_file(f)->f_pos = pos;
    fdput_pos(f);
    return ret;
}

long __arm64_sys_read(const pt_regs *regs)
{
    return ksys_read(static_cast<unsigned>(SC_ARG(regs, 0)), reinterpret_cast<char __user *>(SC_ARG(regs, 1)),
                     SC_ARG(regs, 2));
}

long __arm64_sys_write(const pt_regs *regs)
{
    return ksys_write(static_cast<unsigned>(SC_ARG(regs, 0)),
                      reinterpret_cast<const char __user *>(SC_ARG(regs, 1)), SC_ARG(regs, 2));
}

long __arm64_sys_lseek(const pt_regs *regs)
{
    unsigned whence = static_cast<unsigned>(SC_ARG(regs, 2));
    fd_lookup_word f = fdget_pos(static_cast<unsigned>(SC_ARG(regs, 0)));
    if (fd_empty(f))
        return -EBADF;
    long retval = -EINVAL;
    if (whence <= SEEK_HOLE)
        retval = vfs_llseek(fd_file(f), static_cast<loff_t>(SC_ARG(regs, 1)), static_cast<int>(whence));
    fdput_pos(f);
    return retval;
}

long __arm64_sys_dup3(const pt_regs *regs)
{
    return ksys_dup3(static_cast<unsigned>(SC_ARG(regs, 0)), static_cast<unsigned>(SC_ARG(regs, 1)),
                     static_cast<int>(SC_ARG(regs, 2)));
}
