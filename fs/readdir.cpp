// Directory reading: iterate_dir under the directory lock and getdents64.

#include <kovra/fs.h>
#include <kovra/file.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/security.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <asm/ptrace.h>

struct kovra_dirent64 {
    u64 d_ino;
    s64 d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};
static_assert(sizeof(kovra_dirent64) == 24 && __builtin_offsetof(kovra_dirent64, d_name) == 19);

int iterate_dir(file *f, readdir_context *ctx)
{
    inode *inode = file_inode(f);
    if (!f->f_op->iterate_shared && !f->f_op->iterate)
        return -ENOTDIR;
    if (const int err = security_file_permission(f, MAY_READ))
        return err;
    inode_lock_shared(inode);
    int res = -ENOENT;
    if (!IS_DEADDIR(inode)) {
        ctx->pos = f->f_pos;
        res = f->f_op->iterate_shared ? f->f_op->iterate_shared(f, ctx) : f->f_op->iterate(f, ctx);
        f->f_pos = ctx->pos;
    }
    inode_unlock_shared(inode);
    return res;
}

namespace {

struct getdents_callback64 {
    readdir_context ctx;
    kovra_dirent64 __user *current_dir;
    int prev_reclen;
    int count;
    int error;
};

bool filldir64(readdir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned d_type)
{
    auto *buf = member_container(ctx, getdents_callback64, ctx);
    int reclen = static_cast<int>(ALIGN_UP(__builtin_offsetof(kovra_dirent64, d_name) + namlen + 1, 8));
    buf->error = -EINVAL;
    if (reclen > buf->count)
        return false;
    int prev_reclen = buf->prev_reclen;
    if (prev_reclen) {
        // The previous entry's offset is this entry's position.
        auto *prev = reinterpret_cast<kovra_dirent64 __user *>(reinterpret_cast<char __user *>(buf->current_dir) -
                                                               prev_reclen);
        s64 off = offset;
        if (copy_to_user(&prev->d_off, &off, sizeof(off)))
            goto efault;
    }
    {
        alignas(8) char tmp[sizeof(kovra_dirent64) + NAME_MAX + 8];
        auto *d = reinterpret_cast<kovra_dirent64 *>(tmp);
        memset(tmp, 0, static_cast<size_t>(reclen));
        d->d_ino = ino;
        d->d_off = 0;
        d->d_reclen = static_cast<unsigned short>(reclen);
        d->d_type = static_cast<unsigned char>(d_type);
        memcpy(d->d_name, name, static_cast<size_t>(namlen));
        if (copy_to_user(buf->current_dir, tmp, static_cast<unsigned long>(reclen)))
            goto efault;
    }
    buf->prev_reclen = reclen;
    buf->current_dir = reinterpret_cast<kovra_dirent64 __user *>(reinterpret_cast<char __user *>(buf->current_dir) +
                                                                 reclen);
    buf->count -= reclen;
    return true;
efault:
    buf->error = -EFAULT;
    return false;
}

} // namespace

long __arm64_sys_getdents64(const pt_regs *regs)
{
    auto *dirent = reinterpret_cast<kovra_dirent64 __user *>(SC_ARG(regs, 1));
    unsigned int count = static_cast<unsigned int>(SC_ARG(regs, 2));
    getdents_callback64 buf = {};
    buf.ctx.actor = filldir64;
    buf.current_dir = dirent;
    buf.count = static_cast<int>(min(count, 0x7ffff000u));
    if (!access_ok(dirent, count))
        return -EFAULT;
    fd_lookup_word f = fdget_pos(static_cast<unsigned>(SC_ARG(regs, 0)));
    if (fd_empty(f))
        return -EBADF;
    long error = iterate_dir(fd_file(f), &buf.ctx);
    if (error >= 0)
        error = buf.error;
    if (buf.prev_reclen) {
        auto *last = reinterpret_cast<kovra_dirent64 __user *>(reinterpret_cast<char __user *>(buf.current_dir) -
                                                               buf.prev_reclen);
        s64 off = buf.ctx.pos;
        if (copy_to_user(&last->d_off, &off, sizeof(off)))
            error = -EFAULT;
        else
            error = static_cast<long>(buf.ctx.pos >= 0 ? static_cast<long>(min(count, 0x7ffff000u)) - buf.count : 0);
    }
    fdput_pos(f);
    return error;
}
