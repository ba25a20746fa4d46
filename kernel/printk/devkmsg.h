// The per-open state of the kernel-log device and the steps of its file
// operations that work on kernel memory only.
#pragma once

#include "internal.h"

#include <kovra/ratelimit.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>

// devkmsg_log bits; 0 is "ratelimit".
#define DEVKMSG_LOG_MASK_ON 1
#define DEVKMSG_LOG_MASK_OFF 2
#define DEVKMSG_LOG_MASK_LOCK 4

// The syslog actions and sources the open check needs.
#define SYSLOG_ACTION_READ_ALL 3
#define SYSLOG_ACTION_SIZE_BUFFER 10
#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC 1

#define CAP_SYSLOG 34

extern unsigned int devkmsg_log;
extern int dmesg_restrict;
extern latched_seq clear_seq;

struct devkmsg_user {
    atomic64_t seq;
    ratelimit_window rs;
    struct mutex lock;
    char buf[CONSOLE_EXT_LOG_MAX];
    printk_info info;
    char text_buf[CONSOLE_EXT_LOG_MAX];
    prb_record record;
};

struct file_operations;
extern const file_operations kmsg_fops;

int devkmsg_emit(int facility, int level, const char *fmt, ...);
int check_syslog_permissions(int type, int source);

// A fresh reader starts at the oldest record still held.
void devkmsg_user_init(devkmsg_user *user);
// Formats the record at the reader's position into its buffer and moves past
// it: the line's length, -EAGAIN when no record is there yet, or -EPIPE once
// when records were overwritten before they could be read.
ssize_t devkmsg_format_next(devkmsg_user *user);
loff_t devkmsg_seek(devkmsg_user *user, loff_t offset, int whence);
// Readable when a record is at or after the position; error and priority
// events too when the next one found is past it (records were lost).
unsigned int devkmsg_poll_mask(devkmsg_user *user);
// Logs one written line of len bytes (terminated by the caller), honouring a
// leading "<N>" level; returns len whether or not it was logged.
ssize_t devkmsg_store(devkmsg_user *user, char *line, size_t len);
// Where the level prefix of a written line ends (0 when there is none); sets
// facility and level from it.
size_t devkmsg_parse_prefix(const char *line, int *facility, int *level);
// Parses "on", "off" or "ratelimit" as a prefix of str into *mask: the
// keyword's length, or -EINVAL.
int __control_devkmsg(const char *str, unsigned int *mask);
