// Reads, writes and seeks: range checks, the dispatch to a file's read/write
// or iterator methods, and the system calls.

#include <kovra/fs.h>
#include <kovra/file.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/security.h>
#include <kovra/syscalls.h>
#include <kovra/bug.h>
#include <kovra/slab.h>
#include <asm/ptrace.h>

loff_t vfs_setpos(file *f, loff_t offset, loff_t maxsize)
{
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

loff_t generic_file_llseek_size(file *f, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
    switch (whence) {
    case SEEK_END:
        return vfs_setpos(f, offset + eof, maxsize);
    case SEEK_CUR: {
        if (offset == 0)
            return f->f_pos;
        // Concurrent relative seeks on one open file must add up.
        spin_guard g(&f->f_lock);
        return vfs_setpos(f, f->f_pos + offset, maxsize);
    }
    case SEEK_DATA:
        if (static_cast<u64>(offset) >= static_cast<u64>(eof))
            return -ENXIO;
        return vfs_setpos(f, offset, maxsize);
    case SEEK_HOLE:
        if (static_cast<u64>(offset) >= static_cast<u64>(eof))
            return -ENXIO;
        return vfs_setpos(f, eof, maxsize);
    default:
        return vfs_setpos(f, offset, maxsize);
    }
}

loff_t fixed_size_llseek(file *f, loff_t offset, int whence, loff_t size)
{
    if (static_cast<unsigned>(whence) > SEEK_END)
        return -EINVAL;
    return generic_file_llseek_size(f, offset, whence, size, size);
}

loff_t no_seek_end_llseek(file *f, loff_t offset, int whence)
{
    if (static_cast<unsigned>(whence) > SEEK_CUR)
        return -EINVAL;
    return generic_file_llseek_size(f, offset, whence, MAX_LFS_FILESIZE, 0);
}

loff_t no_seek_end_llseek_size(file *f, loff_t offset, int whence, loff_t size)
{
    if (static_cast<unsigned>(whence) > SEEK_CUR)
        return -EINVAL;
    return generic_file_llseek_size(f, offset, whence, size, 0);
}

loff_t default_llseek(file *f, loff_t offset, int whence)
{
    inode *inode = file_inode(f);
    inode_lock(inode);
    loff_t retval;
    switch (whence) {
    case SEEK_END:
        offset += i_size_read(inode);
        break;
    case SEEK_CUR:
        if (offset == 0) {
            retval = f->f_pos;
            goto out;
        }
        offset += f->f_pos;
        break;
    case SEEK_DATA:
        if (offset >= inode->i_size) {
            retval = -ENXIO;
            goto out;
        }
        break;
    case SEEK_HOLE:
        if (offset >= inode->i_size) {
            retval = -ENXIO;
            goto out;
        }
        offset = inode->i_size;
        break;
    default:
        break;
    }
    retval = -EINVAL;
    if (offset >= 0 || (f->f_mode & FILE_MODE_UNSIGNED_OFFSET)) {
        if (offset != f->f_pos) {
            f->f_pos = offset;
            f->f_version = 0;
        }
        retval = offset;
    }
out:
    inode_unlock(inode);
    return retval;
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
    return security_file_permission(f, read_write ? MAY_WRITE : MAY_READ);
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

// Per-call flags of the vectored calls; each equals the KIOCB_ bit it sets.
constexpr int RWF_HIPRI = 0x01;
constexpr int RWF_DSYNC = 0x02;
constexpr int RWF_SYNC = 0x04;
constexpr int RWF_NOWAIT = 0x08;
constexpr int RWF_APPEND = 0x10;
constexpr int RWF_SUPPORTED = RWF_HIPRI | RWF_DSYNC | RWF_SYNC | RWF_NOWAIT | RWF_APPEND;
constexpr int KIOCB_NOIO = 0x100000;

static int kiocb_set_rw_flags(kiocb *ki, int flags)
{
    if (!flags)
        return 0;
    if (flags & ~RWF_SUPPORTED)
        return -EOPNOTSUPP;
    int kiocb_flags = 0;
    if (flags & RWF_NOWAIT) {
        if (!(ki->ki_filp->f_mode & FILE_MODE_NOWAIT))
            return -EOPNOTSUPP;
        kiocb_flags |= KIOCB_NOIO;
    }
    if (flags & RWF_SYNC)
        kiocb_flags |= KIOCB_DSYNC;
    ki->ki_flags |= kiocb_flags | flags;
    return 0;
}

static ssize_t do_iter_readv_writev(file *filp, iov_iter *iter, loff_t *ppos, int type, int flags)
{
    kiocb kiocb;
    init_sync_kiocb(&kiocb, filp);
    int err = kiocb_set_rw_flags(&kiocb, flags);
    if (err)
        return err;
    kiocb.ki_pos = ppos ? *ppos : 0;
    ssize_t ret = type == 0 ? filp->f_op->read_iter(&kiocb, iter) : filp->f_op->write_iter(&kiocb, iter);
    BUG_ON(ret == -EIOCBQUEUED);
    if (ppos)
        *ppos = kiocb.ki_pos;
    return ret;
}

// Files with only the single-buffer methods: one call per segment, stopping
// at the first short transfer; an error after progress reports the progress.
static ssize_t do_loop_readv_writev(file *filp, iov_iter *iter, loff_t *ppos, int type, int flags)
{
    if (flags & ~RWF_HIPRI)
        return -EOPNOTSUPP;
    ssize_t ret = 0;
    while (iov_iter_count(iter)) {
        size_t len;
        char __user *base;
        if (iter_is_ubuf(iter)) {
            base = static_cast<char __user *>(iter->ubuf) + iter->seg_offset;
            len = iov_iter_count(iter);
        } else {
            const iovec *seg = iter->iov;
            base = static_cast<char __user *>(seg->iov_base) + iter->seg_offset;
            len = min(seg->iov_len - iter->seg_offset, iov_iter_count(iter));
            if (!len) {
                // An empty segment in the middle: step over it.
                iter->iov++;
                iter->seg_count--;
                iter->seg_offset = 0;
                continue;
            }
        }
        ssize_t nr = type == 0 ? filp->f_op->read(filp, base, len, ppos) : filp->f_op->write(filp, base, len, ppos);
        if (nr < 0) {
            if (!ret)
                ret = nr;
            break;
        }
        ret += nr;
        if (static_cast<size_t>(nr) != len)
            break;
        iov_iter_advance(iter, static_cast<size_t>(nr));
    }
    return ret;
}

// The checks every iterator transfer makes: an error, 0 when there is
// nothing to move, 1 when the transfer may go ahead.
static int iter_rw_check(file *f, iov_iter *iter, const loff_t *pos, int write)
{
    if (!(f->f_mode & (write ? FILE_MODE_WRITE : FILE_MODE_READ)))
        return -EBADF;
    if (!(f->f_mode & (write ? FILE_MODE_CAN_WRITE : FILE_MODE_CAN_READ)))
        return -EINVAL;
    const size_t tot_len = iov_iter_count(iter);
    if (!tot_len)
        return 0;
    const int err = rw_verify_area(write, f, pos, tot_len);
    return err < 0 ? err : 1;
}

// One vectored transfer; write picks the direction.
static ssize_t do_iter_rw(file *f, iov_iter *iter, loff_t *pos, int flags, int write)
{
    const int ok = iter_rw_check(f, iter, pos, write);
    if (ok <= 0)
        return ok;
    if (write ? f->f_op->write_iter != nullptr : f->f_op->read_iter != nullptr)
        return do_iter_readv_writev(f, iter, pos, write, flags);
    return do_loop_readv_writev(f, iter, pos, write, flags);
}

static ssize_t do_iter_read(file *f, iov_iter *iter, loff_t *pos, int flags)
{
    return do_iter_rw(f, iter, pos, flags, 0);
}

static ssize_t do_iter_write(file *f, iov_iter *iter, loff_t *pos, int flags)
{
    return do_iter_rw(f, iter, pos, flags, 1);
}

ssize_t vfs_iter_read(file *f, iov_iter *iter, loff_t *ppos, int flags)
{
    if (!f->f_op->read_iter)
        return -EINVAL;
    return do_iter_read(f, iter, ppos, flags);
}

ssize_t vfs_iter_write(file *f, iov_iter *iter, loff_t *ppos, int flags)
{
    if (!f->f_op->write_iter)
        return -EINVAL;
    return do_iter_write(f, iter, ppos, flags);
}

ssize_t vfs_iocb_iter_read(file *f, kiocb *iocb, iov_iter *iter)
{
    if (!f->f_op->read_iter)
        return -EINVAL;
    const int ok = iter_rw_check(f, iter, &iocb->ki_pos, 0);
    return ok <= 0 ? ok : f->f_op->read_iter(iocb, iter);
}

ssize_t vfs_iocb_iter_write(file *f, kiocb *iocb, iov_iter *iter)
{
    if (!f->f_op->write_iter)
        return -EINVAL;
    const int ok = iter_rw_check(f, iter, &iocb->ki_pos, 1);
    return ok <= 0 ? ok : f->f_op->write_iter(iocb, iter);
}

ssize_t vfs_readv(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags)
{
    iovec iovstack[UIO_FASTIOV];
    iovec *iov = iovstack;
    iov_iter iter;
    ssize_t ret = import_iovec(IOV_DIR_DEST, vec, static_cast<unsigned>(min(vlen, UIO_MAXIOV + 1UL)), UIO_FASTIOV,
                               &iov, &iter);
    if (ret < 0)
        return ret;
    ret = do_iter_read(f, &iter, pos, flags);
    kfree(iov);
    return ret;
}

ssize_t vfs_writev(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags)
{
    iovec iovstack[UIO_FASTIOV];
    iovec *iov = iovstack;
    iov_iter iter;
    ssize_t ret = import_iovec(IOV_DIR_SOURCE, vec, static_cast<unsigned>(min(vlen, UIO_MAXIOV + 1UL)), UIO_FASTIOV,
                               &iov, &iter);
    if (ret < 0)
        return ret;
    ret = do_iter_write(f, &iter, pos, flags);
    kfree(iov);
    return ret;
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

// Shared by readv and writev: the current position, written back on success.
static ssize_t do_readv_writev(unsigned long fd, const iovec __user *vec, unsigned long vlen, int flags, bool write)
{
    fd_lookup_word f = fdget_pos(static_cast<unsigned>(fd));
    if (fd_empty(f))
        return -EBADF;
    loff_t pos, *ppos = file_ppos(fd_file(f));
    if (ppos) {
        pos = *ppos;
        ppos = &pos;
    }
    ssize_t ret = write ? vfs_writev(fd_file(f), vec, vlen, ppos, flags) : vfs_readv(fd_file(f), vec, vlen, ppos, flags);
    if (ret >= 0 && ppos)
        fd_file(f)->f_pos = pos;
    fdput_pos(f);
    return ret;
}

static ssize_t do_preadv_pwritev(unsigned long fd, const iovec __user *vec, unsigned long vlen, loff_t pos, int flags,
                                 bool write)
{
    if (pos < 0)
        return -EINVAL;
    fd_lookup_word f = fdget(static_cast<unsigned>(fd));
    if (fd_empty(f))
        return -EBADF;
    ssize_t ret = -ESPIPE;
    if (fd_file(f)->f_mode & (write ? FILE_MODE_PWRITE : FILE_MODE_PREAD))
        ret = write ? vfs_writev(fd_file(f), vec, vlen, &pos, flags) : vfs_readv(fd_file(f), vec, vlen, &pos, flags);
    fdput(f);
    return ret;
}

ssize_t ksys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    fd_lookup_word f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    ssize_t ret = -ESPIPE;
    if (fd_file(f)->f_mode & FILE_MODE_PREAD)
        ret = vfs_read(fd_file(f), buf, count, &pos);
    fdput(f);
    return ret;
}

ssize_t ksys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    fd_lookup_word f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    ssize_t ret = -ESPIPE;
    if (fd_file(f)->f_mode & FILE_MODE_PWRITE)
        ret = vfs_write(fd_file(f), buf, count, &pos);
    fdput(f);
    return ret;
}

static const iovec __user *uvec_arg(const pt_regs *regs)
{
    return reinterpret_cast<const iovec __user *>(SC_ARG(regs, 1));
}

long __arm64_sys_readv(const pt_regs *regs) { return do_readv_writev(SC_ARG(regs, 0), uvec_arg(regs), SC_ARG(regs, 2), 0, false); }
long __arm64_sys_writev(const pt_regs *regs) { return do_readv_writev(SC_ARG(regs, 0), uvec_arg(regs), SC_ARG(regs, 2), 0, true); }

// The 64-bit calls take the low position half whole; the high half is unused.
long __arm64_sys_preadv(const pt_regs *regs)
{
    return do_preadv_pwritev(SC_ARG(regs, 0), uvec_arg(regs), SC_ARG(regs, 2), static_cast<loff_t>(SC_ARG(regs, 3)), 0,
                             false);
}

long __arm64_sys_pwritev(const pt_regs *regs)
{
    return do_preadv_pwritev(SC_ARG(regs, 0), uvec_arg(regs), SC_ARG(regs, 2), static_cast<loff_t>(SC_ARG(regs, 3)), 0,
                             true);
}

// Position -1 means the current file position.
static long preadv2_pwritev2(const pt_regs *regs, bool write)
{
    loff_t pos = static_cast<loff_t>(SC_ARG(regs, 3));
    int flags = static_cast<int>(SC_ARG(regs, 5));
    if (pos == -1)
        return do_readv_writev(SC_ARG(regs, 0), uvec_arg(regs), SC_ARG(regs, 2), flags, write);
    return do_preadv_pwritev(SC_ARG(regs, 0), uvec_arg(regs), SC_ARG(regs, 2), pos, flags, write);
}

long __arm64_sys_preadv2(const pt_regs *regs) { return preadv2_pwritev2(regs, false); }
long __arm64_sys_pwritev2(const pt_regs *regs) { return preadv2_pwritev2(regs, true); }

long __arm64_sys_pread64(const pt_regs *regs)
{
    return ksys_pread64(static_cast<unsigned>(SC_ARG(regs, 0)), reinterpret_cast<char __user *>(SC_ARG(regs, 1)),
                        SC_ARG(regs, 2), static_cast<loff_t>(SC_ARG(regs, 3)));
}

long __arm64_sys_pwrite64(const pt_regs *regs)
{
    return ksys_pwrite64(static_cast<unsigned>(SC_ARG(regs, 0)), reinterpret_cast<const char __user *>(SC_ARG(regs, 1)),
                         SC_ARG(regs, 2), static_cast<loff_t>(SC_ARG(regs, 3)));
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
