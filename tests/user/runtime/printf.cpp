// A small printf. Output collects in a buffer and leaves in as few write
// calls as possible, so a line from one call reaches the console in one piece
// even when other processes write too.
#include "kv.h"

namespace {

struct sink {
    char *buf;
    size_t size; // capacity of buf
    size_t len;  // bytes in buf
    size_t total; // bytes produced, including those dropped or flushed
    int fd;      // -1: a string target, which truncates instead of flushing
};

// Whether the last byte printf sent to fd 1 ended a line; kv_result uses it
// to start its own line.
bool stdout_at_line_start = true;

void flush(sink &s)
{
    size_t done = 0;
    while (done < s.len) {
        long n = write(s.fd, s.buf + done, s.len - done);
        if (n <= 0)
            break; // nowhere to report it: drop the rest
        done += (size_t)n;
    }
    if (s.fd == 1 && s.len)
        stdout_at_line_start = s.buf[s.len - 1] == '\n';
    s.len = 0;
}

void put(sink &s, char c)
{
    s.total++;
    if (s.fd < 0) {
        if (s.len + 1 < s.size) // keep room for the terminator
            s.buf[s.len++] = c;
        return;
    }
    if (s.len == s.size)
        flush(s);
    s.buf[s.len++] = c;
}

void put_padding(sink &s, char c, int n)
{
    for (; n > 0; n--)
        put(s, c);
}

struct spec {
    bool left;
    bool zero;
    int width;
};

void put_field(sink &s, const spec &sp, const char *prefix, const char *body, int body_len)
{
    int prefix_len = (int)strlen(prefix);
    int pad = sp.width - prefix_len - body_len;
    if (!sp.left && !sp.zero)
        put_padding(s, ' ', pad);
    for (const char *p = prefix; *p; p++)
        put(s, *p);
    if (!sp.left && sp.zero)
        put_padding(s, '0', pad);
    for (int i = 0; i < body_len; i++)
        put(s, body[i]);
    if (sp.left)
        put_padding(s, ' ', pad);
}

void put_number(sink &s, const spec &sp, unsigned long long v, unsigned base, bool negative,
                const char *prefix)
{
    char digits[24];
    int n = 0;
    do {
        digits[sizeof(digits) - 1 - n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v);
    put_field(s, sp, negative ? "-" : prefix, digits + sizeof(digits) - n, n);
}

enum class length { none, l, ll, z };

long long signed_arg(va_list &ap, length len)
{
    switch (len) {
    case length::l: return va_arg(ap, long);
    case length::ll: return va_arg(ap, long long);
    case length::z: return va_arg(ap, long); // the signed type of size_t's width
    default: return va_arg(ap, int);
    }
}

unsigned long long unsigned_arg(va_list &ap, length len)
{
    switch (len) {
    case length::l: return va_arg(ap, unsigned long);
    case length::ll: return va_arg(ap, unsigned long long);
    case length::z: return va_arg(ap, size_t);
    default: return va_arg(ap, unsigned int);
    }
}

void format(sink &s, const char *fmt, va_list ap)
{
    for (const char *f = fmt; *f; f++) {
        if (*f != '%') {
            put(s, *f);
            continue;
        }
        const char *start = f++;
        spec sp = {};
        for (;; f++) {
            if (*f == '-')
                sp.left = true;
            else if (*f == '0')
                sp.zero = true;
            else
                break;
        }
        for (; *f >= '0' && *f <= '9'; f++)
            sp.width = sp.width * 10 + (*f - '0');
        length len = length::none;
        if (*f == 'l') {
            len = length::l;
            if (*++f == 'l') {
                len = length::ll;
                f++;
            }
        } else if (*f == 'z') {
            len = length::z;
            f++;
        }
        switch (*f) {
        case 'd':
        case 'i': {
            long long v = signed_arg(ap, len);
            unsigned long long mag = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
            put_number(s, sp, mag, 10, v < 0, "");
            break;
        }
        case 'u': put_number(s, sp, unsigned_arg(ap, len), 10, false, ""); break;
        case 'x': put_number(s, sp, unsigned_arg(ap, len), 16, false, ""); break;
        case 'p': put_number(s, sp, (uintptr_t)va_arg(ap, void *), 16, false, "0x"); break;
        case 'c': {
            char c = (char)va_arg(ap, int);
            put_field(s, sp, "", &c, 1);
            break;
        }
        case 's': {
            const char *str = va_arg(ap, const char *);
            if (!str)
                str = "(null)";
            put_field(s, sp, "", str, (int)strlen(str));
            break;
        }
        case '%': put(s, '%'); break;
        default:
            // Unknown conversion (or the string ended): show it as written.
            for (const char *p = start; p <= f && *p; p++)
                put(s, *p);
            if (!*f)
                return;
            break;
        }
    }
}

} // namespace

extern "C" {

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    sink s = {buf, size, 0, 0, -1};
    format(s, fmt, ap);
    if (size)
        buf[s.len] = '\0';
    return (int)s.total;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int vprintf(const char *fmt, va_list ap)
{
    char buf[512];
    sink s = {buf, sizeof(buf), 0, 0, 1};
    format(s, fmt, ap);
    flush(s);
    return (int)s.total;
}

int printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}

bool kv_result(bool ok, const char *name)
{
    printf("%sKOVRA-TEST-RESULT: %s %s\n", stdout_at_line_start ? "" : "\n", name,
           ok ? "PASS" : "FAIL");
    return ok;
}

} // extern "C"

const char *kv_read_file(const char *path, char *buf, size_t size)
{
    long fd = openat(AT_FDCWD, path, O_RDONLY, 0);
    if (fd < 0) {
        snprintf(buf, size, "open error %ld", fd);
        return buf;
    }
    long n = read((int)fd, buf, size - 1);
    close((int)fd);
    if (n < 0)
        snprintf(buf, size, "read error %ld", n);
    else
        buf[n] = '\0';
    return buf;
}
