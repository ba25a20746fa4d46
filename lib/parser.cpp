// Token-table matching of option strings.

#include <kovra/errno.h>
#include <kovra/kstrtox.h>
#include <kovra/parser.h>
#include <kovra/slab.h>
#include <kovra/string.h>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// One pattern against the whole of s. Placeholders record where their text
// lies; nothing is copied or modified.
bool match_one(char *s, const char *p, match_arg args[])
{
    int argc = 0;

    if (!p)
        return true; // the table's end matches everything
    for (;;) {
        const char *meta = strchr(p, '%');
        if (!meta)
            return strcmp(p, s) == 0;
        if (strncmp(p, s, meta - p))
            return false;
        s += meta - p;
        p = meta + 1;

        long width = -1;
        if (is_digit(*p)) {
            char *end;
            width = static_cast<long>(simple_strtoul(p, &end, 10));
            p = end;
        } else if (*p == '%') {
            if (*s++ != '%')
                return false;
            p++;
            continue;
        }

        if (argc >= MAX_OPT_ARGS)
            return false;
        match_arg &arg = args[argc];
        arg.from = s;
        switch (*p++) {
        case 's': {
            const long len = static_cast<long>(strlen(s));
            if (len == 0)
                return false;
            arg.to = s + (width < 0 || width > len ? len : width);
            break;
        }
        case 'd':
            simple_strtol(s, &arg.to, 0);
            if (arg.to == arg.from)
                return false;
            break;
        case 'u':
        case 'o':
        case 'x':
            simple_strtoul(s, &arg.to, p[-1] == 'u' ? 0 : p[-1] == 'o' ? 8 : 16);
            if (arg.to == arg.from)
                return false;
            break;
        default:
            return false;
        }
        s = arg.to;
        argc++;
    }
}

// Signed numbers through the lenient parser, limited to the range of int.
int match_number(match_arg *s, int *result, unsigned int base)
{
    char *buf = match_strdup(s);
    if (!buf)
        return -ENOMEM;
    char *end;
    const long val = simple_strtol(buf, &end, base);
    int ret = 0;
    if (end == buf)
        ret = -EINVAL;
    else if (val < INT_MIN || val > INT_MAX)
        ret = -ERANGE;
    else
        *result = static_cast<int>(val);
    kfree(buf);
    return ret;
}

} // namespace

int match_token(char *s, const match_table *table, match_arg args[])
{
    const match_table *p = table;
    while (!match_one(s, p->pattern, args))
        p++;
    return p->token;
}

int match_int(match_arg *s, int *result)
{
    return match_number(s, result, 0);
}

int match_octal(match_arg *s, int *result)
{
    return match_number(s, result, 8);
}

int match_hex(match_arg *s, int *result)
{
    return match_number(s, result, 16);
}

int match_uint(match_arg *s, unsigned int *result)
{
    char *buf = match_strdup(s);
    if (!buf)
        return -ENOMEM;
    const int ret = kstrtouint(buf, 10, result);
    kfree(buf);
    return ret;
}

int match_u64(match_arg *s, u64 *result)
{
    char *buf = match_strdup(s);
    if (!buf)
        return -ENOMEM;
    unsigned long long val;
    const int ret = kstrtoull(buf, 0, &val);
    if (!ret)
        *result = val;
    kfree(buf);
    return ret;
}

// "*" takes any run, "?" any one character. After a mismatch past a "*" the
// rest of the pattern is tried one character further into the string.
bool match_wildcard(const char *pattern, const char *str)
{
    const char *s = str;
    const char *p = pattern;
    bool star = false;

    while (*s) {
        if (*p == '?') {
            s++;
            p++;
        } else if (*p == '*') {
            star = true;
            str = s;
            if (!*++p)
                return true;
            pattern = p;
        } else if (*s == *p) {
            s++;
            p++;
        } else {
            if (!star)
                return false;
            s = ++str;
            p = pattern;
        }
    }
    if (*p == '*')
        ++p;
    return !*p;
}

size_t match_strlcpy(char *dest, const match_arg *src, size_t size)
{
    const size_t ret = src->to - src->from;
    if (size) {
        const size_t len = ret >= size ? size - 1 : ret;
        memcpy(dest, src->from, len);
        dest[len] = '\0';
    }
    return ret;
}

char *match_strdup(const match_arg *s)
{
    const size_t len = s->to - s->from;
    char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (buf) {
        memcpy(buf, s->from, len);
        buf[len] = '\0';
    }
    return buf;
}
