// What the log store, the consoles and the panic code share inside the
// printk subsystem.
#pragma once

#include "printk_ringbuffer.h"

#include <kovra/kernel.h>
#include <kovra/types.h>
#include <kovra/vsprintf.h>

#ifdef KOVRA_HOST
// The host tests keep the kernel's formatter in its own namespace.
using kovra_libc::scnprintf;
using kovra_libc::vscnprintf;
#endif

struct console;

static inline void printk_cpu_relax()
{
#ifdef KOVRA_HOST
    __builtin_ia32_pause();
#else
    __asm__ volatile("yield" ::: "memory");
#endif
}

constexpr unsigned int PRINTK_PREFIX_MAX = 32;
constexpr unsigned int PRINTK_MESSAGE_MAX = 1024;
constexpr unsigned int LOG_LINE_MAX = PRINTK_MESSAGE_MAX - PRINTK_PREFIX_MAX;
constexpr unsigned int CONSOLE_EXT_LOG_MAX = 8192;
constexpr unsigned int DROPPED_TEXT_MAX = 64;

// System states past running (halt, power-off, restart) always print
// directly; before the scheduler runs the boot CPU is alone.

extern printk_ringbuffer *prb;
printk_ringbuffer *printk_rb();
extern bool printk_time;
extern bool ignore_loglevel;
extern int console_msg_format;
extern u64 syslog_next_seq;
extern atomic_t printk_panic_only;
extern atomic_t panic_cpu;

// Printing to consoles from the calling context.
bool allow_direct_printing();
bool printk_may_print_here();
bool panic_in_progress();
bool this_cpu_in_panic();
bool other_cpu_in_panic();
bool printk_in_safe_section();

size_t info_print_prefix(const printk_info *info, bool syslog, bool time, char *buf);
size_t record_print_text(prb_record *r, bool syslog, bool time);
size_t info_print_ext_header(char *buf, size_t size, const printk_info *info);
size_t msg_print_ext_body(char *buf, size_t size, const char *text, size_t text_len,
                          const dev_printk_info *dev_info);

// Wakes the readers of the kernel-log device waiting for a new record.
void wake_up_log_readers();

// Emits the next record of a console into the given buffers; false when
// nothing was there to print.
bool console_emit_next_record(console *con, char *text, char *ext_text, char *dropped_text,
                              bool *handover);
