// Descriptor-level access to open files for the system calls.
#pragma once

#include <kovra/fs.h>

struct files_struct;

// The light lookup result: the file pointer with flag bits (1: reference to
// drop, 2: position lock held).
struct fd_lookup_word {
    unsigned long word;
};
#define FDPUT_FPUT 1
#define FDPUT_POS_UNLOCK 2

static inline file *fd_file(fd_lookup_word f) { return reinterpret_cast<file *>(f.word & ~3UL); }
static inline bool fd_empty(fd_lookup_word f) { return fd_file(f) == nullptr; }

fd_lookup_word fdget(unsigned int fd);
fd_lookup_word fdget_pos(unsigned int fd);
void fdput(fd_lookup_word f);
void fdput_pos(fd_lookup_word f);
file *fget(unsigned int fd);
file *fget_raw(unsigned int fd);

int get_unused_fd_flags(unsigned flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, file *f_);
int alloc_fd(unsigned start, unsigned end, unsigned flags);
int close_fd(unsigned int fd);
file *close_fd_get_file(unsigned int fd);
int replace_fd(unsigned fd, file *f_, unsigned flags);
int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
int ksys_dup(unsigned int fildes);
int f_dupfd(unsigned int from, file *f_, unsigned flags);
bool get_close_on_exec(unsigned int fd);
void set_close_on_exec(unsigned int fd, bool flag);
#define CLOSE_RANGE_UNSHARE 2U
#define CLOSE_RANGE_CLOEXEC 4U
int __close_range(unsigned int fd, unsigned int max_fd, unsigned int flags);
int receive_fd(file *f_, unsigned int o_flags);
