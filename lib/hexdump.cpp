// Hex dumps.

#include <kovra/ctype.h>
#include <kovra/hexdump.h>
#include <kovra/printk.h>

namespace {

constexpr char hex_asc[] = "0123456789abcdef";

// Rows are 16 or 32 bytes; anything else would make the columns of
// consecutive rows disagree.
int row_size(int rowsize)
{
    return rowsize == 16 || rowsize == 32 ? rowsize : 16;
}

char printable_or_dot(u8 c)
{
    constexpr u8 printable = CTYPE_PUNCT | CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT | CTYPE_HARDSPACE;
    return c < 0x80 && (ctype_of(c) & printable) ? static_cast<char>(c) : '.';
}

u64 load_le(const u8 *p, int n)
{
    u64 v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// A line under construction that never writes past its buffer and keeps it
// terminated; `full` records that something did not fit.
struct line {
    char *buf;
    size_t size;
    size_t len;
    bool full;

    // Leaves room for the terminator after c.
    void put(char c)
    {
        if (full || size < len + 2) {
            full = true;
            return;
        }
        buf[len++] = c;
    }
};

} // namespace

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    rowsize = row_size(rowsize);
    if (len > static_cast<size_t>(rowsize))
        len = rowsize;
    if (groupsize <= 0 || groupsize > 8 || (groupsize & (groupsize - 1)) ||
        len % groupsize)
        groupsize = 1;
    const int ngroups = static_cast<int>(len) / groupsize;
    const int ascii_column = rowsize * 2 + rowsize / groupsize + 1;
    const int needed = ascii ? ascii_column + static_cast<int>(len)
                             : (groupsize * 2 + 1) * ngroups - 1;
    if (!linebuflen)
        return needed;

    line l{linebuf, linebuflen, 0, false};
    for (int g = 0; g < ngroups; g++) {
        if (g)
            l.put(' ');
        const u64 v = load_le(ptr + g * groupsize, groupsize);
        for (int d = groupsize * 2 - 1; d >= 0; d--)
            l.put(hex_asc[(v >> (4 * d)) & 15]);
    }
    if (ascii && len) {
        while (l.len < static_cast<size_t>(ascii_column) && !l.full)
            l.put(' ');
        for (size_t j = 0; j < len; j++)
            l.put(printable_or_dot(ptr[j]));
    }
    linebuf[l.len] = '\0';
    return l.full ? needed : static_cast<int>(l.len);
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    char linebuf[32 * 3 + 2 + 32 + 1];
    rowsize = row_size(rowsize);
    for (size_t i = 0; i < len; i += rowsize) {
        const size_t linelen = len - i < static_cast<size_t>(rowsize) ? len - i : rowsize;
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
                           ascii);
        switch (prefix_type) {
        case HEX_PREFIX_ADDRESS:
            printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
            break;
        case HEX_PREFIX_OFFSET:
            printk("%s%s%.8x: %s\n", level, prefix_str, static_cast<unsigned int>(i), linebuf);
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, linebuf);
            break;
        }
    }
}
