// The two text forms of a bitmap: the hex mask (32-bit chunks, most
// significant first, comma separated) and the range list ("0-9:2/5,20,N").
// The formatter prints bitmaps through this file, so nothing here may
// allocate; the reader that copies from an allocated text is in
// bitmap_str_alloc.cpp.

#include <kovra/bitmap.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/kstrtox.h>
#include <kovra/string.h>

namespace {

inline bool end_of_str(char c)
{
    return c == '\0' || c == '\n';
}

inline bool __end_of_region(char c)
{
    return isspace(c) || c == ',';
}

inline bool end_of_region(char c)
{
    return __end_of_region(c) || end_of_str(c);
}

// Stores one 32-bit chunk: chunk k holds bits 32k..32k+31.
void bitmap_set_u32(unsigned long *map, unsigned int chunk, u32 val)
{
    const unsigned int shift = (chunk % 2) * 32;
    unsigned long &w = map[chunk / 2];
    w = (w & ~(0xffffffffUL << shift)) | (static_cast<unsigned long>(val) << shift);
}

// Steps back over delimiters; returns the last character of the next chunk,
// or a pointer below start when there is none.
const char *bitmap_find_region_reverse(const char *start, const char *end)
{
    while (start <= end && __end_of_region(*end))
        end--;
    return end;
}

// Reads one chunk of up to eight hex digits backwards from end.
const char *bitmap_get_x32_reverse(const char *start, const char *end, u32 *num)
{
    u32 ret = 0;
    for (int i = 0; i < 32; i += 4) {
        const int c = hex_to_bin(static_cast<unsigned char>(*end--));
        if (c < 0)
            return ERR_PTR<const char>(-EINVAL);
        ret |= static_cast<u32>(c) << i;
        if (start > end || __end_of_region(*end)) {
            *num = ret;
            return end;
        }
    }
    if (hex_to_bin(static_cast<unsigned char>(*end)) >= 0)
        return ERR_PTR<const char>(-EOVERFLOW);
    return ERR_PTR<const char>(-EINVAL);
}

struct bitmap_region {
    unsigned int start;
    unsigned int off;
    unsigned int group_len;
    unsigned int end;
    unsigned int nbits;
};

void bitmap_set_region(const bitmap_region *r, unsigned long *bitmap)
{
    for (unsigned int start = r->start; start <= r->end; start += r->group_len) {
        bitmap_set(bitmap, start, min(r->end - start + 1, r->off));
        // The next group would start past any valid bit.
        if (r->end - start < r->group_len)
            break;
    }
}

int bitmap_check_region(const bitmap_region *r)
{
    if (r->start > r->end || r->group_len == 0 || r->off > r->group_len)
        return -EINVAL;
    if (r->end >= r->nbits)
        return -ERANGE;
    return 0;
}

const char *bitmap_getnum(const char *str, unsigned int *num, unsigned int lastbit)
{
    if (str[0] == 'N') {
        *num = lastbit;
        return str + 1;
    }
    unsigned long long n;
    const unsigned int len = _parse_integer(str, 10, &n);
    if (!len)
        return ERR_PTR<const char>(-EINVAL);
    if ((len & PARSE_OVERFLOW) || n != static_cast<unsigned int>(n))
        return ERR_PTR<const char>(-EOVERFLOW);
    *num = static_cast<unsigned int>(n);
    return str + len;
}

// Skips delimiters; nullptr when the text ends there.
const char *bitmap_find_region(const char *str)
{
    while (__end_of_region(*str))
        str++;
    return end_of_str(*str) ? nullptr : str;
}

// Parses one region; nullptr when it was the last one.
const char *bitmap_parse_region(const char *str, bitmap_region *r)
{
    const unsigned int lastbit = r->nbits - 1;

    if (!strncasecmp(str, "all", 3)) {
        r->start = 0;
        r->end = lastbit;
        str += 3;
    } else {
        str = bitmap_getnum(str, &r->start, lastbit);
        if (IS_ERR(str))
            return str;
        if (end_of_region(*str)) {
            r->end = r->start;
            r->off = r->end + 1;
            r->group_len = r->end + 1;
            return end_of_str(*str) ? nullptr : str;
        }
        if (*str != '-')
            return ERR_PTR<const char>(-EINVAL);
        str = bitmap_getnum(str + 1, &r->end, lastbit);
        if (IS_ERR(str))
            return str;
    }

    if (end_of_region(*str)) {
        r->off = r->end + 1;
        r->group_len = r->end + 1;
        return end_of_str(*str) ? nullptr : str;
    }
    if (*str != ':')
        return ERR_PTR<const char>(-EINVAL);
    str = bitmap_getnum(str + 1, &r->off, lastbit);
    if (IS_ERR(str))
        return str;
    if (*str != '/')
        return ERR_PTR<const char>(-EINVAL);
    return bitmap_getnum(str + 1, &r->group_len, lastbit);
}

} // namespace

int bitmap_parse(const char *start, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
    const char *end = strnchrnul(start, buflen, '\n') - 1;
    const int total_chunks = BITS_TO_U32(nmaskbits);
    int chunks = total_chunks;

    for (unsigned int chunk = 0;; chunk++) {
        end = bitmap_find_region_reverse(start, end);
        if (start > end)
            break;
        if (!chunks--)
            return -EOVERFLOW;
        u32 val;
        end = bitmap_get_x32_reverse(start, end, &val);
        if (IS_ERR(end))
            return static_cast<int>(PTR_ERR(end));
        bitmap_set_u32(maskp, chunk, val);
    }

    const int unset_bit = (total_chunks - chunks) * 32;
    if (unset_bit < nmaskbits) {
        bitmap_clear(maskp, unset_bit, nmaskbits - unset_bit);
        return 0;
    }
    if (find_next_bit(maskp, unset_bit, nmaskbits) != static_cast<unsigned long>(unset_bit))
        return -EOVERFLOW;
    return 0;
}

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
    bitmap_region r;
    r.nbits = nmaskbits;
    bitmap_zero(maskp, nmaskbits);

    while (buf) {
        buf = bitmap_find_region(buf);
        if (!buf)
            return 0;
        buf = bitmap_parse_region(buf, &r);
        if (IS_ERR(buf))
            return static_cast<int>(PTR_ERR(buf));
        const int ret = bitmap_check_region(&r);
        if (ret)
            return ret;
        bitmap_set_region(&r, maskp);
    }
    return 0;
}

namespace {

// Appends to a bounded buffer with scnprintf rules: pos never passes size - 1.
struct text_sink {
    char *buf;
    size_t size;
    size_t pos;
    size_t total; // what an unbounded buffer would have received

    void put(char c)
    {
        if (pos + 1 < size)
            buf[pos++] = c;
        total++;
    }
    void put_dec(unsigned long v)
    {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n)
            put(tmp[--n]);
    }
    void put_hex(unsigned long v, int width)
    {
        static constexpr char digits[] = "0123456789abcdef";
        for (int i = width - 1; i >= 0; i--)
            put(digits[(v >> (4 * i)) & 0xf]);
    }
    int finish()
    {
        if (size)
            buf[pos] = '\0';
        return static_cast<int>(pos);
    }
    int needed() const { return static_cast<int>(total); }
};

void format_mask(text_sink &s, const unsigned long *bitmap, int nr_bits)
{
    if (nr_bits <= 0)
        return;
    int chunksz = nr_bits & 31;
    if (chunksz == 0)
        chunksz = 32;
    bool first = true;
    for (int i = ALIGN_UP(nr_bits, 32) - 32; i >= 0; i -= 32) {
        const unsigned long chunkmask = (1ULL << chunksz) - 1;
        const unsigned long val = (bitmap[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & chunkmask;
        if (!first)
            s.put(',');
        first = false;
        s.put_hex(val, DIV_ROUND_UP(chunksz, 4));
        chunksz = 32;
    }
}

void format_list(text_sink &s, const unsigned long *bitmap, int nr_bits)
{
    if (nr_bits <= 0)
        return;
    const unsigned long nbits = static_cast<unsigned long>(nr_bits);
    bool first = true;
    unsigned long rbot = find_first_bit(bitmap, nbits);
    while (rbot < nbits) {
        const unsigned long rtop = find_next_zero_bit(bitmap, nbits, rbot + 1) - 1;
        if (!first)
            s.put(',');
        first = false;
        s.put_dec(rbot);
        if (rtop != rbot) {
            s.put('-');
            s.put_dec(rtop);
        }
        rbot = find_next_bit(bitmap, nbits, rtop + 2);
    }
}

void format_into(text_sink &s, bool list, bool newline, const unsigned long *maskp, int nmaskbits)
{
    if (list)
        format_list(s, maskp, nmaskbits);
    else
        format_mask(s, maskp, nmaskbits);
    if (newline)
        s.put('\n');
}

int format_bitmap(bool list, bool newline, char *buf, size_t size, const unsigned long *maskp,
                  int nmaskbits)
{
    text_sink s{buf, size, 0, 0};
    format_into(s, list, newline, maskp, nmaskbits);
    return s.finish();
}

constexpr unsigned long bitmap_page_size = 4096;

} // namespace

int bitmap_scnprintf_mask(char *buf, size_t size, const unsigned long *maskp, int nmaskbits)
{
    return format_bitmap(false, false, buf, size, maskp, nmaskbits);
}

int bitmap_scnprintf_list(char *buf, size_t size, const unsigned long *maskp, int nmaskbits)
{
    return format_bitmap(true, false, buf, size, maskp, nmaskbits);
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
    const size_t len = bitmap_page_size - (reinterpret_cast<unsigned long>(buf) & (bitmap_page_size - 1));
    return format_bitmap(list, true, buf, len, maskp, nmaskbits);
}

// For the formatter's %*pb and %*pbl: stores what fits in size bytes,
// without a terminator, and returns the length of the whole text. The sink
// keeps a byte back for a terminator, so it is given one more than the room.
int bitmap_format(bool list, char *buf, size_t size, const unsigned long *maskp, int nmaskbits)
{
    text_sink s{buf, size + 1, 0, 0};
    format_into(s, list, false, maskp, nmaskbits);
    return s.needed();
}
