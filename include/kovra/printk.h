// The kernel log's entry points and level prefixes.
#pragma once

#include <kovra/compiler.h>
#include <kovra/types.h>

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

#define LOGLEVEL_SCHED -2
#define LOGLEVEL_DEFAULT -1
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7
#define MESSAGE_LOGLEVEL_DEFAULT 4
#define CONSOLE_LOGLEVEL_DEFAULT 7
#define CONSOLE_LOGLEVEL_MIN 1
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15

// The console levels: messages below log_console_level reach the consoles.
extern int console_printk[4];
#define log_console_level (console_printk[0])
#define log_default_level (console_printk[1])
#define log_console_level_min (console_printk[2])
#define log_console_level_boot (console_printk[3])

struct dev_printk_info;

extern "C" int printk(const char *fmt, ...) __printf(1, 2);
int _printk(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, __builtin_va_list args);
int vprintk_default(const char *fmt, __builtin_va_list args);
int vprintk_deferred(const char *fmt, __builtin_va_list args);
int _printk_deferred(const char *fmt, ...) __printf(1, 2);
int vprintk_emit(int facility, int level, const dev_printk_info *dev_info, const char *fmt,
                 __builtin_va_list args) __printf(4, 0);
int vprintk_store(int facility, int level, const dev_printk_info *dev_info, const char *fmt,
                  __builtin_va_list args) __printf(4, 0);
u16 printk_parse_prefix(const char *text, int *level, u8 *flags);

// Sections whose messages are stored only, printed later.
void __printk_safe_enter();
void __printk_safe_exit();

// Keeps multi-line reports of different CPUs from interleaving.
int __printk_cpu_sync_try_get();
void __printk_cpu_sync_wait();
void __printk_cpu_sync_put();

int __printk_ratelimit(const char *func);
#define printk_ratelimit() __printk_ratelimit(__func__)
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

void console_verbose();
void defer_console_output();
void printk_trigger_flush();
void wake_up_klogd();
char *log_buf_addr_get();
u32 log_buf_len_get();

// Set by panic once the other CPUs are stopped: no more messages.
extern bool printk_suppressed;

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) ((void)0)
#define printk_deferred(fmt, ...) _printk_deferred(fmt, ##__VA_ARGS__)

#define printk_once(fmt, ...)                                                                 \
    ({                                                                                        \
        static bool __section(".data.once") __print_once;                                     \
        bool __ret_print_once = !__print_once;                                                \
        if (!__print_once) {                                                                  \
            __print_once = true;                                                              \
            printk(fmt, ##__VA_ARGS__);                                                       \
        }                                                                                     \
        unlikely(__ret_print_once);                                                           \
    })
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)

static inline int printk_get_level(const char *buffer)
{
    if (buffer[0] == KERN_SOH[0] && buffer[1]) {
        switch (buffer[1]) {
        case '0' ... '7':
        case 'c':
            return buffer[1];
        }
    }
    return 0;
}

static inline const char *printk_skip_level(const char *buffer)
{
    return printk_get_level(buffer) ? buffer + 2 : buffer;
}
