// Descriptor tables: allocation of the lowest free number, installation,
// lookup and closing, and growth of the table.

#include <kovra/fdtable.h>
#include <kovra/file.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <asm/ptrace.h>

unsigned int sysctl_nr_open = 1024 * 1024;

files_struct init_files = {
    .sharers = ATOMIC_INIT(1),
    .resizing = false,
    .table = &init_files.embedded_table,
    .embedded_table =
        {
            .capacity = NR_OPEN_DEFAULT,
            .slots = &init_files.embedded_slots[0],
            .cloexec_bits = &init_files.embedded_cloexec_word,
            .open_bits = &init_files.embedded_open_word,
            .full_words_bits = &init_files.embedded_full_word,
            .rcu = {},
        },
    .lock = __SPIN_LOCK_UNLOCKED(init_files.lock),
    .lowest_free_hint = 0,
    .embedded_cloexec_word = 0,
    .embedded_open_word = 0,
    .embedded_full_word = 0,
    .embedded_slots = {},
};

namespace {

constexpr unsigned BITS_PER_WORD = 64;

bool test_bit_in(const unsigned long *map, unsigned n) { return (map[n / 64] >> (n % 64)) & 1; }
void set_bit_in(unsigned long *map, unsigned n) { map[n / 64] |= 1UL << (n % 64); }
void clear_bit_in(unsigned long *map, unsigned n) { map[n / 64] &= ~(1UL << (n % 64)); }

void __set_open_fd(unsigned fd, fdtable *fdt)
{
    set_bit_in(fdt->open_bits, fd);
    unsigned w = fd / BITS_PER_WORD;
    if (!~fdt->open_bits[w])
        set_bit_in(fdt->full_words_bits, w);
}

void __clear_open_fd(unsigned fd, fdtable *fdt)
{
    clear_bit_in(fdt->open_bits, fd);
    clear_bit_in(fdt->full_words_bits, fd / BITS_PER_WORD);
}

// First clear bit at or after start, skipping full words.
unsigned find_next_fd(fdtable *fdt, unsigned start)
{
    unsigned maxfd = fdt->capacity;
    for (unsigned w = start / BITS_PER_WORD; w < maxfd / BITS_PER_WORD; w++) {
        if (test_bit_in(fdt->full_words_bits, w))
            continue;
        unsigned long word = ~fdt->open_bits[w];
        if (w == start / BITS_PER_WORD)
            word &= ~0UL << (start % BITS_PER_WORD);
        if (word)
            return w * BITS_PER_WORD + static_cast<unsigned>(__builtin_ctzl(word));
    }
    return maxfd;
}

fdtable *alloc_fdtable(unsigned nr)
{
    nr = (nr + BITS_PER_WORD) & ~(BITS_PER_WORD - 1);
    unsigned pow = BITS_PER_WORD;
    while (pow < nr)
        pow <<= 1;
    nr = min(pow, sysctl_nr_open);
    auto *fdt = static_cast<fdtable *>(kzalloc(sizeof(fdtable), GFP_KERNEL));
    if (!fdt)
        return nullptr;
    fdt->capacity = nr;
    fdt->slots = static_cast<file **>(kvzalloc(nr * sizeof(file *), GFP_KERNEL));
    size_t words = nr / BITS_PER_WORD;
    auto *bits = static_cast<unsigned long *>(kvzalloc((2 * words + (words + 63) / 64) * sizeof(long), GFP_KERNEL));
    if (!fdt->slots || !bits) {
        kvfree(fdt->slots);
        kvfree(bits);
        kfree(fdt);
        return nullptr;
    }
    fdt->open_bits = bits;
    fdt->cloexec_bits = bits + words;
    fdt->full_words_bits = bits + 2 * words;
    return fdt;
}

void free_fdtable_rcu(rcu_callback *rcu)
{
    fdtable *fdt = member_container(rcu, fdtable, rcu);
    kvfree(fdt->slots);
    kvfree(fdt->open_bits);
    kfree(fdt);
}

void copy_fdtable(fdtable *nfdt, const fdtable *ofdt)
{
    unsigned words = ofdt->capacity / BITS_PER_WORD;
    memcpy(nfdt->slots, ofdt->slots, ofdt->capacity * sizeof(file *));
    memcpy(nfdt->open_bits, ofdt->open_bits, words * sizeof(long));
    memcpy(nfdt->cloexec_bits, ofdt->cloexec_bits, words * sizeof(long));
    for (unsigned w = 0; w < words; w++)
        if (!~ofdt->open_bits[w])
            set_bit_in(nfdt->full_words_bits, w);
}

// Grows the table to hold nr; called and returns with the lock held.
int expand_files(files_struct *files, unsigned nr) KOVRA_NO_TSA
{
    fdtable *fdt = files_fdtable(files);
    if (nr < fdt->capacity)
        return 0;
    if (nr >= sysctl_nr_open)
        return -EMFILE;
    spin_unlock(&files->lock);
    fdtable *nfdt = alloc_fdtable(nr + 1);
    spin_lock(&files->lock);
    if (!nfdt)
        return -ENOMEM;
    fdt = files_fdtable(files);
    if (nr < fdt->capacity) {
        free_fdtable_rcu(&nfdt->rcu);
        return 0;
    }
    copy_fdtable(nfdt, fdt);
    __atomic_store_n(&files->table, nfdt, __ATOMIC_RELEASE);
    if (fdt != &files->embedded_table)
        call_rcu(&fdt->rcu, free_fdtable_rcu);
    return 1;
}

file *files_lookup_fd_raw(files_struct *files, unsigned fd)
{
    fdtable *fdt = __atomic_load_n(&files->table, __ATOMIC_ACQUIRE);
    if (fd >= fdt->capacity)
        return nullptr;
    return __atomic_load_n(&fdt->slots[fd], __ATOMIC_ACQUIRE);
}

file *__fget(unsigned fd, u32 mask)
{
    files_struct *files = current->files;
    rcu_read_guard g;
    for (;;) {
        file *f = files_lookup_fd_raw(files, fd);
        if (!f)
            return nullptr;
        if (f->f_mode & mask)
            return nullptr;
        long c = atomic_long_read(&f->f_count);
        if (c == 0)
            continue;
        if (!atomic_long_try_cmpxchg(&f->f_count, &c, c + 1))
            continue;
        if (files_lookup_fd_raw(files, fd) != f) {
            fput(f);
            continue;
        }
        return f;
    }
}

} // namespace

int alloc_fd(unsigned start, unsigned end, unsigned flags) KOVRA_NO_TSA
{
    files_struct *files = current->files;
    spin_lock(&files->lock);
    int error;
repeat:
    fdtable *fdt = files_fdtable(files);
    unsigned fd = max(start, files->lowest_free_hint);
    if (fd < fdt->capacity)
        fd = find_next_fd(fdt, fd);
    error = -EMFILE;
    if (fd >= end)
        goto out;
    error = expand_files(files, fd);
    if (error < 0)
        goto out;
    if (error)
        goto repeat;
    if (start <= files->lowest_free_hint)
        files->lowest_free_hint = fd + 1;
    __set_open_fd(fd, fdt);
    if (flags & O_CLOEXEC)
        set_bit_in(fdt->cloexec_bits, fd);
    else
        clear_bit_in(fdt->cloexec_bits, fd);
    error = static_cast<int>(fd);
out:
    spin_unlock(&files->lock);
    return error;
}

int get_unused_fd_flags(unsigned flags) { return alloc_fd(0, sysctl_nr_open, flags); }

static void __put_unused_fd(files_struct *files, unsigned fd)
{
    fdtable *fdt = files_fdtable(files);
    __clear_open_fd(fd, fdt);
    if (fd < files->lowest_free_hint)
        files->lowest_free_hint = fd;
}

void put_unused_fd(unsigned int fd)
{
    files_struct *files = current->files;
    spin_guard g(&files->lock);
    __put_unused_fd(files, fd);
}

void fd_install(unsigned int fd, file *f)
{
    files_struct *files = current->files;
    spin_guard g(&files->lock);
    fdtable *fdt = files_fdtable(files);
    WARN_ON(fdt->slots[fd] != nullptr);
    __atomic_store_n(&fdt->slots[fd], f, __ATOMIC_RELEASE);
}

file *close_fd_get_file(unsigned int fd)
{
    files_struct *files = current->files;
    spin_guard g(&files->lock);
    fdtable *fdt = files_fdtable(files);
    if (fd >= fdt->capacity)
        return nullptr;
    file *f = fdt->slots[fd];
    if (f) {
        __atomic_store_n(&fdt->slots[fd], static_cast<file *>(nullptr), __ATOMIC_RELEASE);
        __put_unused_fd(files, fd);
    }
    return f;
}

int close_fd(unsigned int fd)
{
    file *f = close_fd_get_file(fd);
    if (!f)
        return -EBADF;
    return filp_close(f, current->files);
}

file *fget(unsigned int fd) { return __fget(fd, FILE_MODE_PATH); }
file *fget_raw(unsigned int fd) { return __fget(fd, 0); }

// A task that is the only user of its table can skip the reference.
static fd_lookup_word __fget_light(unsigned fd, u32 mask)
{
    files_struct *files = current->files;
    if (atomic_read(&files->sharers) == 1) {
        file *f = files_lookup_fd_raw(files, fd);
        if (!f || (f->f_mode & mask))
            return {0};
        return {reinterpret_cast<unsigned long>(f)};
    }
    file *f = __fget(fd, mask);
    if (!f)
        return {0};
    return {reinterpret_cast<unsigned long>(f) | FDPUT_FPUT};
}

fd_lookup_word fdget(unsigned int fd) { return __fget_light(fd, FILE_MODE_PATH); }

fd_lookup_word fdget_pos(unsigned int fd) KOVRA_NO_TSA
{
    fd_lookup_word f = fdget(fd);
    file *filp = fd_file(f);
    if (filp && (filp->f_mode & FILE_MODE_ATOMIC_POS) && atomic_long_read(&filp->f_count) > 1) {
        f.word |= FDPUT_POS_UNLOCK;
        mutex_lock(&filp->f_pos_lock);
    }
    return f;
}

void fdput(fd_lookup_word f)
{
    if (f.word & FDPUT_FPUT)
        fput(fd_file(f));
}

void fdput_pos(fd_lookup_word f) KOVRA_NO_TSA
{
    if (f.word & FDPUT_POS_UNLOCK)
        mutex_unlock(&fd_file(f)->f_pos_lock);
    fdput(f);
}

// Puts file at fd, closing what was there; fd must be within the limit.
int replace_fd(unsigned fd, file *f, unsigned flags) KOVRA_NO_TSA
{
    files_struct *files = current->files;
    if (fd >= sysctl_nr_open)
        return -EBADF;
    spin_lock(&files->lock);
    int err = expand_files(files, fd);
    if (err < 0) {
        spin_unlock(&files->lock);
        return err;
    }
    fdtable *fdt = files_fdtable(files);
    file *tofree = fdt->slots[fd];
    if (!tofree && test_bit_in(fdt->open_bits, fd)) {
        spin_unlock(&files->lock);
        return -EBUSY;
    }
    get_file(f);
    __atomic_store_n(&fdt->slots[fd], f, __ATOMIC_RELEASE);
    __set_open_fd(fd, fdt);
    if (flags & O_CLOEXEC)
        set_bit_in(fdt->cloexec_bits, fd);
    else
        clear_bit_in(fdt->cloexec_bits, fd);
    spin_unlock(&files->lock);
    if (tofree)
        filp_close(tofree, files);
    return 0;
}

static unsigned long nofile_limit() { return current->signal->rlim[7].rlim_cur; }

int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
    if ((flags & ~O_CLOEXEC) != 0)
        return -EINVAL;
    if (oldfd == newfd)
        return -EINVAL;
    if (newfd >= nofile_limit())
        return -EBADF;
    file *f = fget_raw(oldfd);
    if (!f)
        return -EBADF;
    int err = replace_fd(newfd, f, static_cast<unsigned>(flags));
    fput(f);
    // A table that cannot grow that far has no such descriptor.
    if (err == -EMFILE)
        err = -EBADF;
    return err < 0 ? err : static_cast<int>(newfd);
}

int ksys_dup(unsigned int fildes)
{
    file *f = fget_raw(fildes);
    if (!f)
        return -EBADF;
    int ret = alloc_fd(0, static_cast<unsigned>(min(nofile_limit(), 0xffffffffUL)), 0);
    if (ret >= 0)
        fd_install(static_cast<unsigned>(ret), f);
    else
        fput(f);
    return ret;
}

bool get_close_on_exec(unsigned int fd)
{
    rcu_read_guard g;
    fdtable *fdt = files_fdtable(current->files);
    return fd < fdt->capacity && test_bit_in(fdt->cloexec_bits, fd);
}

void set_close_on_exec(unsigned int fd, bool flag)
{
    files_struct *files = current->files;
    spin_guard g(&files->lock);
    fdtable *fdt = files_fdtable(files);
    if (fd >= fdt->capacity)
        return;
    if (flag)
        set_bit_in(fdt->cloexec_bits, fd);
    else
        clear_bit_in(fdt->cloexec_bits, fd);
}

// Takes the file out of fd and frees the number; the caller closes the file.
static file *pick_file(files_struct *files, unsigned fd) KOVRA_REQUIRES(files->lock)
{
    fdtable *fdt = files_fdtable(files);
    if (fd >= fdt->capacity)
        return nullptr;
    file *f = fdt->slots[fd];
    if (f) {
        __atomic_store_n(&fdt->slots[fd], static_cast<file *>(nullptr), __ATOMIC_RELEASE);
        __put_unused_fd(files, fd);
    }
    return f;
}

int __close_range(unsigned int fd, unsigned int max_fd, unsigned int flags) KOVRA_NO_TSA
{
    if (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC))
        return -EINVAL;
    if (fd > max_fd)
        return -EINVAL;
    files_struct *files = current->files;
    files_struct *copy = nullptr;
    if ((flags & CLOSE_RANGE_UNSHARE) && atomic_read(&files->sharers) > 1) {
        int err = 0;
        copy = dup_fd(files, &err);
        if (!copy)
            return err;
        files = copy;
    }
    if (flags & CLOSE_RANGE_CLOEXEC) {
        spin_guard g(&files->lock);
        fdtable *fdt = files_fdtable(files);
        max_fd = min(max_fd, fdt->capacity - 1);
        for (unsigned n = fd; n <= max_fd && fd <= max_fd; n++)
            set_bit_in(fdt->cloexec_bits, n);
    } else {
        unsigned cap;
        {
            rcu_read_guard g;
            cap = files_fdtable(files)->capacity;
        }
        max_fd = min(max_fd, cap - 1);
        for (unsigned n = fd; n <= max_fd && fd <= max_fd; n++) {
            spin_lock(&files->lock);
            file *f = pick_file(files, n);
            spin_unlock(&files->lock);
            if (f)
                filp_close(f, files);
        }
    }
    if (copy) {
        files_struct *old = current->files;
        {
            spin_guard g(&current->alloc_lock);
            current->files = copy;
        }
        put_files_struct(old);
    }
    return 0;
}

// A copy of a descriptor table for a new task that does not share it: every
// open file gains a reference, close-on-exec marks carry over.
files_struct *dup_fd(files_struct *oldf, int *errorp)
{
    auto *newf = static_cast<files_struct *>(kzalloc(sizeof(files_struct), GFP_KERNEL));
    if (!newf) {
        *errorp = -ENOMEM;
        return nullptr;
    }
    atomic_set(&newf->sharers, 1);
    spin_lock_init(&newf->lock);
    newf->embedded_table.capacity = NR_OPEN_DEFAULT;
    newf->embedded_table.slots = newf->embedded_slots;
    newf->embedded_table.cloexec_bits = &newf->embedded_cloexec_word;
    newf->embedded_table.open_bits = &newf->embedded_open_word;
    newf->embedded_table.full_words_bits = &newf->embedded_full_word;
    newf->table = &newf->embedded_table;

    spin_guard g(&oldf->lock);
    const fdtable *old_fdt = files_fdtable(oldf);
    if (old_fdt->capacity > NR_OPEN_DEFAULT) {
        fdtable *nfdt = alloc_fdtable(old_fdt->capacity);
        if (!nfdt) {
            kfree(newf);
            *errorp = -ENOMEM;
            return nullptr;
        }
        newf->table = nfdt;
    }
    copy_fdtable(newf->table, old_fdt);
    for (unsigned fd = 0; fd < old_fdt->capacity; fd++)
        if (newf->table->slots[fd])
            get_file(newf->table->slots[fd]);
    newf->lowest_free_hint = oldf->lowest_free_hint;
    return newf;
}

// An exiting task lets go of its table; the last sharer closes the files,
// which is what tells a pipe's other end that this one is gone.
void exit_files(task_struct *tsk)
{
    files_struct *files = tsk->files;
    if (!files)
        return;
    {
        spin_guard g(&tsk->alloc_lock);
        tsk->files = nullptr;
    }
    put_files_struct(files);
}

// The last sharer closes every file.
void put_files_struct(files_struct *files)
{
    if (!atomic_dec_and_test(&files->sharers))
        return;
    fdtable *fdt = files_fdtable(files);
    for (unsigned fd = 0; fd < fdt->capacity; fd++)
        if (fdt->slots[fd])
            filp_close(fdt->slots[fd], files);
    if (fdt != &files->embedded_table) {
        kvfree(fdt->slots);
        kvfree(fdt->open_bits);
        kfree(fdt);
    }
    if (files != &init_files)
        kfree(files);
}

long __arm64_sys_dup(const pt_regs *regs) { return ksys_dup(static_cast<unsigned>(SC_ARG(regs, 0))); }

long __arm64_sys_close_range(const pt_regs *regs)
{
    return __close_range(static_cast<unsigned>(SC_ARG(regs, 0)), static_cast<unsigned>(SC_ARG(regs, 1)),
                         static_cast<unsigned>(SC_ARG(regs, 2)));
}
