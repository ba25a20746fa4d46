// The kernel-log device's records and lines: one record per read in the
// structured form, written lines become records, each reader has its own
// position.

#include "devkmsg.h"

#include <kovra/cred.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/init.h>
#include <kovra/kstrtox.h>
#include <kovra/poll.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/string.h>

unsigned int devkmsg_log;
int dmesg_restrict = 1;

namespace {

constexpr int USER_FACILITY = 1;

struct devkmsg_keyword {
    const char *word;
    unsigned int mask;
};

constexpr devkmsg_keyword devkmsg_keywords[] = {
    {"on", DEVKMSG_LOG_MASK_ON},
    {"off", DEVKMSG_LOG_MASK_OFF},
    {"ratelimit", 0},
};

} // namespace

int __control_devkmsg(const char *str, unsigned int *mask)
{
    if (!str)
        return -EINVAL;
    for (const devkmsg_keyword &k : devkmsg_keywords) {
        const size_t len = strlen(k.word);
        if (!strncmp(str, k.word, len)) {
            *mask = k.mask;
            return static_cast<int>(len);
        }
    }
    return -EINVAL;
}

// The boot choice is final: nothing may change it later.
static int __init control_devkmsg(char *str)
{
    unsigned int mask = 0;
    if (__control_devkmsg(str, &mask) < 0) {
        pr_warn("printk.devkmsg: bad option string '%s'\n", str);
        return 1;
    }
    devkmsg_log = mask | DEVKMSG_LOG_MASK_LOCK;
    return 1;
}
__setup("printk.devkmsg=", control_devkmsg);

int check_syslog_permissions(int type, int source)
{
    if (source == SYSLOG_FROM_PROC && type != 1)
        return 0;
    const bool restricted =
        dmesg_restrict || (type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER);
    if (!restricted || capable(CAP_SYSLOG))
        return 0;
    if (capable(CAP_SYS_ADMIN)) {
        pr_warn_once("%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG "
                     "(deprecated).\n",
                     current->comm, current->pid);
        return 0;
    }
    return -EPERM;
}

void devkmsg_user_init(devkmsg_user *user)
{
    ratelimit_state_init(&user->rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    user->rs.flags |= RATELIMIT_MSG_ON_RELEASE;
    mutex_init(&user->lock);
    prb_rec_init_rd(&user->record, &user->info, user->text_buf, sizeof(user->text_buf));
    atomic64_set(&user->seq, static_cast<s64>(prb_first_valid_seq(printk_rb())));
}

ssize_t devkmsg_format_next(devkmsg_user *user)
{
    const u64 seq = static_cast<u64>(atomic64_read(&user->seq));
    if (!prb_read_valid(printk_rb(), seq, &user->record))
        return -EAGAIN;
    if (user->info.seq != seq) {
        // Overwritten before this reader got to them: say so once, then go
        // on from the oldest record still held.
        atomic64_set(&user->seq, static_cast<s64>(user->info.seq));
        return -EPIPE;
    }
    const size_t text_len = min(static_cast<size_t>(user->info.text_len), sizeof(user->text_buf));
    size_t len = info_print_ext_header(user->buf, sizeof(user->buf), &user->info);
    len += msg_print_ext_body(user->buf + len, sizeof(user->buf) - len, user->text_buf, text_len,
                              &user->info.dev_info);
    atomic64_set(&user->seq, static_cast<s64>(user->info.seq + 1));
    return static_cast<ssize_t>(len);
}

loff_t devkmsg_seek(devkmsg_user *user, loff_t offset, int whence)
{
    if (offset)
        return -ESPIPE;
    switch (whence) {
    case SEEK_SET:
        atomic64_set(&user->seq, static_cast<s64>(prb_first_valid_seq(printk_rb())));
        return 0;
    case SEEK_DATA:
        // Where reading the whole log starts: past what was cleared.
        atomic64_set(&user->seq, static_cast<s64>(latched_seq_read_nolock(&clear_seq)));
        return 0;
    case SEEK_END:
        atomic64_set(&user->seq, static_cast<s64>(prb_next_seq(printk_rb())));
        return 0;
    default:
        return -EINVAL;
    }
}

unsigned int devkmsg_poll_mask(devkmsg_user *user)
{
    printk_info info;
    const u64 seq = static_cast<u64>(atomic64_read(&user->seq));
    if (!prb_read_valid_info(printk_rb(), seq, &info, nullptr))
        return 0;
    unsigned int mask = POLLIN | POLLRDNORM;
    if (info.seq != seq)
        mask |= POLLERR | POLLPRI;
    return mask;
}

size_t devkmsg_parse_prefix(const char *line, int *facility, int *level)
{
    if (line[0] != '<')
        return 0;
    char *endp = nullptr;
    const unsigned long u = simple_strtoul(line + 1, &endp, 10);
    if (!endp || endp == line + 1 || endp[0] != '>')
        return 0;
    *level = static_cast<int>(u & 7);
    // Facility 0 belongs to the kernel: user space cannot claim it.
    if (u >> 3)
        *facility = static_cast<int>(u >> 3);
    return static_cast<size_t>(endp + 1 - line);
}

ssize_t devkmsg_store(devkmsg_user *user, char *line, size_t len)
{
    if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
        return static_cast<ssize_t>(len);
    if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON) && !___ratelimit(&user->rs, current->comm))
        return static_cast<ssize_t>(len);
    int facility = USER_FACILITY;
    int level = log_default_level;
    const size_t skip = devkmsg_parse_prefix(line, &facility, &level);
    devkmsg_emit(facility, level, "%s", line + skip);
    return static_cast<ssize_t>(len);
}
