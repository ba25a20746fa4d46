// Character classes of Latin-1, from one shared table: the parsers, the
// formatter and the terminal layer all agree on what a space or a letter is.
#pragma once

#include <kovra/compiler.h>

enum : u8 {
    CTYPE_UPPER = 0x01,
    CTYPE_LOWER = 0x02,
    CTYPE_DIGIT = 0x04,
    CTYPE_CNTRL = 0x08,
    CTYPE_PUNCT = 0x10,
    CTYPE_SPACE = 0x20, // white space: \t \n \v \f \r, space and no-break space
    CTYPE_XDIGIT = 0x40,
    CTYPE_HARDSPACE = 0x80, // space and no-break space
};

extern const u8 _ctype[256];

static inline u8 ctype_of(int c)
{
    return _ctype[static_cast<u8>(c)];
}

KOVRA_LIBC_BEGIN
static inline int isalnum(int c) { return ctype_of(c) & (CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT); }
static inline int isalpha(int c) { return ctype_of(c) & (CTYPE_UPPER | CTYPE_LOWER); }
static inline int iscntrl(int c) { return ctype_of(c) & CTYPE_CNTRL; }
static inline int isdigit(int c) { return ctype_of(c) & CTYPE_DIGIT; }
static inline int isgraph(int c) { return ctype_of(c) & (CTYPE_PUNCT | CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT); }
static inline int islower(int c) { return ctype_of(c) & CTYPE_LOWER; }
static inline int isprint(int c)
{
    return ctype_of(c) & (CTYPE_PUNCT | CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT | CTYPE_HARDSPACE);
}
static inline int ispunct(int c) { return ctype_of(c) & CTYPE_PUNCT; }
static inline int isspace(int c) { return ctype_of(c) & CTYPE_SPACE; }
static inline int isupper(int c) { return ctype_of(c) & CTYPE_UPPER; }
static inline int isxdigit(int c) { return ctype_of(c) & (CTYPE_DIGIT | CTYPE_XDIGIT); }
static inline int isascii(int c) { return static_cast<unsigned int>(c) <= 0x7f; }
static inline int toascii(int c) { return c & 0x7f; }

// Latin-1 capitals and small letters sit 0x20 apart, like ASCII's.
static inline int tolower(int c) { return isupper(c) ? c + ('a' - 'A') : c; }
static inline int toupper(int c) { return islower(c) && c != 0xdf && c != 0xff ? c - ('a' - 'A') : c; }
KOVRA_LIBC_END

// Lower case of an ASCII letter, for callers that know they hold one.
static inline char _tolower(char c)
{
    return c | 0x20;
}

static inline int isodigit(char c)
{
    return c >= '0' && c <= '7';
}
