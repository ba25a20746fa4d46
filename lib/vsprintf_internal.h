// Pieces of the formatting engine shared by the pointer extensions, the
// binary printf and the scanner.
#pragma once

#include <kovra/vsprintf.h>

// The formatter's C-library-named entry points are global in the image and in
// kovra_libc on the host (beside the host's own); call them as kovra_libc::.
#ifndef KOVRA_HOST
namespace kovra_libc {
using ::snprintf;
using ::vsnprintf;
} // namespace kovra_libc
#endif

enum conv_kind : u8 {
    CONV_NONE,
    CONV_WIDTH,
    CONV_PRECISION,
    CONV_CHAR,
    CONV_STR,
    CONV_PTR,
    CONV_PERCENT,
    CONV_INVALID,
    CONV_LONG_LONG,
    CONV_ULONG,
    CONV_LONG,
    CONV_UBYTE,
    CONV_BYTE,
    CONV_USHORT,
    CONV_SHORT,
    CONV_UINT,
    CONV_INT,
    CONV_SIZE_T,
    CONV_PTRDIFF,
};

enum : u8 {
    SPEC_SIGNED = 1,
    SPEC_LEFT = 2,
    SPEC_PLUS = 4,
    SPEC_SPACE = 8,
    SPEC_ZEROPAD = 16,
    SPEC_LOWER = 32,
    SPEC_PREFIX = 64,
};

constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;
constexpr int PRECISION_MAX = (1 << 15) - 1;

// Decoded form of one conversion; small enough to pass by value.
struct conv_spec {
    unsigned int kind : 8;
    signed int width : 24;
    unsigned int flags : 8;
    unsigned int base : 8;
    signed int precision : 16;
};
static_assert(sizeof(conv_spec) == 8);

// Builds a spec for printers that format numbers of their own.
constexpr conv_spec make_spec(unsigned base, int width, unsigned flags, int precision = -1)
{
    conv_spec s{};
    s.kind = CONV_NONE;
    s.base = base;
    s.width = width;
    s.flags = flags;
    s.precision = precision;
    return s;
}

int format_decode(const char *fmt, conv_spec *spec);
char *number(char *buf, char *end, u64 num, conv_spec spec);
char *string(char *buf, char *end, const char *s, conv_spec spec);
char *string_nocheck(char *buf, char *end, const char *s, conv_spec spec);
char *error_string(char *buf, char *end, const char *s, conv_spec spec);
char *widen_string(char *buf, int n, char *end, conv_spec spec);
const char *check_pointer_msg(const void *ptr);
void set_field_width(conv_spec *spec, int width);
void set_precision(conv_spec *spec, int prec);
// True for the characters that may follow "p" as part of a pointer extension.
bool is_pointer_ext_char(char c);
char *pointer(const char *fmt, char *buf, char *end, void *ptr, conv_spec spec);

// One character through the cursor discipline: stored only while it fits,
// always counted.
static __always_inline char *put_char(char *buf, char *end, char c)
{
    if (buf < end)
        *buf = c;
    return buf + 1;
}

// Address printers of vsprintf_ip.cpp.
char *ip_addr_string(char *buf, char *end, const void *ptr, conv_spec spec, const char *fmt);
// Device-tree node printer of vsprintf_of.cpp.
struct device_node;
char *device_node_string(char *buf, char *end, const device_node *dn, conv_spec spec, const char *fmt);
// Flag-word printers of vsprintf_flags.cpp.
char *flags_string(char *buf, char *end, const void *flags, conv_spec spec, const char *fmt);

// Pointer hashing: the keyed hash, and the one-time publication of its key.
u64 siphash_1u64(u64 first, const u64 key[2]);
void ptr_key_publish(const u8 key[16]);
// Boot option handlers.
int no_hash_pointers_enable(char *);
int debug_boot_weak_hash_enable(char *);
