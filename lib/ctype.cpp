// The Latin-1 character-class table.

#include <kovra/ctype.h>

namespace {

struct ctype_table {
    u8 cls[256];

    constexpr ctype_table() : cls()
    {
        for (int c = 0; c < 256; c++)
            cls[c] = classify(c);
    }

    static constexpr u8 classify(int c)
    {
        if (c < 0x20 || c == 0x7f)
            return CTYPE_CNTRL | (c >= '\t' && c <= '\r' ? CTYPE_SPACE : 0);
        if (c == ' ' || c == 0xa0)
            return CTYPE_SPACE | CTYPE_HARDSPACE;
        if (c >= '0' && c <= '9')
            return CTYPE_DIGIT;
        if (c >= 'A' && c <= 'Z')
            return CTYPE_UPPER | (c <= 'F' ? CTYPE_XDIGIT : 0);
        if (c >= 'a' && c <= 'z')
            return CTYPE_LOWER | (c <= 'f' ? CTYPE_XDIGIT : 0);
        if (c < 0x80)
            return CTYPE_PUNCT;
        if (c < 0xa0)
            return 0; // the C1 controls have no class at all
        if (c < 0xc0 || c == 0xd7 || c == 0xf7)
            return CTYPE_PUNCT;
        return c < 0xdf ? CTYPE_UPPER : CTYPE_LOWER;
    }
};

constexpr ctype_table table;

static_assert(table.cls['\v'] == (CTYPE_CNTRL | CTYPE_SPACE));
static_assert(table.cls[0xd7] == CTYPE_PUNCT && table.cls[0xde] == CTYPE_UPPER);
static_assert(table.cls[0xdf] == CTYPE_LOWER && table.cls[0xff] == CTYPE_LOWER);

} // namespace

constexpr u8 _ctype[256] = {
#define ROW(i)                                                                               \
    table.cls[i], table.cls[i + 1], table.cls[i + 2], table.cls[i + 3], table.cls[i + 4],    \
        table.cls[i + 5], table.cls[i + 6], table.cls[i + 7]
    ROW(0x00), ROW(0x08), ROW(0x10), ROW(0x18), ROW(0x20), ROW(0x28), ROW(0x30), ROW(0x38),
    ROW(0x40), ROW(0x48), ROW(0x50), ROW(0x58), ROW(0x60), ROW(0x68), ROW(0x70), ROW(0x78),
    ROW(0x80), ROW(0x88), ROW(0x90), ROW(0x98), ROW(0xa0), ROW(0xa8), ROW(0xb0), ROW(0xb8),
    ROW(0xc0), ROW(0xc8), ROW(0xd0), ROW(0xd8), ROW(0xe0), ROW(0xe8), ROW(0xf0), ROW(0xf8),
#undef ROW
};
