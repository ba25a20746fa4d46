// The per-line port: receive queue, transmit buffer and open/close state a
// driver shares with the tty core.
#pragma once

#include <kovra/atomic.h>
#include <kovra/kfifo.h>
#include <kovra/refcount.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>
#include <kovra/wait.h>
#include <kovra/workqueue.h>

struct tty_struct;
struct tty_driver;
struct tty_port;
struct tty_ldisc;

// One chunk of received bytes: `size` characters followed by `size` flags.
struct tty_buffer {
    tty_buffer *next;
    int used;
    int size;
    int commit;
    int lookahead;
    int read;
    u32 flags;
};
static_assert(sizeof(tty_buffer) == 32);

// The characters follow the header; the flags follow the characters.
static inline u8 *char_buf_ptr(tty_buffer *b, int ofs)
{
    return reinterpret_cast<u8 *>(b + 1) + ofs;
}

static inline u8 *flag_buf_ptr(tty_buffer *b, int ofs)
{
    return char_buf_ptr(b, ofs) + b->size;
}

struct tty_bufhead {
    tty_buffer *head;
    work_item work;
    struct mutex lock;
    atomic_t priority;
    tty_buffer sentinel;
    tty_buffer *free;
    atomic_t mem_used;
    int mem_limit;
    tty_buffer *tail;
};

struct tty_port_methods {
    bool (*carrier_raised)(tty_port *port);
    void (*dtr_rts)(tty_port *port, bool active);
    void (*shutdown)(tty_port *port);
    int (*activate)(tty_port *port, tty_struct *tty);
    void (*destruct)(tty_port *port);
};

struct tty_port_client_methods {
    size_t (*receive_buf)(tty_port *port, const u8 *cp, const u8 *fp, size_t count);
    void (*lookahead_buf)(tty_port *port, const u8 *cp, const u8 *fp, size_t count);
    void (*write_wakeup)(tty_port *port);
};

// tty_port iflags bits.
enum : unsigned {
    TTY_PORT_INITIALIZED = 0,
    TTY_PORT_SUSPENDED = 1,
    TTY_PORT_ACTIVE = 2,
    TTY_PORT_CHECK_CD = 3,
    TTY_PORT_KOPENED = 4,
};

struct tty_port {
    tty_bufhead buf;
    tty_struct *tty;
    tty_struct *itty;
    const tty_port_methods *ops;
    const tty_port_client_methods *client_ops;
    spinlock_t lock;
    int blocked_open;
    int count;
    waitqueue_head open_wait;
    waitqueue_head delta_msr_wait;
    unsigned long flags;
    unsigned long iflags;
    unsigned char console : 1;
    struct mutex mutex;
    struct mutex buf_mutex;
    u8 *xmit_buf;
    kfifo xmit_fifo;
    unsigned int close_delay;
    unsigned int closing_wait;
    int drain_delay;
    kref kref;
    void *client_data;
};

static inline bool tty_port_initialized(const tty_port *port)
{
    return port->iflags & (1UL << TTY_PORT_INITIALIZED);
}

static inline void tty_port_set_initialized(tty_port *port, bool val)
{
    if (val)
        port->iflags |= 1UL << TTY_PORT_INITIALIZED;
    else
        port->iflags &= ~(1UL << TTY_PORT_INITIALIZED);
}

void tty_port_init(tty_port *port);
void tty_port_destroy(tty_port *port);
void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned index);
int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty);
int tty_port_open(tty_port *port, tty_struct *tty, struct file *filp);
void tty_port_close(tty_port *port, tty_struct *tty, struct file *filp);
void tty_port_hangup(tty_port *port);
tty_struct *tty_port_tty_get(tty_port *port);
void tty_port_tty_set(tty_port *port, tty_struct *tty);
void tty_port_tty_wakeup(tty_port *port);
int tty_port_alloc_xmit_buf(tty_port *port);
void tty_port_free_xmit_buf(tty_port *port);
extern const tty_port_client_methods tty_port_default_client_ops;
