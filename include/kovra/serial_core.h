// UART ports as the serial core and the early consoles see them.
#pragma once

#include <kovra/compiler.h>
#include <kovra/atomic.h>
#include <kovra/console.h>
#include <kovra/spinlock.h>
#include <kovra/tty_port.h>
#include <kovra/wait.h>
#include <kovra/types.h>

enum : unsigned char {
    UPIO_PORT = 0,
    UPIO_HUB6 = 1,
    UPIO_MEM = 2,
    UPIO_MEM32 = 3,
    UPIO_AU = 4,
    UPIO_TSI = 5,
    UPIO_MEM32BE = 6,
    UPIO_MEM16 = 7,
};

struct uart_port;
struct uart_line_state;
struct uart_driver_desc;
struct ktermios;

// The port's hardware operations, in the order drivers fill them.
struct uart_port_methods {
    unsigned int (*tx_empty)(uart_port *);
    void (*set_mctrl)(uart_port *, unsigned int mctrl);
    unsigned int (*get_mctrl)(uart_port *);
    void (*stop_tx)(uart_port *);
    void (*start_tx)(uart_port *);
    void (*throttle)(uart_port *);
    void (*unthrottle)(uart_port *);
    void (*send_xchar)(uart_port *, char ch);
    void (*stop_rx)(uart_port *);
    void (*start_rx)(uart_port *);
    void (*enable_ms)(uart_port *);
    void (*break_ctl)(uart_port *, int ctl);
    int (*startup)(uart_port *);
    void (*shutdown)(uart_port *);
    void (*flush_buffer)(uart_port *);
    void (*set_termios)(uart_port *, ktermios *new_termios, const ktermios *old);
    void (*set_ldisc)(uart_port *, ktermios *);
    void (*pm)(uart_port *, unsigned int state, unsigned int oldstate);
    const char *(*type)(uart_port *);
    void (*release_port)(uart_port *);
    int (*request_port)(uart_port *);
    void (*config_port)(uart_port *, int);
    int (*verify_port)(uart_port *, void *);
    int (*ioctl)(uart_port *, unsigned int, unsigned long);
};

struct uart_icount {
    u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};

struct uart_port {
    spinlock_t lock;
    unsigned long iobase;
    unsigned char *membase;
    unsigned int (*serial_in)(uart_port *, int);
    void (*serial_out)(uart_port *, int, int);
    unsigned int irq;
    unsigned long irqflags;
    unsigned int uartclk;
    unsigned int fifosize;
    unsigned char x_char;
    unsigned char regshift;
    unsigned char iotype;
    unsigned char quirks;
    unsigned int read_status_mask;
    unsigned int ignore_status_mask;
    uart_line_state *state;
    uart_icount icount;
    console *cons;
    u64 flags;
    unsigned int status;
    int hw_stopped;
    unsigned int mctrl;
    unsigned int frame_time;
    unsigned int type;
    const uart_port_methods *ops;
    unsigned int custom_divisor;
    unsigned int line;
    unsigned int minor;
    phys_addr_t mapbase;
    u64 mapsize;
    char *name;
    void *private_data;
};

// Modem-line bits.
enum : unsigned int {
    TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_CTS = 0x020, TIOCM_CAR = 0x040,
    TIOCM_RNG = 0x080, TIOCM_DSR = 0x100, TIOCM_OUT1 = 0x2000, TIOCM_OUT2 = 0x4000,
    TIOCM_LOOP = 0x8000,
};

constexpr unsigned int UART_XMIT_SIZE = 4096;
constexpr unsigned int WAKEUP_CHARS = 256;
constexpr unsigned int PORT_UNKNOWN = 0;
constexpr unsigned int PORT_AMBA = 32;
constexpr unsigned int UART_PM_STATE_ON = 0;
constexpr unsigned int UART_PM_STATE_OFF = 3;
constexpr unsigned int UART_PM_STATE_UNDEFINED = 4;
constexpr u64 UPF_BOOT_AUTOCONF = 0x10000000;
constexpr int UART_CONFIG_TYPE = 0x1;

struct circ_buf {
    char *buf;
    int head;
    int tail;
};

struct uart_line_state {
    tty_port port;
    unsigned int pm_state;
    circ_buf xmit;
    atomic_t refcount;
    waitqueue_head remove_wait;
    uart_port *uart_port;
};

struct uart_driver_desc {
    void *owner;
    const char *driver_name;
    const char *dev_name;
    int major;
    int minor;
    int nr;
    console *cons;
    uart_line_state *state;
    tty_driver *tty_driver;
};

static inline unsigned uart_circ_chars_pending(const circ_buf *c)
{
    return (c->head - c->tail) & (UART_XMIT_SIZE - 1);
}

static inline unsigned uart_circ_chars_free(const circ_buf *c)
{
    return (c->tail - c->head - 1) & (UART_XMIT_SIZE - 1);
}

static inline bool uart_circ_empty(const circ_buf *c)
{
    return c->head == c->tail;
}


int uart_register_driver(uart_driver_desc *uart);
void uart_unregister_driver(uart_driver_desc *uart);
int uart_add_one_port(uart_driver_desc *drv, uart_port *uport);
void uart_remove_one_port(uart_driver_desc *drv, uart_port *uport);
void uart_write_wakeup(uart_port *port);
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, const ktermios *old,
                                unsigned int min, unsigned int max);
void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun,
                      unsigned int ch, unsigned int flag);
tty_driver *uart_console_device(console *co, int *index);
int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow);

static inline void uart_xmit_advance(uart_port *up, unsigned int chars)
{
    circ_buf *xmit = &up->state->xmit;
    xmit->tail = static_cast<int>((xmit->tail + chars) & (UART_XMIT_SIZE - 1));
    up->icount.tx += chars;
}

struct earlycon_device {
    console *con;
    uart_port port;
    char options[16];
    unsigned int baud;
};

struct earlycon_id {
    char name[16];
    char compatible[128];
    int (*setup)(earlycon_device *, const char *options);
};
static_assert(sizeof(earlycon_id) == 152);

extern const earlycon_id __earlycon_table[], __earlycon_table_end[];

// Records are collected by the linker in link order; the driver files are
// linked in the order the table is meant to have.
#define EARLYCON_ID_VAR2(a, b) __earlycon_##a##_##b
#define EARLYCON_ID_VAR(a, b) EARLYCON_ID_VAR2(a, b)
#define EARLYCON_DECLARE_ID(_name, _compat, fn)                                              \
    static const earlycon_id EARLYCON_ID_VAR(_name, __LINE__) __used                          \
        __section("__earlycon_table") __aligned(8) = {#_name, _compat, fn}

#define OF_EARLYCON_DECLARE(_name, compat, fn) EARLYCON_DECLARE_ID(_name, compat, fn)
#define EARLYCON_DECLARE(_name, fn) EARLYCON_DECLARE_ID(_name, "", fn)

int setup_earlycon(char *buf);
int of_setup_earlycon(const earlycon_id *match, unsigned long node, const char *options);
int uart_parse_earlycon(char *p, unsigned char *iotype, phys_addr_t *addr, char **options);
void uart_console_write(uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(uart_port *, unsigned char));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
extern bool earlycon_acpi_spcr_enable;
extern bool of_earlycon_requested;
