// Pipes: a bounded ring of page-sized slots shared by the two ends of an
// anonymous pipe or by the openers of a FIFO.
#pragma once

#include <kovra/fs.h>
#include <kovra/spinlock.h>
#include <kovra/wait.h>

struct page;
struct pipe_info;
struct pipe_ring_slot;
struct poll_wait_table;

// Slot flags.
#define SLOT_LRU 0x01
#define SLOT_GIFT 0x04
#define SLOT_PACKET 0x08
#define SLOT_CAN_MERGE 0x10
#define SLOT_WHOLE 0x20

// Packet mode of a pipe's write end (pipe2 flag and file flag).
#define O_DIRECT_IO O_DIRECT
// Notification pipes share the value of O_EXCL; they do not exist here.
#define O_NOTIFY_PIPE O_EXCL

#define F_SETPIPE_SZ 1031
#define F_GETPIPE_SZ 1032

#define PIPE_DEF_SLOTS 16
#define PIPE_MIN_DEF_SLOTS 2
#define PIPE_BUF 4096

struct pipe_buf_ops {
    int (*confirm)(pipe_info *, pipe_ring_slot *);
    void (*release)(pipe_info *, pipe_ring_slot *);
    bool (*try_steal)(pipe_info *, pipe_ring_slot *);
    bool (*get)(pipe_info *, pipe_ring_slot *);
};

struct pipe_ring_slot {
    struct page *page;
    u32 offset;
    u32 length;
    const pipe_buf_ops *ops;
    u32 flags;
    unsigned long private_data;
};

struct pipe_info {
    struct mutex mutex;
    waitqueue_head rd_wait;
    waitqueue_head wr_wait;
    u32 head;
    u32 tail;
    u32 slot_limit;
    u32 ring_size;
    u32 accounted_slots;
    u32 readers;
    u32 writers;
    u32 open_files;
    u32 reader_opens;
    u32 writer_opens;
    bool polled;
    struct page *spare_page;
    pipe_ring_slot *slots;
};

static inline bool pipe_empty(u32 head, u32 tail) { return head == tail; }
static inline u32 pipe_occupancy(u32 head, u32 tail) { return head - tail; }
static inline bool pipe_full(u32 head, u32 tail, u32 limit) { return pipe_occupancy(head, tail) >= limit; }

// The ring itself (fs/pipe.cpp).
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_hard;
extern unsigned long pipe_user_pages_soft;
void pipe_lock(pipe_info *pipe);
void pipe_unlock(pipe_info *pipe);
void pipe_double_lock(pipe_info *p1, pipe_info *p2);
void pipe_wait_readable(pipe_info *pipe);
void pipe_wait_writable(pipe_info *pipe);
unsigned long account_pipe_buffers(long delta);
bool too_many_pipe_buffers_soft(unsigned long total);
bool too_many_pipe_buffers_hard(unsigned long total);
bool pipe_is_unprivileged_user();
pipe_info *alloc_pipe_info();
void free_pipe_info(pipe_info *pipe);
unsigned int round_pipe_size(unsigned long size);
int pipe_resize_ring(pipe_info *pipe, unsigned int nr_slots);
long pipe_fcntl(file *f, unsigned int cmd, unsigned long arg);
bool generic_pipe_buf_get(pipe_info *pipe, pipe_ring_slot *buf);
bool generic_pipe_buf_try_steal(pipe_info *pipe, pipe_ring_slot *buf);
void generic_pipe_buf_release(pipe_info *pipe, pipe_ring_slot *buf);
ssize_t pipe_read(kiocb *iocb, iov_iter *to);
ssize_t pipe_write(kiocb *iocb, iov_iter *from);
unsigned pipe_poll(file *filp, poll_wait_table *wait);
long pipe_ioctl(file *filp, unsigned int cmd, unsigned long arg);
int pipe_release(inode *inode, file *file);

// Pipe files, pipe2 and FIFO opens (fs/pipe_files.cpp).
extern const file_operations pipefifo_fops;
pipe_info *get_pipe_info(file *file, bool for_splice);
void put_pipe_info(inode *inode, pipe_info *pipe);
int create_pipe_files(file **res, int flags);
int do_pipe_flags(int *fd, int flags);
int fifo_open(inode *inode, file *filp);
