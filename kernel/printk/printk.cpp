// The printk entry: a formatted message becomes a record of the log ring,
// then the consoles print it (directly or later) and readers are woken.

#define MODULE_PARAM_PREFIX "printk."

#include "internal.h"

#include <kovra/console.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/moduleparam.h>
#include <kovra/panic.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/ratelimit.h>
#include <kovra/sched.h>
#include <kovra/sched_clock.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

int console_printk[4] = {
    CONSOLE_LOGLEVEL_DEFAULT, // log_console_level
    MESSAGE_LOGLEVEL_DEFAULT, // log_default_level
    CONSOLE_LOGLEVEL_MIN,     // log_console_level_min
    CONSOLE_LOGLEVEL_DEFAULT, // log_console_level_boot
};
// The start-up options "debug", "quiet" and "loglevel" write the console
// level under its older name.
__asm__(".globl console_loglevel\n.set console_loglevel, console_printk\n");

bool printk_suppressed;
atomic_t printk_panic_only;
bool printk_time = true;
bool ignore_loglevel;
bool console_suspend_enabled = true;
bool console_no_auto_verbose;
bool always_kmsg_dump;
u64 syslog_next_seq;
latched_seq clear_seq;
DEFINE_MUTEX(syslog_lock);

module_param_named(time, printk_time, bool, 0644);
module_param(ignore_loglevel, bool, 0644);
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);
module_param(console_no_auto_verbose, bool, 0644);
module_param(always_kmsg_dump, bool, 0644);

namespace {

constexpr unsigned int PRB_AVGBITS = 5;
constexpr unsigned int LOG_BUF_SHIFT = 17;
constexpr unsigned int LOG_BUF_LEN = 1U << LOG_BUF_SHIFT;
constexpr unsigned int DESC_BITS = LOG_BUF_SHIFT - PRB_AVGBITS;
constexpr int PRINTK_MAX_RECURSION = 3;
constexpr char trunc_msg[] = "<truncated>";

char printk_rb_static_text[LOG_BUF_LEN] __aligned(8);
prb_desc printk_rb_static_descs[1U << DESC_BITS];
printk_info printk_rb_static_infos[1U << DESC_BITS];
bool printk_rb_static_ready;

// Recursion counters: per CPU once the per-CPU areas exist, global before.
bool printk_percpu_data_ready;
u8 printk_count_early;
u8 printk_count_nmi_early;
u8 printk_count[NR_CPUS];
u8 printk_count_nmi[NR_CPUS];
int printk_safe_depth[NR_CPUS];
unsigned long printk_pending[NR_CPUS];

constexpr unsigned long PRINTK_PENDING_WAKEUP = 1UL << 0;
constexpr unsigned long PRINTK_PENDING_DIRECT_OUTPUT = 1UL << 1;

atomic_t printk_cpu_sync_owner = ATOMIC_INIT(-1);
atomic_t printk_cpu_sync_nested = ATOMIC_INIT(0);

DEFINE_RATELIMIT_STATE(printk_rl_state, 5 * HZ, 10);

unsigned int this_cpu()
{
    return current_thread_info()->cpu;
}

u8 *printk_recursion_counter()
{
    if (!printk_percpu_data_ready)
        return in_nmi() ? &printk_count_nmi_early : &printk_count_early;
    return in_nmi() ? &printk_count_nmi[this_cpu()] : &printk_count[this_cpu()];
}

u32 printk_caller_id()
{
    return in_task() ? static_cast<u32>(current->pid) : 0x80000000U + this_cpu();
}

// The printk-safe depth changes with preemption off so it stays on one CPU.
void printk_safe_add(int delta)
{
    preempt_disable();
    printk_safe_depth[this_cpu()] += delta;
    preempt_enable();
}

u16 printk_sprint(char *text, u16 size, int facility, u8 *flags, const char *fmt, va_list args)
{
    u16 text_len = static_cast<u16>(vscnprintf(text, size, fmt, args));
    if (text_len && text[text_len - 1] == '\n') {
        text_len--;
        *flags |= LOGF_NEWLINE;
    }
    if (facility == 0) {
        const u16 prefix_len = printk_parse_prefix(text, nullptr, nullptr);
        if (prefix_len) {
            text_len -= prefix_len;
            memmove(text, text + prefix_len, text_len);
        }
    }
    return text_len;
}

// A message that does not fit is cut to a quarter of the log and marked.
u16 truncate_msg(u16 *text_len, u16 *trunc_msg_len)
{
    const u32 max_text_len = log_buf_len_get() / 4;
    if (*text_len > max_text_len)
        *text_len = static_cast<u16>(max_text_len);
    *trunc_msg_len = sizeof(trunc_msg) - 1;
    if (*text_len >= *trunc_msg_len)
        *text_len -= *trunc_msg_len;
    else
        *trunc_msg_len = 0;
    return static_cast<u16>(*text_len + *trunc_msg_len);
}

void queue_printk_work(unsigned long bits)
{
    // The work item itself arrives with irq work; until then the bits only
    // record what is owed, and the next direct printer pays it.
    if (!printk_percpu_data_ready)
        return;
    preempt_disable();
    smp_mb();
    __atomic_fetch_or(&printk_pending[this_cpu()], bits, __ATOMIC_SEQ_CST);
    preempt_enable();
}

} // namespace

printk_ringbuffer printk_rb_static = {
    .desc_ring = {DESC_BITS, printk_rb_static_descs, printk_rb_static_infos,
                  ATOMIC_INIT(static_cast<long>(prb_desc0_id(DESC_BITS))),
                  ATOMIC_INIT(static_cast<long>(prb_desc0_id(DESC_BITS))),
                  ATOMIC_INIT(static_cast<long>(prb_desc0_id(DESC_BITS)))},
    .text_data_ring = {LOG_BUF_SHIFT, printk_rb_static_text, ATOMIC_INIT(-(1L << LOG_BUF_SHIFT)),
                       ATOMIC_INIT(-(1L << LOG_BUF_SHIFT))},
    .fail = ATOMIC_INIT(0),
};
printk_ringbuffer *prb = &printk_rb_static;

// The static ring's arrays stay in .bss (half a megabyte of zeroes the image
// need not carry); the two non-zero words of their initial layout are
// written before the first record is stored or read. Only the boot CPU logs
// that early.
printk_ringbuffer *printk_rb()
{
    if (unlikely(!READ_ONCE(printk_rb_static_ready))) {
        constexpr unsigned long count = 1UL << DESC_BITS;
        prb_desc *last = &printk_rb_static_descs[count - 1];
        atomic_long_set(&last->state_var,
                        static_cast<long>((3UL << 62) | prb_desc0_id(DESC_BITS)));
        last->text_blk_lpos.begin = LPOS_FAILED;
        last->text_blk_lpos.next = LPOS_FAILED;
        printk_rb_static_infos[0].seq = -static_cast<u64>(count);
        smp_wmb();
        WRITE_ONCE(printk_rb_static_ready, true);
    }
    return prb;
}

char *log_buf_addr_get()
{
    return printk_rb()->text_data_ring.data;
}

u32 log_buf_len_get()
{
    return 1U << printk_rb()->text_data_ring.size_bits;
}

u16 printk_parse_prefix(const char *text, int *level, u8 *flags)
{
    u16 prefix_len = 0;
    while (*text) {
        const int kern_level = printk_get_level(text);
        if (!kern_level)
            break;
        if (kern_level >= '0' && kern_level <= '7') {
            if (level && *level == LOGLEVEL_DEFAULT)
                *level = kern_level - '0';
        } else if (kern_level == 'c' && flags) {
            *flags |= LOGF_CONT;
        }
        prefix_len += 2;
        text += 2;
    }
    return prefix_len;
}

int vprintk_store(int facility, int level, const dev_printk_info *dev_info, const char *fmt,
                  va_list args)
{
    printk_ringbuffer *rb = printk_rb();
    unsigned long irqflags;
    local_irq_save(irqflags);
    u8 *recursion = printk_recursion_counter();
    if (*recursion > PRINTK_MAX_RECURSION) {
        local_irq_restore(irqflags);
        return 0;
    }
    (*recursion)++;

    const u64 ts_nsec = local_clock();
    const u32 caller_id = printk_caller_id();
    int ret = 0;
    u8 flags = 0;
    prb_entry e;
    prb_record r;
    u16 trunc_msg_len = 0;
    u16 text_len;

    // A first pass into a tiny buffer learns the length and the prefix.
    char prefix_buf[8];
    va_list args2;
    va_copy(args2, args);
    u16 reserve_size = static_cast<u16>(
        min(static_cast<unsigned int>(vsnprintf(prefix_buf, sizeof(prefix_buf), fmt, args2)) + 1,
            LOG_LINE_MAX));
    va_end(args2);

    if (facility == 0)
        printk_parse_prefix(prefix_buf, &level, &flags);
    if (level == LOGLEVEL_DEFAULT)
        level = log_default_level;
    // Device messages are never continued.
    if (dev_info)
        flags |= LOGF_NEWLINE;

    if (flags & LOGF_CONT) {
        prb_rec_init_wr(&r, reserve_size);
        if (prb_reserve_in_last(&e, rb, &r, caller_id, LOG_LINE_MAX)) {
            text_len = printk_sprint(&r.text_buf[r.info->text_len], reserve_size, facility,
                                     &flags, fmt, args);
            r.info->text_len += text_len;
            if (flags & LOGF_NEWLINE) {
                r.info->flags |= LOGF_NEWLINE;
                prb_final_commit(&e);
            } else {
                prb_commit(&e);
            }
            ret = text_len;
            goto out;
        }
    }

    prb_rec_init_wr(&r, reserve_size);
    if (!prb_reserve(&e, rb, &r)) {
        prb_rec_init_wr(&r, truncate_msg(&reserve_size, &trunc_msg_len));
        if (!prb_reserve(&e, rb, &r))
            goto out;
    }

    text_len = printk_sprint(r.text_buf, reserve_size, facility, &flags, fmt, args);
    if (trunc_msg_len)
        memcpy(&r.text_buf[text_len], trunc_msg, trunc_msg_len);
    r.info->text_len = static_cast<u16>(text_len + trunc_msg_len);
    r.info->facility = static_cast<u8>(facility);
    r.info->level = static_cast<u8>(level & 7);
    r.info->flags = flags & 0x1f;
    r.info->ts_nsec = ts_nsec;
    r.info->caller_id = caller_id;
    if (dev_info)
        memcpy(&r.info->dev_info, dev_info, sizeof(r.info->dev_info));

    if (flags & LOGF_NEWLINE)
        prb_final_commit(&e);
    else
        prb_commit(&e);
    ret = text_len + trunc_msg_len;
out:
    (*recursion)--;
    local_irq_restore(irqflags);
    return ret;
}

int vprintk_emit(int facility, int level, const dev_printk_info *dev_info, const char *fmt,
                 va_list args)
{
    if (unlikely(READ_ONCE(printk_suppressed)))
        return 0;
    // Once a panic dropped too much, only the panicking CPU is heard.
    if (atomic_read(&printk_panic_only) && !this_cpu_in_panic())
        return 0;

    bool in_sched = false;
    if (level == LOGLEVEL_SCHED) {
        level = LOGLEVEL_DEFAULT;
        in_sched = true;
    }

    const int printed_len = vprintk_store(facility, level, dev_info, fmt, args);
    if (in_sched) {
        defer_console_output();
        return printed_len;
    }
    if (allow_direct_printing() && printk_may_print_here()) {
        if (console_trylock())
            console_unlock();
    }
    wake_up_klogd();
    return printed_len;
}

int vprintk_default(const char *fmt, va_list args)
{
    return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
}

int vprintk_deferred(const char *fmt, va_list args)
{
    return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args);
}

int vprintk(const char *fmt, va_list args)
{
    if (printk_in_safe_section() || in_nmi())
        return vprintk_deferred(fmt, args);
    return vprintk_default(fmt, args);
}

int _printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = vprintk(fmt, args);
    va_end(args);
    return r;
}

extern "C" int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = vprintk(fmt, args);
    va_end(args);
    return r;
}

int _printk_deferred(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = vprintk_deferred(fmt, args);
    va_end(args);
    return r;
}

int devkmsg_emit(int facility, int level, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = vprintk_emit(facility, level, nullptr, fmt, args);
    va_end(args);
    return r;
}

void __printk_safe_enter()
{
    printk_safe_add(1);
}

void __printk_safe_exit()
{
    printk_safe_add(-1);
}

bool printk_in_safe_section()
{
    return printk_safe_depth[this_cpu()] > 0;
}

int __printk_cpu_sync_try_get()
{
    const int cpu = static_cast<int>(this_cpu());
    int old = -1;
    if (atomic_try_cmpxchg(&printk_cpu_sync_owner, &old, cpu))
        return 1;
    if (old == cpu) {
        atomic_inc(&printk_cpu_sync_nested);
        return 1;
    }
    return 0;
}

void __printk_cpu_sync_wait()
{
    while (atomic_read_acquire(&printk_cpu_sync_owner) != -1)
        printk_cpu_relax();
}

void __printk_cpu_sync_put()
{
    if (atomic_read(&printk_cpu_sync_nested)) {
        atomic_dec(&printk_cpu_sync_nested);
        return;
    }
    atomic_set_release(&printk_cpu_sync_owner, -1);
}

int __printk_ratelimit(const char *func)
{
    return ___ratelimit(&printk_rl_state, func);
}

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
    const unsigned long elapsed = jiffies - *caller_jiffies;
    if (*caller_jiffies && elapsed <= __msecs_to_jiffies(interval_msecs))
        return false;
    *caller_jiffies = jiffies;
    return true;
}

void console_verbose()
{
    if (log_console_level && !console_no_auto_verbose)
        log_console_level = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

void defer_console_output()
{
    unsigned long bits = PRINTK_PENDING_WAKEUP;
    if (allow_direct_printing())
        bits |= PRINTK_PENDING_DIRECT_OUTPUT;
    queue_printk_work(bits);
}

void printk_trigger_flush()
{
    defer_console_output();
}

void wake_up_klogd()
{
    // Readers of the log wait for the record just stored. Waking them takes
    // scheduler locks a caller with preemption off may hold: those callers
    // leave the readers to the next message.
    if (preemptible())
        wake_up_log_readers();
    // A pending direct-print request owed by a deferred caller is paid here.
    if (!printk_percpu_data_ready)
        return;
    const unsigned long pending =
        __atomic_exchange_n(&printk_pending[this_cpu()], 0UL, __ATOMIC_SEQ_CST);
    if ((pending & PRINTK_PENDING_DIRECT_OUTPUT) && printk_may_print_here()) {
        printk_prefer_direct_enter();
        if (console_trylock())
            console_unlock();
        printk_prefer_direct_exit();
    }
}

// Start-up calls this once the per-CPU areas exist.
void setup_log_buf(int early)
{
    if (!early)
        printk_percpu_data_ready = true;
}

namespace {

int __init ignore_loglevel_setup(char *)
{
    ignore_loglevel = true;
    pr_info("debug: ignoring loglevel setting.\n");
    return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

} // namespace

// ---- Text forms of a record ----

size_t info_print_prefix(const printk_info *info, bool syslog, bool time, char *buf)
{
    size_t len = 0;
    if (syslog)
        len = static_cast<size_t>(
            sprintf(buf, "<%u>", static_cast<unsigned int>(info->facility) * 8 + info->level));
    if (time) {
        const u64 ts = info->ts_nsec;
        len += static_cast<size_t>(sprintf(buf + len, "[%5lu.%06lu]",
                                           static_cast<unsigned long>(ts / 1000000000),
                                           static_cast<unsigned long>(ts % 1000000000 / 1000)));
        buf[len++] = ' ';
        buf[len] = '\0';
    }
    return len;
}

// Prefixes every line of the record's text in place; the result ends with
// a newline and a NUL that is not counted.
size_t record_print_text(prb_record *r, bool syslog, bool time)
{
    size_t text_len = min(static_cast<size_t>(r->info->text_len), size_t(r->text_buf_size));
    const size_t buf_size = r->text_buf_size;
    char *text = r->text_buf;
    char prefix[PRINTK_PREFIX_MAX];
    size_t len = 0;

    const size_t prefix_len = info_print_prefix(r->info, syslog, time, prefix);
    bool truncated = false;
    for (;;) {
        const char *next = static_cast<const char *>(memchr(text, '\n', text_len));
        size_t line_len;
        if (next) {
            line_len = static_cast<size_t>(next - text);
        } else {
            // A line cut short by truncation is dropped.
            if (truncated)
                break;
            line_len = text_len;
        }
        // Room for prefix, text, newline and terminator; else keep the
        // current line if it fits and drop what follows.
        if (len + prefix_len + text_len + 1 + 1 > buf_size) {
            if (len + prefix_len + line_len + 1 + 1 > buf_size)
                break;
            text_len = buf_size - len - prefix_len - 1 - 1;
            truncated = true;
        }
        memmove(text + prefix_len, text, text_len);
        memcpy(text, prefix, prefix_len);
        len += prefix_len + line_len + 1;
        if (text_len == line_len) {
            // The newline the store removed.
            text[prefix_len + line_len] = '\n';
            break;
        }
        text += prefix_len + line_len + 1;
        text_len -= line_len + 1;
    }
    if (buf_size > 0)
        r->text_buf[len] = '\0';
    return len;
}

size_t info_print_ext_header(char *buf, size_t size, const printk_info *info)
{
    const u64 ts_usec = info->ts_nsec / 1000;
    return static_cast<size_t>(scnprintf(buf, size, "%u,%llu,%llu,%c%s;",
                                         static_cast<unsigned int>(info->facility) * 8 + info->level,
                                         static_cast<unsigned long long>(info->seq),
                                         static_cast<unsigned long long>(ts_usec),
                                         (info->flags & LOGF_CONT) ? 'c' : '-', ""));
}

namespace {

size_t append_char(char **pp, char *e, char c)
{
    if (*pp < e)
        *(*pp)++ = c;
    return 1;
}

size_t append_escaped(char **pp, char *e, const char *text, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < ' ' || c >= 127 || c == '\\')
            *pp += scnprintf(*pp, static_cast<size_t>(e - *pp), "\\x%02x", c);
        else
            append_char(pp, e, static_cast<char>(c));
    }
    return 0;
}

void append_dict_line(char **pp, char *e, const char *key, const char *value)
{
    if (!value[0])
        return;
    append_char(pp, e, ' ');
    *pp += scnprintf(*pp, static_cast<size_t>(e - *pp), "%s", key);
    append_char(pp, e, '=');
    append_escaped(pp, e, value, strnlen(value, 48));
    append_char(pp, e, '\n');
}

} // namespace

size_t msg_print_ext_body(char *buf, size_t size, const char *text, size_t text_len,
                          const dev_printk_info *dev_info)
{
    if (size == 0)
        return 0;
    char *p = buf;
    char *e = buf + size;
    append_escaped(&p, e, text, text_len);
    append_char(&p, e, '\n');
    if (dev_info) {
        append_dict_line(&p, e, "SUBSYSTEM", dev_info->subsystem);
        append_dict_line(&p, e, "DEVICE", dev_info->device);
    }
    return static_cast<size_t>(p - buf);
}
