// Consoles: the registered list, the preferred-console table from "console=",
// the console lock, and printing of pending records directly by whoever
// holds that lock. Printer threads join once kernel threads exist; until
// then `printers_available` stays false and every record is printed here.

#include "internal.h"

#include <kovra/bug.h>
#include <kovra/console.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/kstrtox.h>
#include <kovra/panic.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/spinlock.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>
#include <asm/irqflags.h>

console *console_drivers;
int oops_in_progress;
int console_msg_format;
extern struct mutex syslog_lock;
extern bool console_suspend_enabled;

namespace {

constexpr int MAX_PREF_CONSOLES = 8;
constexpr int MSG_FORMAT_SYSLOG = 1;

struct pref_console {
    char name[16];
    int index;
    bool user_specified;
    char *options;
    char *brl_options;
};

pref_console pref_consoles[MAX_PREF_CONSOLES];
int pref_console_index = -1;
bool console_set_on_cmdline;
bool keep_bootcon;

DEFINE_MUTEX(console_semaphore);
atomic_t printers_active;
bool printers_blocked;
bool printers_available;
bool printers_halted;
int consoles_suspended;
atomic_t direct_print_requests;
unsigned long panic_console_dropped;

// Buffers of the direct printer, used only under the console lock.
char console_text[PRINTK_MESSAGE_MAX];
char console_ext_text[CONSOLE_EXT_LOG_MAX];
char console_dropped_text[DROPPED_TEXT_MAX];

#define for_each_console(con) for (console *con = console_drivers; con; con = con->next)

bool console_is_usable(const console *con)
{
    return (con->flags & CONF_ENABLED) && con->write;
}

bool suppress_message_printing(int level)
{
    return level >= log_console_level && !ignore_loglevel;
}

int console_call_setup(console *con, char *options) KOVRA_NO_TSA
{
    if (!con->setup)
        return 0;
    console_lock();
    const int err = con->setup(con, options);
    console_unlock();
    return err;
}

// Matches a console against the preferred table, first the entries given
// on the command line, then the others.
int try_enable_preferred_console(console *newcon, bool user_specified)
{
    const pref_console *last = &pref_consoles[0];
    for (int i = 0; i < MAX_PREF_CONSOLES && pref_consoles[i].name[0]; i++) {
        pref_console *c = &pref_consoles[i];
        last = c;
        if (c->user_specified != user_specified)
            continue;
        if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
            if (strcmp(c->name, newcon->name) != 0)
                continue;
            if (newcon->index >= 0 && newcon->index != c->index)
                continue;
            if (newcon->index < 0)
                newcon->index = static_cast<short>(c->index);
            // Braille consoles are registered with the braille driver,
            // which does not exist here: such an entry enables nothing.
            if (c->brl_options)
                continue;
            const int err = console_call_setup(newcon, c->options);
            if (err)
                return err;
        }
        newcon->flags |= CONF_ENABLED;
        if (i == pref_console_index)
            newcon->flags |= CONF_PREFERRED;
        return 0;
    }
    // Enabled by the default rule: registration goes on when the entry
    // that ended the scan is of the kind asked for.
    if ((newcon->flags & CONF_ENABLED) && last->user_specified == user_specified)
        return 0;
    return -ENOENT;
}

bool console_flush_all(u64 *next_seq)
{
    bool any_usable = false;
    bool any_progress;
    *next_seq = 0;
    do {
        any_progress = false;
        if (!allow_direct_printing())
            return false;
        for_each_console(con) {
            if (!console_is_usable(con))
                continue;
            any_usable = true;
            const bool progress = console_emit_next_record(
                con, console_text, (con->flags & CONF_EXTENDED) ? console_ext_text : nullptr,
                (con->flags & CONF_EXTENDED) ? nullptr : console_dropped_text, nullptr);
            if (con->seq > *next_seq)
                *next_seq = con->seq;
            if (!progress)
                continue;
            any_progress = true;
            if (other_cpu_in_panic())
                return false;
        }
    } while (any_progress);
    return any_usable;
}

void release_printers()
{
    if (printers_blocked) {
        for_each_console(con) {
            mutex_lock(&con->lock);
            con->blocked = false;
            mutex_unlock(&con->lock);
        }
        printers_blocked = false;
    } else {
        int expected = -1;
        atomic_try_cmpxchg(&printers_active, &expected, 0);
    }
}

// The semaphore's own code must not recurse into the console lock through
// its messages.
bool console_sem_trylock() KOVRA_NO_TSA
{
    __printk_safe_enter();
    unsigned long flags;
    local_irq_save(flags);
    const bool ok = mutex_trylock(&console_semaphore);
    local_irq_restore(flags);
    __printk_safe_exit();
    return ok;
}

void console_sem_up() KOVRA_NO_TSA
{
    __printk_safe_enter();
    mutex_unlock(&console_semaphore);
    __printk_safe_exit();
}

} // namespace

bool allow_direct_printing()
{
    return !READ_ONCE(printers_available) || system_state > SYSTEM_RUNNING ||
           READ_ONCE(oops_in_progress) || atomic_read(&direct_print_requests);
}

// Consoles are printed only from preemptible context; before the scheduler
// runs there is nobody to preempt and the boot CPU prints what it logs.
bool printk_may_print_here()
{
    return preemptible() || system_state == SYSTEM_BOOTING;
}

bool console_emit_next_record(console *con, char *text, char *ext_text, char *dropped_text,
                              bool *)
{
    printk_info info;
    prb_record r;
    prb_rec_init_rd(&r, &info, text, PRINTK_MESSAGE_MAX);
    if (!prb_read_valid(printk_rb(), con->seq, &r))
        return false;

    if (con->seq != info.seq) {
        atomic_long_add(static_cast<long>(info.seq - con->seq), &con->dropped);
        con->seq = info.seq;
        if (panic_in_progress() && panic_console_dropped++ > 10) {
            atomic_set(&printk_panic_only, 1);
            pr_warn_once("Too many dropped messages. Suppress messages on non-panic CPUs to prevent livelock.\n");
        }
    }
    if (suppress_message_printing(info.level)) {
        con->seq++;
        return true;
    }

    const char *write_text;
    size_t len;
    if (ext_text) {
        write_text = ext_text;
        len = info_print_ext_header(ext_text, CONSOLE_EXT_LOG_MAX, &info);
        len += msg_print_ext_body(ext_text + len, CONSOLE_EXT_LOG_MAX - len, text,
                                  info.text_len, &info.dev_info);
    } else {
        write_text = text;
        len = record_print_text(&r, console_msg_format & MSG_FORMAT_SYSLOG, printk_time);
    }
    if (dropped_text) {
        const unsigned long dropped = static_cast<unsigned long>(atomic_long_xchg(&con->dropped, 0));
        if (dropped) {
            const int n = scnprintf(dropped_text, DROPPED_TEXT_MAX,
                                    "** %lu printk messages dropped **\n", dropped);
            con->write(con, dropped_text, static_cast<unsigned>(n));
        }
    }
    con->write(con, write_text, static_cast<unsigned>(len));
    con->seq++;
    return true;
}

void console_lock() KOVRA_NO_TSA
{
    while (other_cpu_in_panic())
        printk_cpu_relax();
    __printk_safe_enter();
    mutex_lock(&console_semaphore);
    __printk_safe_exit();
    if (consoles_suspended)
        return;
    for_each_console(con) {
        mutex_lock(&con->lock);
        con->blocked = true;
        mutex_unlock(&con->lock);
    }
    printers_blocked = true;
}

int console_trylock() KOVRA_NO_TSA
{
    if (other_cpu_in_panic())
        return 0;
    if (!console_sem_trylock())
        return 0;
    int expected = 0;
    if (consoles_suspended || !atomic_try_cmpxchg(&printers_active, &expected, -1)) {
        console_sem_up();
        return 0;
    }
    return 1;
}

void console_unlock() KOVRA_NO_TSA
{
    if (consoles_suspended) {
        console_sem_up();
        return;
    }
    for (;;) {
        u64 next_seq;
        const bool flushed = console_flush_all(&next_seq);
        release_printers();
        console_sem_up();
        // A record that arrived meanwhile was left to us by its writer,
        // who found the lock taken.
        if (!flushed || !prb_read_valid(printk_rb(), next_seq, nullptr) || !console_trylock())
            break;
    }
}

bool is_console_locked()
{
    return printers_blocked || atomic_read(&printers_active);
}

void console_conditional_schedule() {}

void console_unblank() KOVRA_NO_TSA
{
    if (oops_in_progress) {
        if (!console_sem_trylock())
            return;
        int expected = 0;
        if (!atomic_try_cmpxchg(&printers_active, &expected, -1)) {
            console_sem_up();
            return;
        }
    } else {
        console_lock();
    }
    for_each_console(con)
        if ((con->flags & CONF_ENABLED) && con->unblank)
            con->unblank();
    console_unlock();
    if (!oops_in_progress)
        pr_flush(1000, true);
}

void console_stop(console *con) KOVRA_NO_TSA
{
    __pr_flush(con, 1000, true);
    console_lock();
    con->flags &= ~CONF_ENABLED;
    console_unlock();
}

void console_start(console *con) KOVRA_NO_TSA
{
    console_lock();
    con->flags |= CONF_ENABLED;
    console_unlock();
    __pr_flush(con, 1000, true);
}

tty_driver *console_device(int *index) KOVRA_NO_TSA
{
    tty_driver *driver = nullptr;
    console_lock();
    for_each_console(con) {
        if (!con->device)
            continue;
        driver = con->device(con, index);
        if (driver)
            break;
    }
    console_unlock();
    return driver;
}

// Without printer threads every console is brought up to date by taking and
// releasing the console lock; what is still missing then cannot be printed
// by waiting.
bool __pr_flush(console *con, int, bool) KOVRA_NO_TSA
{
    const u64 seq = prb_next_seq(printk_rb());
    console_lock();
    console_unlock();
    console_lock();
    u64 diff = 0;
    for_each_console(c) {
        if ((con && c != con) || !console_is_usable(c))
            continue;
        if (c->seq < seq)
            diff += seq - c->seq;
    }
    console_unlock();
    return diff == 0;
}

void printk_prefer_direct_enter()
{
    atomic_inc(&direct_print_requests);
}

void printk_prefer_direct_exit()
{
    if (atomic_dec_return(&direct_print_requests) < 0) {
        atomic_inc(&direct_print_requests);
        WARN_ON_ONCE(1);
    }
}

void try_block_console_kthreads(int timeout_ms) KOVRA_NO_TSA
{
    WRITE_ONCE(printers_halted, true);
    if (printk_in_safe_section() || in_nmi())
        return;
    // No sleeping delay exists yet: a busy console lock is retried as
    // often as the timeout allows, without waiting between tries.
    for (int i = 0; i < timeout_ms; i++) {
        if (console_trylock()) {
            console_unlock();
            return;
        }
        printk_cpu_relax();
    }
}

// At panic the other CPUs are stopped: print even when a stopped CPU holds
// the console lock.
void console_flush_on_panic(con_flush_mode mode) KOVRA_NO_TSA
{
    const bool locked = console_sem_trylock();
    if (mode == CONSOLE_REPLAY_ALL) {
        const u64 seq = prb_first_valid_seq(printk_rb());
        for_each_console(con)
            con->seq = seq;
    }
    u64 next_seq;
    console_flush_all(&next_seq);
    if (locked)
        console_sem_up();
}

int __add_preferred_console(const char *name, int idx, char *options, char *brl_options,
                            bool user_specified)
{
    int i = 0;
    for (; i < MAX_PREF_CONSOLES && pref_consoles[i].name[0]; i++) {
        pref_console *c = &pref_consoles[i];
        if (strcmp(c->name, name) == 0 && c->index == idx) {
            if (!brl_options)
                pref_console_index = i;
            if (user_specified) {
                c->user_specified = true;
                console_set_on_cmdline = true;
            }
            return 0;
        }
    }
    if (i == MAX_PREF_CONSOLES)
        return -E2BIG;
    pref_console *c = &pref_consoles[i];
    if (!brl_options)
        pref_console_index = i;
    strscpy(c->name, name, sizeof(c->name));
    c->options = options;
    c->brl_options = brl_options;
    c->index = idx;
    if (user_specified) {
        c->user_specified = true;
        console_set_on_cmdline = true;
    }
    return 0;
}

int add_preferred_console(const char *name, short idx, char *options)
{
    return __add_preferred_console(name, idx, options, nullptr, false);
}

int console_setup(char *str)
{
    static_assert(sizeof(pref_consoles[0].name) + 4 == 20);
    char buf[20];
    char *brl_options = nullptr;

    if (str[0] == '\0' || strcmp(str, "null") == 0) {
        __add_preferred_console("ttynull", 0, nullptr, nullptr, true);
        return 1;
    }
    if (!strncmp(str, "brl,", 4)) {
        brl_options = const_cast<char *>("");
        str += 4;
    } else if (!strncmp(str, "brl=", 4)) {
        brl_options = str + 4;
        str = strchr(brl_options, ',');
        if (!str) {
            pr_err("need port name after brl=\n");
            return 1;
        }
        *str++ = '\0';
    }

    if (str[0] >= '0' && str[0] <= '9') {
        strscpy(buf, "ttyS", sizeof(buf));
        strscpy(buf + 4, str, sizeof(buf) - 4);
    } else {
        strscpy(buf, str, sizeof(buf));
    }
    char *options = strchr(str, ',');
    if (options)
        *options++ = '\0';
    char *s = buf;
    while (*s && !(*s >= '0' && *s <= '9') && *s != ',')
        s++;
    unsigned int idx = 0;
    for (const char *d = s; *d >= '0' && *d <= '9'; d++)
        idx = idx * 10 + static_cast<unsigned int>(*d - '0');
    *s = '\0';
    __add_preferred_console(buf, static_cast<int>(idx), options, brl_options, true);
    return 1;
}
__setup("console=", console_setup);

namespace {

int __init console_msg_format_setup(char *str)
{
    if (!strcmp(str, "syslog"))
        console_msg_format = MSG_FORMAT_SYSLOG;
    if (!strcmp(str, "default"))
        console_msg_format = 0;
    return 1;
}
__setup("console_msg_format=", console_msg_format_setup);

int __init keep_bootcon_setup(char *)
{
    keep_bootcon = true;
    pr_info("debug: skip boot console de-registration.\n");
    return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

int __init console_suspend_disable(char *)
{
    console_suspend_enabled = false;
    return 1;
}
__setup("no_console_suspend", console_suspend_disable);

} // namespace

void register_console(console *newcon) KOVRA_NO_TSA
{
    bool bootcon_registered = false;
    bool realcon_registered = false;
    for_each_console(con) {
        if (con == newcon) {
            pr_warn("console '%s%d' already registered\n", con->name, con->index);
            return;
        }
        if (con->flags & CONF_BOOT)
            bootcon_registered = true;
        else
            realcon_registered = true;
    }
    if ((newcon->flags & CONF_BOOT) && realcon_registered) {
        pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
        return;
    }

    // Nothing asked for: the first console with a terminal device (or the
    // first of all while only boot consoles exist) is taken as it comes.
    if (pref_console_index < 0 &&
        (!console_drivers || !console_drivers->device || (console_drivers->flags & CONF_BOOT))) {
        if (newcon->index < 0)
            newcon->index = 0;
        if (console_call_setup(newcon, nullptr) == 0) {
            newcon->flags |= CONF_ENABLED;
            if (newcon->device)
                newcon->flags |= CONF_PREFERRED;
        }
    }

    int err = try_enable_preferred_console(newcon, true);
    if (err == -ENOENT)
        err = try_enable_preferred_console(newcon, false);
    if (err || (newcon->flags & CONF_BRAILLE))
        return;

    const bool real_preferred = (newcon->flags & (CONF_PREFERRED | CONF_BOOT)) == CONF_PREFERRED;
    // The boot console has shown the log already.
    if (bootcon_registered && real_preferred)
        newcon->flags &= ~CONF_REPLAY;

    console_lock();
    if ((newcon->flags & CONF_PREFERRED) || !console_drivers) {
        newcon->next = console_drivers;
        console_drivers = newcon;
        if (newcon->next)
            newcon->next->flags &= ~CONF_PREFERRED;
        newcon->flags |= CONF_PREFERRED;
    } else {
        newcon->next = console_drivers->next;
        console_drivers->next = newcon;
    }
    atomic_long_set(&newcon->dropped, 0);
    newcon->printer = nullptr;
    newcon->blocked = true;
    mutex_init(&newcon->lock);
    newcon->atomic_bufs = nullptr;
    if (newcon->flags & CONF_REPLAY) {
        mutex_lock(&syslog_lock);
        newcon->seq = syslog_next_seq;
        mutex_unlock(&syslog_lock);
    } else {
        newcon->seq = prb_next_seq(printk_rb());
    }
    console_unlock();

    pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CONF_BOOT) ? "boot" : "",
            newcon->name, newcon->index);

    if (bootcon_registered && real_preferred && !keep_bootcon) {
        for (console *con = console_drivers, *next; con; con = next) {
            next = con->next;
            if (con->flags & CONF_BOOT)
                unregister_console(con);
        }
    }
}

int unregister_console(console *con) KOVRA_NO_TSA
{
    pr_info("%sconsole [%s%d] disabled\n", (con->flags & CONF_BOOT) ? "boot" : "", con->name,
            con->index);
    int res = -ENODEV;
    console_lock();
    for (console **pp = &console_drivers; *pp; pp = &(*pp)->next) {
        if (*pp == con) {
            *pp = con->next;
            res = 0;
            break;
        }
    }
    if (res) {
        con->flags &= ~CONF_ENABLED;
        console_unlock();
        return res;
    }
    // The preferred flag stays with the head of the list.
    if (console_drivers && (con->flags & CONF_PREFERRED))
        console_drivers->flags |= CONF_PREFERRED;
    con->flags &= ~CONF_ENABLED;
    con->printer = nullptr;
    console_unlock();
    if (con->exit)
        res = con->exit(con);
    return res;
}
