// Registered consoles: where kernel messages are printed.
#pragma once

#include <kovra/atomic.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>

enum : short {
    CONF_REPLAY = 1,    // print the whole log when registered
    CONF_PREFERRED = 2, // this console's tty is /dev/console
    CONF_ENABLED = 4,
    CONF_BOOT = 8,      // early boot console, replaced by the first real one
    CONF_ANYTIME = 16,  // may print on a CPU that is not yet online
    CONF_BRAILLE = 32,
    CONF_EXTENDED = 64, // gets the structured record form with metadata
};

struct tty_driver;
struct task_struct;
struct console_atomic_bufs;

struct console {
    char name[16];
    void (*write)(console *, const char *, unsigned);
    void (*write_atomic)(console *, const char *, unsigned);
    int (*read)(console *, char *, unsigned);
    tty_driver *(*device)(console *, int *);
    void (*unblank)();
    int (*setup)(console *, char *);
    int (*exit)(console *);
    int (*match)(console *, char *name, int idx, char *options);
    short flags;
    short index;
    int line_cflag;
    u32 line_ispeed;
    u32 line_ospeed;
    u64 seq;            // next record to print
    atomic_long_t dropped;
    console_atomic_bufs *atomic_bufs;
    task_struct *printer;
    bool blocked;       // a console-lock holder excludes the printer thread
    struct mutex lock;  // serialises the printer thread with console-lock holders
    void *data;
    console *next;
};

extern console *console_drivers;
extern int oops_in_progress;
// Enters (yes) or leaves a crash report that may break console locks.
void bust_spinlocks(int yes);

void register_console(console *con);
int unregister_console(console *con);
void console_lock();
int console_trylock();
void console_unlock();
bool is_console_locked();
void console_conditional_schedule();
void console_stop(console *con);
void console_start(console *con);
void console_unblank();
tty_driver *console_device(int *index);
int add_preferred_console(const char *name, short idx, char *options);
void printk_prefer_direct_enter();
void printk_prefer_direct_exit();
void try_block_console_kthreads(int timeout_ms);
bool __pr_flush(console *con, int timeout_ms, bool reset_on_progress);
#define pr_flush(timeout_ms, reset_on_progress) __pr_flush(nullptr, timeout_ms, reset_on_progress)

// Panic flushes: pending records, or the whole log again.
enum con_flush_mode {
    CONSOLE_FLUSH_PENDING,
    CONSOLE_REPLAY_ALL,
};
void console_flush_on_panic(con_flush_mode mode);
