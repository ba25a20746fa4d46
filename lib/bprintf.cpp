// Binary printf: vbin_printf captures the arguments of a format into 32-bit
// words cheaply, bstr_printf renders the text later from the same format.
// Both walk the format with the engine's decoder, so they agree on every slot.

#include "vsprintf_internal.h"

#include <kovra/printk.h>
#include <kovra/string.h>

namespace {

// Pointer conversions whose value is kept and formatted at render time;
// every other extension dereferences its argument, so it is printed now.
bool pointer_kept_as_value(char c)
{
    switch (c) {
    case 'S':
    case 's':
    case 'x':
    case 'K':
    case 'e':
        return true;
    default:
        return !is_pointer_ext_char(c);
    }
}

size_t align_pos(size_t pos, size_t a)
{
    return (pos + a - 1) & ~(a - 1);
}

struct bin_writer {
    u8 *base;
    size_t limit; // bytes
    size_t pos;

    // Values are stored only while they fit; the position always advances.
    void save(u64 value, size_t size)
    {
        pos = align_pos(pos, size == 8 ? 4 : size);
        if (pos + size <= limit) {
            if (size == 8) {
                const u32 lo = static_cast<u32>(value), hi = static_cast<u32>(value >> 32);
                memcpy(base + pos, &lo, 4);
                memcpy(base + pos + 4, &hi, 4);
            } else if (size == 4) {
                const u32 v = static_cast<u32>(value);
                memcpy(base + pos, &v, 4);
            } else if (size == 2) {
                const u16 v = static_cast<u16>(value);
                memcpy(base + pos, &v, 2);
            } else {
                base[pos] = static_cast<u8>(value);
            }
        }
        pos += size;
    }
};

struct bin_reader {
    const u8 *p;

    u64 get(size_t size)
    {
        const uintptr_t a = size == 8 ? 4 : size;
        p = reinterpret_cast<const u8 *>(align_pos(reinterpret_cast<uintptr_t>(p), a));
        u64 v = 0;
        if (size == 8) {
            u32 lo, hi;
            memcpy(&lo, p, 4);
            memcpy(&hi, p + 4, 4);
            v = static_cast<u64>(hi) << 32 | lo;
        } else if (size == 4) {
            u32 x;
            memcpy(&x, p, 4);
            v = x;
        } else if (size == 2) {
            u16 x;
            memcpy(&x, p, 2);
            v = x;
        } else {
            v = *p;
        }
        p += size;
        return v;
    }
};

size_t int_slot_size(unsigned kind)
{
    switch (kind) {
    case CONV_LONG_LONG:
    case CONV_ULONG:
    case CONV_LONG:
    case CONV_SIZE_T:
    case CONV_PTRDIFF:
        return 8;
    case CONV_UBYTE:
    case CONV_BYTE:
        return 1;
    case CONV_USHORT:
    case CONV_SHORT:
        return 2;
    default:
        return 4;
    }
}

bool warned_size;

} // namespace

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
    u8 dummy[1];
    bin_writer w{size ? reinterpret_cast<u8 *>(bin_buf) : dummy, size * sizeof(u32), 0};
    conv_spec spec = {};

    while (*fmt) {
        fmt += format_decode(fmt, &spec);
        switch (spec.kind) {
        case CONV_NONE:
        case CONV_PERCENT:
            break;
        case CONV_INVALID:
            goto out;
        case CONV_WIDTH:
        case CONV_PRECISION: {
            const int v = va_arg(args, int);
            w.save(static_cast<u32>(v), 4);
            // A pointer printed now must see its width (%*pb and the like).
            if (spec.kind == CONV_WIDTH)
                set_field_width(&spec, v);
            else
                set_precision(&spec, v);
            break;
        }
        case CONV_CHAR:
            w.save(static_cast<u8>(va_arg(args, int)), 1);
            break;
        case CONV_STR: {
            const char *s = va_arg(args, const char *);
            if (const char *err = check_pointer_msg(s))
                s = err;
            const size_t len = strlen(s) + 1;
            if (w.pos + len <= w.limit)
                memcpy(w.base + w.pos, s, len);
            w.pos += len;
            break;
        }
        case CONV_PTR: {
            void *ptr = va_arg(args, void *);
            if (pointer_kept_as_value(*fmt)) {
                w.save(reinterpret_cast<unsigned long>(ptr), 8);
            } else {
                // The text and its NUL are counted in full even when cut.
                char *start = reinterpret_cast<char *>(w.base) + w.pos;
                char *lim = reinterpret_cast<char *>(w.base) + w.limit;
                char *e = pointer(fmt, w.pos < w.limit ? start : lim, lim, ptr, spec);
                const size_t len = static_cast<size_t>(e - (w.pos < w.limit ? start : lim));
                w.pos += len;
                if (w.pos < w.limit)
                    w.base[w.pos] = 0;
                w.pos++;
            }
            while (is_pointer_ext_char(*fmt))
                fmt++;
            break;
        }
        default:
            if (spec.kind == CONV_LONG_LONG || spec.kind == CONV_SIZE_T || spec.kind == CONV_PTRDIFF ||
                spec.kind == CONV_ULONG || spec.kind == CONV_LONG)
                w.save(va_arg(args, unsigned long long), 8);
            else
                w.save(static_cast<unsigned int>(va_arg(args, int)), int_slot_size(spec.kind));
            break;
        }
    }
out:
    return static_cast<int>(align_pos(w.pos, 4) / sizeof(u32));
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int ret = vbin_printf(bin_buf, size, fmt, args);
    va_end(args);
    return ret;
}

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
    if (size > static_cast<size_t>(INT_MAX)) {
        if (!warned_size) {
            warned_size = true;
            printk(KERN_WARNING "WARNING: bstr_printf called with size %zu\n", size);
        }
        return 0;
    }
    char dummy[1];
    if (!size)
        buf = dummy;
    const uintptr_t room = ~static_cast<uintptr_t>(0) - reinterpret_cast<uintptr_t>(buf);
    if (size > room)
        size = room;
    char *str = buf;
    char *end = buf + size;
    bin_reader r{reinterpret_cast<const u8 *>(bin_buf)};
    conv_spec spec = {};

    while (*fmt) {
        const char *old_fmt = fmt;
        const int read = format_decode(fmt, &spec);
        fmt += read;

        switch (spec.kind) {
        case CONV_NONE:
            if (str < end) {
                const size_t left = static_cast<size_t>(end - str);
                memcpy(str, old_fmt, static_cast<size_t>(read) < left ? read : left);
            }
            str += read;
            break;
        case CONV_WIDTH:
            set_field_width(&spec, static_cast<int>(r.get(4)));
            break;
        case CONV_PRECISION:
            set_precision(&spec, static_cast<int>(r.get(4)));
            break;
        case CONV_CHAR: {
            const char c = static_cast<char>(r.get(1));
            int pad = spec.width - 1;
            if (!(spec.flags & SPEC_LEFT))
                for (; pad > 0; pad--)
                    str = put_char(str, end, ' ');
            str = put_char(str, end, c);
            for (; pad > 0; pad--)
                str = put_char(str, end, ' ');
            break;
        }
        case CONV_STR: {
            const char *s = reinterpret_cast<const char *>(r.p);
            r.p += strlen(s) + 1;
            str = string(str, end, s, spec);
            break;
        }
        case CONV_PTR:
            if (pointer_kept_as_value(*fmt)) {
                str = pointer(fmt, str, end, reinterpret_cast<void *>(r.get(8)), spec);
            } else {
                // Text formatted at capture time; always step past it.
                const char *s = reinterpret_cast<const char *>(r.p);
                const size_t len = strlen(s);
                if (str < end) {
                    const size_t left = static_cast<size_t>(end - str);
                    memcpy(str, s, len < left ? len : left);
                }
                str += len;
                r.p += len + 1;
            }
            while (is_pointer_ext_char(*fmt))
                fmt++;
            break;
        case CONV_PERCENT:
            str = put_char(str, end, '%');
            break;
        case CONV_INVALID:
            goto out;
        default: {
            const u64 raw = r.get(int_slot_size(spec.kind));
            u64 num;
            switch (spec.kind) {
            case CONV_BYTE: num = static_cast<u64>(static_cast<s64>(static_cast<s8>(raw))); break;
            case CONV_SHORT: num = static_cast<u64>(static_cast<s64>(static_cast<s16>(raw))); break;
            case CONV_INT: num = static_cast<u64>(static_cast<s64>(static_cast<s32>(raw))); break;
            default: num = raw; break;
            }
            str = number(str, end, num, spec);
        }
        }
    }
out:
    if (size > 0) {
        if (str < end)
            *str = '\0';
        else
            end[-1] = '\0';
    }
    return static_cast<int>(str - buf);
}
