#include <cstring>

#include "fileio_env.h"

#include "../../../mm/internal.h"

#include <kovra/errno.h>
#include <kovra/fdtable.h>
#include <kovra/file.h>
#include <kovra/hrtimer.h>
#include <kovra/memblock.h>
#include <kovra/mm.h>
#include <kovra/pipe_fs_i.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/signal.h>
#include <kovra/slab.h>
#include <kovra/wait.h>

#include "kernel_env.h"
#include "physmem_host.h"

fileio_world g_io;

namespace {

task_struct host_task;
group_signal_state host_signals;
files_struct host_files;
unsigned long host_open_bits, host_other_bits[2];

// Bytes of [p, p + n) before the fault range.
unsigned long reachable(const void *p, unsigned long n)
{
    const char *s = static_cast<const char *>(p);
    if (!g_io.fault_lo || s + n <= g_io.fault_lo || s >= g_io.fault_hi)
        return n;
    return s < g_io.fault_lo ? static_cast<unsigned long>(g_io.fault_lo - s) : 0;
}

} // namespace

void fileio_reset()
{
    g_io = fileio_world{};
    host_signals.rlim[7] = {1024, 4096};
    host_task.signal = &host_signals;
    host_task.thread_info.flags = 0;
    host_task.nice_prio = NICE_TO_PRIO(0);
    host_files.table = &host_files.embedded_table;
    host_files.embedded_table.capacity = 64;
    host_files.embedded_table.open_bits = &host_open_bits;
    host_files.embedded_table.cloexec_bits = &host_other_bits[0];
    host_files.embedded_table.full_words_bits = &host_other_bits[1];
    host_task.files = &host_files;
}

void fileio_boot_pages()
{
    static bool booted;
    if (booted)
        return;
    booted = true;
    constexpr phys_addr_t base = 0x40000000, size = 16UL << 20;
    kovra_physmem_setup(base, size);
    memblock_host_reset();
    mm_host_reset();
    memblock_add(base, size);
    memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0);
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {0, 0, (base + size) >> PAGE_SHIFT, 0};
    free_area_init(max_zone_pfn);
    build_all_zonelists(nullptr);
    memblock_free_all();
    kovra_take_log();
}

task_struct *get_current()
{
    host_task.thread_info.flags = g_io.signal_pending ? 1UL << TIF_SIGPENDING : 0;
    host_open_bits = 0;
    for (auto &[fd, f] : g_io.fds)
        if (fd < 64)
            host_open_bits |= 1UL << fd;
    return &host_task;
}

// Time stands still, and a timed sleep ends at its deadline at once.
void ktime_get_ts64(timespec64 *ts) { *ts = {1000, 0}; }
void hrtimer_init_sleeper(hrtimer_sleeper *sl, int, hrtimer_mode) { sl->task = get_current(); }
void hrtimer_sleeper_start_expires(hrtimer_sleeper *sl, hrtimer_mode) { sl->task = nullptr; }
int hrtimer_cancel(hrtimer *) { return 0; }
bool __fatal_signal_pending(task_struct *) { return false; }
int send_sig(int sig, task_struct *, int)
{
    g_io.signals_sent.push_back(sig);
    return 0;
}
int set_user_sigmask(const u64 __user *umask, size_t sigsetsize)
{
    if (!umask)
        return 0;
    return sigsetsize == sizeof(u64) ? 0 : -EINVAL;
}
void restore_saved_sigmask() {}
extern "C" void schedule() {}
timespec64 current_time(inode *) { return {0, 0}; }
mnt_idmap nop_mnt_idmap;
// The one caller owns inodes with uid 0.
bool inode_owner_or_capable(mnt_idmap *, const inode *i) { return i->i_uid == 0; }

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
    unsigned long ok = reachable(to, n);
    memcpy(to, from, ok);
    return n - ok;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
    unsigned long ok = reachable(from, n);
    memcpy(to, from, ok);
    return n - ok;
}
unsigned long clear_user(void *to, unsigned long n)
{
    unsigned long ok = reachable(to, n);
    memset(to, 0, ok);
    return n - ok;
}
unsigned long __copy_from_user_inatomic_nocache(void *to, const void *from, unsigned long n)
{
    return copy_from_user(to, from, n);
}
unsigned long __copy_from_user_flushcache(void *to, const void *from, unsigned n) { return copy_from_user(to, from, n); }
void memcpy_flushcache(void *dst, const void *src, size_t n) { memcpy(dst, src, n); }
size_t fault_in_readable(const char *p, size_t n) { return n - reachable(p, n); }
size_t fault_in_safe_writeable(const char *p, size_t n) { return n - reachable(p, n); }
int get_user_pages_fast(unsigned long, int, unsigned int, struct page **) { return -EFAULT; }

// Wait queues: nobody ever sleeps here, so a sleep ends as a signal would.
void __init_waitqueue_head(waitqueue_head *wq, const char *, void *)
{
    spin_lock_init(&wq->lock);
    INIT_LIST_HEAD(&wq->head);
}
int __wake_up(waitqueue_head *, unsigned int, int, void *)
{
    g_io.wakeups++;
    return 0;
}
void __wake_up_sync_key(waitqueue_head *, unsigned int, void *) { g_io.wakeups++; }
void init_wait_entry(wait_entry *w, int flags)
{
    w->flags = static_cast<unsigned>(flags);
    INIT_LIST_HEAD(&w->entry);
}
long prepare_to_wait_event(waitqueue_head *, wait_entry *, int)
{
    g_io.signal_pending = true;
    return -ERESTARTSYS;
}
void finish_wait(waitqueue_head *, wait_entry *) {}
void add_wait_queue(waitqueue_head *wq, wait_entry *w) { list_add(&w->entry, &wq->head); }
void remove_wait_queue(waitqueue_head *, wait_entry *w) { list_del_init(&w->entry); }
int default_wake_function(wait_entry *, unsigned int, int, void *) { return 1; }

// The descriptor table.
static fd_lookup_word lookup(unsigned fd, u32 mask)
{
    auto it = g_io.fds.find(fd);
    if (it == g_io.fds.end() || (it->second->f_mode & mask))
        return {0};
    return {reinterpret_cast<unsigned long>(it->second)};
}
fd_lookup_word fdget(unsigned int fd) { return lookup(fd, FILE_MODE_PATH); }
fd_lookup_word fdget_pos(unsigned int fd) { return fdget(fd); }
void fdput(fd_lookup_word) {}
void fdput_pos(fd_lookup_word) {}
file *fget_raw(unsigned int fd) { return fd_file(lookup(fd, 0)); }
void fput(file *) {}
bool get_close_on_exec(unsigned int fd) { return g_io.cloexec[fd]; }
void set_close_on_exec(unsigned int fd, bool flag) { g_io.cloexec[fd] = flag; }
int alloc_fd(unsigned start, unsigned end, unsigned flags)
{
    for (unsigned fd = start; fd < end; fd++)
        if (!g_io.fds.count(fd)) {
            g_io.fds[fd] = nullptr;
            g_io.cloexec[fd] = flags & O_CLOEXEC;
            return static_cast<int>(fd);
        }
    return -EMFILE;
}
void fd_install(unsigned int fd, file *f) { g_io.fds[fd] = f; }
int ksys_dup3(unsigned int, unsigned int, int) { return -ENOSYS; }

// Pipes built by the tests carry their ring in private_data.
pipe_info *get_pipe_info(file *f, bool)
{
    return f->f_op && f->f_op->read_iter == pipe_read ? static_cast<pipe_info *>(f->private_data) : nullptr;
}
void put_pipe_info(inode *, pipe_info *pipe)
{
    if (!--pipe->open_files)
        free_pipe_info(pipe);
}

// No security module refuses a transfer here.
int security_file_permission(file *, int) { return 0; }
