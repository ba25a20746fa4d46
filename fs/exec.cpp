// Program execution: collect the arguments, open the file, offer it to each
// registered format in turn and, once one has taken it, report success.

#include <abi/fcntl.h>
#include <kovra/binfmts.h>
#include <kovra/cred.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/file.h>
#include <kovra/fs.h>
#include <kovra/fdtable.h>
#include <kovra/fs_struct.h>
#include <kovra/bug.h>
#include <kovra/mm.h>
#include <kovra/mount.h>
#include <kovra/namei.h>
#include <kovra/pid.h>
#include <kovra/printk.h>
#include <kovra/kernel.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/security.h>
#include <kovra/signal.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <kovra/vsprintf.h>
#include <asm/ptrace.h>

#include "exec_internal.h"

#define __FMODE_EXEC 0x20

static LIST_HEAD(formats);
static DEFINE_RWLOCK(binfmt_lock);

void __register_binfmt(binfmt *fmt, int insert_first)
{
    write_lock(&binfmt_lock);
    if (insert_first)
        list_add(&fmt->node, &formats);
    else
        list_add_tail(&fmt->node, &formats);
    write_unlock(&binfmt_lock);
}

void unregister_binfmt(binfmt *fmt)
{
    write_lock(&binfmt_lock);
    list_del(&fmt->node);
    write_unlock(&binfmt_lock);
}

void set_binfmt(binfmt *fmt)
{
    current->mm->binfmt = fmt;
}

bool path_noexec(const path *p)
{
    return p->mnt->mnt_flags & MNTF_NOEXEC;
}

// ---- The argument area ----
//
// Until the new address space is installed the area lives in kernel pages:
// slot i backs [STACK_TOP_MAX - (i + 1) pages, STACK_TOP_MAX - i pages).

static unsigned long arg_slot(unsigned long pos)
{
    return (STACK_TOP_MAX - 1 - pos) >> PAGE_SHIFT;
}

// The kernel address of pos in the area, allocating the page when writing;
// nullptr when the page is not there (or cannot be).
static char *get_arg_page(bprm *bprm, unsigned long pos, bool write)
{
    const unsigned long slot = arg_slot(pos);
    if (slot >= bprm->arg_pages_max)
        return nullptr;
    if (!bprm->arg_pages[slot]) {
        if (!write)
            return nullptr;
        struct page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        if (!pg)
            return nullptr;
        bprm->arg_pages[slot] = pg;
        bprm->arg_vma_pages = max(bprm->arg_vma_pages, slot + 1);
    }
    return static_cast<char *>(page_address(bprm->arg_pages[slot])) + (pos & ~PAGE_MASK);
}

static void free_arg_pages(bprm *bprm)
{
    if (!bprm->arg_pages)
        return;
    for (unsigned long i = 0; i < bprm->arg_pages_max; i++)
        if (bprm->arg_pages[i])
            __free_page(bprm->arg_pages[i]);
    kfree(bprm->arg_pages);
    bprm->arg_pages = nullptr;
}

// Store len bytes that end at the current position, page piece by page
// piece; from_user picks the source kind.
static int copy_to_arg_area(bprm *bprm, unsigned long pos, const char *src, unsigned long len, bool from_user)
{
    while (len) {
        unsigned long offset = pos + len;
        unsigned long piece = offset & ~PAGE_MASK;
        if (!piece)
            piece = PAGE_SIZE;
        piece = min(piece, len);
        offset -= piece;
        len -= piece;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
        char *dst = get_arg_page(bprm, offset, true);
        if (!dst)
            return -E2BIG;
        if (from_user) {
            if (copy_from_user(dst, src + len, piece)) {
                memset(dst, 0, piece);
                return -EFAULT;
            }
        } else {
            memcpy(dst, src + len, piece);
        }
    }
    return 0;
}

static const char __user *get_user_arg_ptr(const char __user *const __user *argv, int nr)
{
    unsigned long native;
    if (copy_from_user(&native, argv + nr, sizeof(native)))
        return ERR_PTR<const char>(-EFAULT);
    return reinterpret_cast<const char __user *>(native);
}

static int count(const char __user *const __user *argv, int max)
{
    int i = 0;
    if (!argv)
        return 0;
    for (;;) {
        const char __user *p = get_user_arg_ptr(argv, i);
        if (!p)
            break;
        if (IS_ERR(p))
            return -EFAULT;
        if (i >= max)
            return -E2BIG;
        ++i;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
    }
    return i;
}

static int count_strings_kernel(const char *const *argv)
{
    int i;
    if (!argv)
        return 0;
    for (i = 0; argv[i]; ++i) {
        if (i >= MAX_ARG_STRINGS)
            return -E2BIG;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
    }
    return i;
}

static int copy_strings(int argc, const char __user *const __user *argv, bprm *bprm)
{
    while (argc-- > 0) {
        const char __user *str = get_user_arg_ptr(argv, argc);
        if (IS_ERR(str))
            return -EFAULT;
        const long len = strnlen_user(str, MAX_ARG_STRLEN);
        if (!len)
            return -EFAULT;
        if (len > MAX_ARG_STRLEN)
            return -E2BIG;
        const unsigned long pos = bprm->stack_pos - len;
        if (pos < bprm->arg_floor)
            return -E2BIG;
        bprm->stack_pos = pos;
        const int ret = copy_to_arg_area(bprm, pos, str, len, true);
        if (ret)
            return ret;
    }
    return 0;
}

int copy_string_kernel(const char *arg, bprm *bprm)
{
    const unsigned long len = strnlen(arg, MAX_ARG_STRLEN) + 1;
    if (len > MAX_ARG_STRLEN)
        return -E2BIG;
    const unsigned long pos = bprm->stack_pos - len;
    if (pos < bprm->arg_floor)
        return -E2BIG;
    bprm->stack_pos = pos;
    return copy_to_arg_area(bprm, pos, arg, len, false);
}

static int copy_strings_kernel(int argc, const char *const *argv, bprm *bprm)
{
    while (argc-- > 0) {
        const int ret = copy_string_kernel(argv[argc], bprm);
        if (ret < 0)
            return ret;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
    }
    return 0;
}

int remove_arg_zero(bprm *bprm)
{
    if (!bprm->argc)
        return 0;
    for (;;) {
        const char *kaddr = get_arg_page(bprm, bprm->stack_pos, false);
        if (!kaddr)
            return -EFAULT;
        const unsigned long room = PAGE_SIZE - (bprm->stack_pos & ~PAGE_MASK);
        const unsigned long n = strnlen(kaddr, room);
        bprm->stack_pos += n;
        if (n < room)
            break;
    }
    bprm->stack_pos++;
    bprm->argc--;
    return 0;
}

int bprm_change_interp(const char *interp, bprm *bprm)
{
    if (bprm->interp != bprm->filename)
        kfree(bprm->interp);
    bprm->interp = kstrdup(interp, GFP_KERNEL);
    return bprm->interp ? 0 : -ENOMEM;
}

// ---- The execution record ----

static int bprm_stack_limits(bprm *bprm)
{
    // At most a quarter of the stack for strings and pointers, never more
    // than 6 MiB, never less than 128 KiB.
    unsigned long limit = min(6UL << 20, bprm->stack_limit.rlim_cur / 4);
    limit = max(limit, 0x20000UL);
    const unsigned long ptr_size = (static_cast<unsigned long>(max(bprm->argc, 1)) + bprm->envc) * sizeof(void *);
    if (limit <= ptr_size)
        return -E2BIG;
    bprm->arg_floor = bprm->stack_pos - (limit - ptr_size);
    return 0;
}

static bprm *alloc_bprm(int fd, filename *name)
{
    bprm *b = static_cast<bprm *>(kzalloc(sizeof(*b), GFP_KERNEL));
    if (!b)
        return ERR_PTR<bprm>(-ENOMEM);
    int retval = -ENOMEM;
    if (fd == AT_FDCWD || name->name[0] == '/') {
        b->filename = name->name;
    } else {
        if (name->name[0] == '\0') {
            b->fd_path = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
            b->comm_from_dentry = 1;
        } else {
            b->fd_path = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, name->name);
        }
        if (!b->fd_path)
            goto out_free;
        b->filename = b->fd_path;
    }
    b->interp = b->filename;

    b->new_mm = mm_alloc();
    if (!b->new_mm)
        goto out_free;
    {
        spin_guard g(&current->group_leader->alloc_lock);
        const rlimit &stk = current->signal->rlim[RLIMIT_STACK];
        b->stack_limit = {stk.rlim_cur, stk.rlim_max};
    }
    // Room for the largest budget plus the strings a script loader adds.
    b->arg_pages_max = ((6UL << 20) >> PAGE_SHIFT) + 2 * (MAX_ARG_STRLEN >> PAGE_SHIFT) + 2;
    b->arg_pages = static_cast<struct page **>(kcalloc(b->arg_pages_max, sizeof(struct page *), GFP_KERNEL));
    if (!b->arg_pages)
        goto out_free;
    b->stack_pos = STACK_TOP_MAX - sizeof(void *);
    return b;

out_free:
    free_bprm(b);
    return ERR_PTR<bprm>(retval);
}

void free_bprm(bprm *bprm) KOVRA_NO_TSA
{
    if (bprm->cred_guard_held)
        mutex_unlock(&current->signal->cred_guard_mutex);
    if (bprm->new_cred)
        abort_creds(bprm->new_cred);
    if (bprm->new_mm)
        mmput(bprm->new_mm);
    free_arg_pages(bprm);
    if (bprm->exec_file) {
        allow_write_access(bprm->exec_file);
        fput(bprm->exec_file);
    }
    if (bprm->passed_file)
        fput(bprm->passed_file);
    if (bprm->interp != bprm->filename)
        kfree(bprm->interp);
    kfree(bprm->fd_path);
    kfree(bprm);
}

// ---- Opening the file ----

static int deny_write_access(file *f)
{
    atomic_t *count = &f->f_inode->i_writecount;
    int v = atomic_read(count);
    for (;;) {
        if (v > 0)
            return -ETXTBSY;
        if (atomic_try_cmpxchg(count, &v, v - 1))
            return 0;
    }
}

void allow_write_access(file *f)
{
    if (f)
        atomic_inc(&f->f_inode->i_writecount);
}

static file *do_open_execat(int fd, filename *name, int flags)
{
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return ERR_PTR<file>(-EINVAL);
    open_flags open_exec_flags = {
        .open_flag = O_LARGEFILE | __FMODE_EXEC,
        .mode = 0,
        .acc_mode = MAY_EXEC,
        .intent = WALK_OPEN,
        .lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW,
    };
    if (flags & AT_EMPTY_PATH)
        open_exec_flags.lookup_flags |= WALK_EMPTY;

    file *f = do_filp_open(fd, name, &open_exec_flags);
    if (IS_ERR(f))
        return f;
    int err = -EACCES;
    if (!S_ISREG(f->f_inode->i_mode)) {
        pr_warn("exec: not a regular file\n");
        goto exit;
    }
    if (path_noexec(&f->f_path))
        goto exit;
    err = deny_write_access(f);
    if (err)
        goto exit;
    return f;
exit:
    fput(f);
    return ERR_PTR<file>(err);
}

file *open_exec(const char *name)
{
    filename *fname = getname_kernel(name);
    if (IS_ERR(fname))
        return ERR_PTR<file>(PTR_ERR(fname));
    file *f = do_open_execat(AT_FDCWD, fname, 0);
    putname(fname);
    return f;
}

// A program its runner may not read must not be readable through a core
// dump or a trace either.
void would_dump(bprm *bprm, file *f)
{
    if (inode_permission(&nop_mnt_idmap, file_inode(f), MAY_READ) < 0)
        bprm->exec_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

bool fd_is_close_on_exec(int fd)
{
    files_struct *files = current->files;
    if (!files || fd < 0)
        return false;
    spin_guard g(&files->lock);
    const fdtable *fdt = files_fdtable(files);
    const unsigned int n = static_cast<unsigned int>(fd);
    return n < fdt->capacity && (fdt->cloexec_bits[n / BITS_PER_LONG] >> (n % BITS_PER_LONG)) & 1;
}

void do_close_on_exec_files()
{
    files_struct *files = current->files;
    if (!files)
        return;
    for (unsigned int fd = 0;; fd++) {
        bool close = false;
        {
            spin_guard g(&files->lock);
            const fdtable *fdt = files_fdtable(files);
            if (fd >= fdt->capacity)
                return;
            close = (fdt->cloexec_bits[fd / BITS_PER_LONG] >> (fd % BITS_PER_LONG)) & 1;
        }
        if (close)
            close_fd(fd);
    }
}

// ---- The format search ----

static int search_binary_handler(bprm *bprm)
{
    memset(bprm->header_buf, 0, sizeof(bprm->header_buf));
    loff_t pos = 0;
    const ssize_t n = kernel_read(bprm->exec_file, bprm->header_buf, BINPRM_BUF_SIZE, &pos);
    if (n < 0)
        return static_cast<int>(n);
    int retval = security_bprm_check(bprm);
    if (retval)
        return retval;

    retval = -ENOENT;
    read_lock(&binfmt_lock);
    for (binfmt &fmt : list_entries(&formats, &binfmt::node)) {
        read_unlock(&binfmt_lock);
        retval = fmt.load(bprm);
        read_lock(&binfmt_lock);
        if (bprm->committed || retval != -ENOEXEC) {
            read_unlock(&binfmt_lock);
            return retval;
        }
    }
    read_unlock(&binfmt_lock);
    // Formats cannot be loaded on demand, so there is no second walk.
    return retval;
}

static int exec_binprm(bprm *bprm)
{
    for (int depth = 0;; depth++) {
        if (depth > 5)
            return -ELOOP;
        const int ret = search_binary_handler(bprm);
        if (ret < 0)
            return ret;
        if (!bprm->interpreter_file)
            break;
        file *exec = bprm->exec_file;
        bprm->exec_file = bprm->interpreter_file;
        bprm->interpreter_file = nullptr;
        allow_write_access(exec);
        if (!bprm->pass_exec_fd) {
            fput(exec);
            continue;
        }
        if (bprm->passed_file) {
            fput(exec);
            return -ENOEXEC;
        }
        bprm->passed_file = exec;
    }
    return 0;
}

static void set_in_exec(int value)
{
    if (fs_struct *fs = current->fs) {
        spin_guard g(&fs->lock);
        fs->in_exec = value;
    }
}

// Why a set-id exec may be unsafe. A file-system context shared with
// another process would let that process change what the privileged program
// opens; otherwise the context is marked so that a racing clone refuses to
// share it.
static void check_unsafe_exec(bprm *bprm)
{
    task_struct *me = current;
    if (me->ptrace_flags & PT_PTRACED)
        bprm->unsafe_mask |= LSM_UNSAFE_PTRACE;
    if (task_no_new_privs(me))
        bprm->unsafe_mask |= LSM_UNSAFE_NO_NEW_PRIVS;
    fs_struct *fs = me->fs;
    if (!fs)
        return;
    int sharing = 0;
    read_lock(&tasklist_lock);
    for (task_struct &t : list_entries(&me->signal->thread_head, &task_struct::thread_node))
        sharing += (t.fs == fs);
    read_unlock(&tasklist_lock);
    spin_guard g(&fs->lock);
    if (fs->users > sharing)
        bprm->unsafe_mask |= LSM_UNSAFE_SHARE;
    else
        fs->in_exec = 1;
}

static int bprm_execve(bprm *bprm, int fd, filename *name, int flags) KOVRA_NO_TSA
{
    if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
        return -ERESTARTNOINTR;
    bprm->cred_guard_held = 1;
    bprm->new_cred = prepare_exec_creds();
    if (!bprm->new_cred)
        return -ENOMEM;
    check_unsafe_exec(bprm);

    file *f = do_open_execat(fd, name, flags);
    int retval = PTR_ERR(f);
    if (IS_ERR(f))
        goto out_unmark;
    bprm->exec_file = f;
    if (bprm->fd_path && fd_is_close_on_exec(fd))
        bprm->exec_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;

    retval = security_bprm_creds_for_exec(bprm);
    if (retval)
        goto out;
    retval = exec_binprm(bprm);
    if (retval < 0)
        goto out;
    set_in_exec(0);
    return retval;

out:
    // The old image is gone: nothing is left to return to.
    if (bprm->committed && !fatal_signal_pending(current)) {
        set_in_exec(0);
        free_bprm(bprm);
        do_exit(SIGSEGV);
    }
out_unmark:
    set_in_exec(0);
    return retval;
}

// With the string limits known, the file name goes first: it sits at the top
// of the new stack, above the environment and arguments.
static int bprm_copy_filename(bprm *bprm)
{
    int retval = bprm_stack_limits(bprm);
    if (retval < 0)
        return retval;
    retval = copy_string_kernel(bprm->filename, bprm);
    if (retval < 0)
        return retval;
    bprm->exec_pos = bprm->stack_pos;
    return 0;
}

static int do_execveat_common(int fd, filename *name, const char __user *const __user *argv,
                              const char __user *const __user *envp, int flags)
{
    if (IS_ERR(name))
        return PTR_ERR(name);

    bprm *bprm = alloc_bprm(fd, name);
    int retval = PTR_ERR(bprm);
    if (IS_ERR(bprm))
        goto out_ret;

    retval = count(argv, MAX_ARG_STRINGS);
    if (retval == 0)
        pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n", current->comm,
                     bprm->filename);
    if (retval < 0)
        goto out_free;
    bprm->argc = retval;
    retval = count(envp, MAX_ARG_STRINGS);
    if (retval < 0)
        goto out_free;
    bprm->envc = retval;

    retval = bprm_copy_filename(bprm);
    if (retval < 0)
        goto out_free;
    retval = copy_strings(bprm->envc, envp, bprm);
    if (retval < 0)
        goto out_free;
    retval = copy_strings(bprm->argc, argv, bprm);
    if (retval < 0)
        goto out_free;
    // An empty argv would leave argv[0] to be the first environment
    // string, which many programs would then mistake for their name.
    if (bprm->argc == 0) {
        retval = copy_string_kernel("", bprm);
        if (retval < 0)
            goto out_free;
        bprm->argc = 1;
    }
    retval = bprm_execve(bprm, fd, name, flags);
out_free:
    free_bprm(bprm);
out_ret:
    putname(name);
    return retval;
}

int kernel_execve(const char *kernel_filename, const char *const *argv, const char *const *envp)
{
    if (WARN_ON_ONCE(current->flags & PF_KTHREAD))
        return -EINVAL;
    filename *name = getname_kernel(kernel_filename);
    if (IS_ERR(name))
        return PTR_ERR(name);

    bprm *bprm = alloc_bprm(AT_FDCWD, name);
    int retval = PTR_ERR(bprm);
    if (IS_ERR(bprm))
        goto out_ret;

    retval = count_strings_kernel(argv);
    if (WARN_ON_ONCE(retval == 0))
        retval = -EINVAL;
    if (retval < 0)
        goto out_free;
    bprm->argc = retval;
    retval = count_strings_kernel(envp);
    if (retval < 0)
        goto out_free;
    bprm->envc = retval;

    retval = bprm_copy_filename(bprm);
    if (retval < 0)
        goto out_free;
    retval = copy_strings_kernel(bprm->envc, envp, bprm);
    if (retval < 0)
        goto out_free;
    retval = copy_strings_kernel(bprm->argc, argv, bprm);
    if (retval < 0)
        goto out_free;
    retval = bprm_execve(bprm, AT_FDCWD, name, 0);
out_free:
    free_bprm(bprm);
out_ret:
    putname(name);
    return retval;
}

// ---- System calls ----

long __arm64_sys_execve(const pt_regs *regs)
{
    const char __user *path = reinterpret_cast<const char __user *>(SC_ARG(regs, 0));
    auto argv = reinterpret_cast<const char __user *const __user *>(SC_ARG(regs, 1));
    auto envp = reinterpret_cast<const char __user *const __user *>(SC_ARG(regs, 2));
    return do_execveat_common(AT_FDCWD, getname(path), argv, envp, 0);
}

long __arm64_sys_execveat(const pt_regs *regs)
{
    const int fd = static_cast<int>(SC_ARG(regs, 0));
    const char __user *path = reinterpret_cast<const char __user *>(SC_ARG(regs, 1));
    auto argv = reinterpret_cast<const char __user *const __user *>(SC_ARG(regs, 2));
    auto envp = reinterpret_cast<const char __user *const __user *>(SC_ARG(regs, 3));
    const int flags = static_cast<int>(SC_ARG(regs, 4));
    int empty = 0;
    filename *name = getname_flags(path, (flags & AT_EMPTY_PATH) ? WALK_EMPTY : 0, &empty);
    return do_execveat_common(fd, name, argv, envp, flags);
}
