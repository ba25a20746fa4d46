// Terminals: the settings record, the open terminal and the driver that
// serves a range of terminal device numbers.
#pragma once

#include <kovra/compiler.h>
#include <kovra/list.h>
#include <kovra/spinlock.h>
#include <kovra/tty_driver.h>
#include <kovra/tty_ldisc.h>
#include <kovra/tty_port.h>
#include <kovra/tty_termios.h>
#include <kovra/types.h>
#include <kovra/wait.h>
#include <kovra/workqueue.h>

// Terminal requests handled by the core.
enum : unsigned {
    TCGETS = 0x5401, TCSETS = 0x5402, TCSETSW = 0x5403, TCSETSF = 0x5404, TCFLSH = 0x540B,
    TIOCGWINSZ = 0x5413, TIOCSWINSZ = 0x5414, TIOCOUTQ = 0x5411, FIONREAD = 0x541B,
    TIOCGETD = 0x5424, TIOCSETD = 0x5423,
    TIOCSCTTY = 0x540E, TIOCGPGRP = 0x540F, TIOCSPGRP = 0x5410, TIOCNOTTY = 0x5422,
    TIOCGSID = 0x5429,
    TCGETA = 0x5405, TCSETA = 0x5406, TCSETAW = 0x5407, TCSETAF = 0x5408, TCXONC = 0x540A,
    TIOCGSOFTCAR = 0x5419, TIOCSSOFTCAR = 0x541A, TCGETS2 = 0x802C542A, TCSETS2 = 0x402C542B,
    TCSETSW2 = 0x402C542C, TCSETSF2 = 0x402C542D, TCGETX = 0x5432, TCSETX = 0x5433,
    TCSETXF = 0x5434, TCSETXW = 0x5435, TIOCGLCKTRMIOS = 0x5456, TIOCSLCKTRMIOS = 0x5457,
};

// Arguments of TCXONC.
enum : unsigned long { TCOOFF = 0, TCOON = 1, TCIOFF = 2, TCION = 3 };

constexpr int TTY_FLIPBUF_SIZE = 256;

// tty_struct flag bits.
enum : unsigned {
    TTY_THROTTLED = 0,
    TTY_IO_ERROR = 1,
    TTY_OTHER_CLOSED = 2,
    TTY_DO_WRITE_WAKEUP = 5,
    TTY_LDISC_OPEN = 11,
    TTY_HUPPED = 18,
    TTY_HUPPING = 19,
    TTY_LDISC_CHANGING = 20,
    TTY_LDISC_HALTED = 22,
};

struct file;
struct pid;

struct tty_struct {
    int magic;
    tty_driver *driver;
    const tty_driver_methods *ops;
    int index;
    struct mutex ldisc_sem;
    tty_ldisc *ldisc;
    struct mutex atomic_write_lock;
    struct mutex legacy_mutex;
    struct mutex throttle_mutex;
    struct mutex termios_rwsem;
    struct mutex winsize_mutex;
    ktermios termios;
    ktermios termios_locked;
    char name[64];
    unsigned long flags;
    int count;
    winsize winsize;
    struct {
        spinlock_t lock;
        bool stopped;
        bool tco_stopped;
    } flow;
    int hw_stopped;
    unsigned int receive_room;
    int flow_change;
    tty_struct *link;
    work_item hangup_work;
    void *disc_data;
    void *driver_data;
    spinlock_t files_lock;
    list_head tty_files;
    int closing;
    unsigned char *write_buf;
    int write_cnt;
    waitqueue_head write_wait;
    waitqueue_head read_wait;
    tty_port *port;
    // Job control: the session this is the controlling terminal of and its
    // foreground group, both referenced; changed under ctrl_lock.
    spinlock_t ctrl_lock;
    pid *session;
    pid *pgrp;
};

extern const ktermios tty_std_termios;

static inline bool tty_flag(const tty_struct *tty, unsigned bit)
{
    return tty->flags & (1UL << bit);
}

// Helpers for the settings fields that disciplines and drivers test.
#define I_FLAG(tty, f) ((tty)->termios.c_iflag & (f))
#define O_FLAG(tty, f) ((tty)->termios.c_oflag & (f))
#define C_FLAG(tty, f) ((tty)->termios.c_cflag & (f))
#define L_FLAG(tty, f) ((tty)->termios.c_lflag & (f))

// Core entry points used by disciplines and drivers.
unsigned int tty_write_room(tty_struct *tty);
unsigned int tty_chars_in_buffer(tty_struct *tty);
int tty_put_char(tty_struct *tty, unsigned char c);
void tty_driver_flush_buffer(tty_struct *tty);
void tty_wakeup(tty_struct *tty);
void tty_hangup(tty_struct *tty);
void start_tty(tty_struct *tty);
void stop_tty(tty_struct *tty);
void __start_tty(tty_struct *tty);
void __stop_tty(tty_struct *tty);
int tty_throttle_safe(tty_struct *tty);
int tty_unthrottle_safe(tty_struct *tty);
void tty_unthrottle(tty_struct *tty);
void tty_set_termios(tty_struct *tty, const ktermios *new_termios);
speed_t tty_termios_baud_rate(const ktermios *termios);
void tty_termios_encode_baud_rate(ktermios *termios, speed_t ibaud, speed_t obaud);
tty_struct *tty_init_dev(tty_driver *driver, int idx);
int tty_standard_install(tty_driver *driver, tty_struct *tty);
extern "C" int tty_init();
int n_tty_ioctl_helper(tty_struct *tty, unsigned int cmd, unsigned long arg);
void tty_ldisc_flush(tty_struct *tty);
