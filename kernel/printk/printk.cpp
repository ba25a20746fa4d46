// The kernel log, in its boot-time form: records are kept in a static buffer
// from the first message on, so a console registered later replays them all.
// Until the scheduler and secondary CPUs exist, only the boot CPU logs, with
// interrupts masked, so the buffer needs no lock yet.

#include <kovra/console.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

int console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;

namespace {

constexpr size_t LOG_BUF_LEN = 1 << 17;
constexpr size_t LOG_LINE_MAX = 1024 - 32;

// One stored record: level, time stamp and text, packed back to back.
struct log_record {
    u16 len;
    u8 level;
    u8 pad;
    u32 pad2;
    u64 ts_nsec;
    char text[];
};

char log_buf[LOG_BUF_LEN] __aligned(8);
size_t log_next;
u64 log_next_seq;

console *console_list;

// Time stamps start with the clock source; until then records carry 0.
u64 log_clock()
{
    return 0;
}

size_t record_size(size_t text_len)
{
    return ALIGN_UP(sizeof(log_record) + text_len, 8);
}

log_record *record_at(size_t off)
{
    return reinterpret_cast<log_record *>(log_buf + off);
}

// Plain form of a record: "[seconds.micros] text\n".
size_t format_record(const log_record *r, char *out, size_t size)
{
    const u64 sec = r->ts_nsec / 1000000000;
    const unsigned long usec = (r->ts_nsec % 1000000000) / 1000;
    size_t n = scnprintf(out, size, "[%5lu.%06lu] ", static_cast<unsigned long>(sec), usec);
    const size_t len = min(static_cast<size_t>(r->len), size - n - 1);
    memcpy(out + n, r->text, len);
    n += len;
    out[n++] = '\n';
    return n;
}

void emit_to(console *con, const log_record *r)
{
    if (r->level >= console_loglevel)
        return;
    char line[LOG_LINE_MAX + 64];
    const size_t n = format_record(r, line, sizeof(line));
    con->write(con, line, static_cast<unsigned>(n));
}

void emit_to_consoles(const log_record *r)
{
    for (console *con = console_list; con; con = con->next)
        if ((con->flags & CONF_ENABLED) && con->write)
            emit_to(con, r);
}

void store_record(int level, const char *text, size_t len)
{
    // Strip one trailing newline: records are lines.
    if (len && text[len - 1] == '\n')
        len--;
    len = min(len, LOG_LINE_MAX);
    const size_t need = record_size(len);
    if (log_next + need > LOG_BUF_LEN)
        return;     // the boot buffer is full; later records are dropped
    log_record *r = record_at(log_next);
    r->len = static_cast<u16>(len);
    r->level = static_cast<u8>(level);
    r->ts_nsec = log_clock();
    memcpy(r->text, text, len);
    log_next += need;
    log_next_seq++;
    emit_to_consoles(r);
}

} // namespace

int vprintk(const char *fmt, va_list args)
{
    char text[LOG_LINE_MAX];
    int len = vscnprintf(text, sizeof(text), fmt, args);
    const char *p = text;
    int level = MESSAGE_LOGLEVEL_DEFAULT;
    while (int kern = printk_get_level(p)) {
        if (kern >= '0' && kern <= '7')
            level = kern - '0';
        p += 2;
        len -= 2;
    }
    // A message may hold several lines: each becomes a record.
    while (len > 0) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', len));
        const int line = nl ? static_cast<int>(nl - p) + 1 : len;
        store_record(level, p, line);
        p += line;
        len -= line;
    }
    return static_cast<int>(p - text);
}

extern "C" int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = vprintk(fmt, args);
    va_end(args);
    return r;
}

void register_console(console *con)
{
    {
        con->flags |= CONF_ENABLED;
        con->next = console_list;
        console_list = con;
        if (con->flags & CONF_REPLAY) {
            for (size_t off = 0; off < log_next; off += record_size(record_at(off)->len))
                emit_to(con, record_at(off));
        }
        con->seq = log_next_seq;
    }
    pr_info("%sconsole [%s%d] enabled\n", (con->flags & CONF_BOOT) ? "boot" : "", con->name,
            con->index);
}

int unregister_console(console *con)
{
    pr_info("%sconsole [%s%d] disabled\n", (con->flags & CONF_BOOT) ? "boot" : "", con->name,
            con->index);
    for (console **pp = &console_list; *pp; pp = &(*pp)->next) {
        if (*pp == con) {
            *pp = con->next;
            con->flags &= ~CONF_ENABLED;
            return 0;
        }
    }
    con->flags &= ~CONF_ENABLED;
    return -ENODEV;
}
