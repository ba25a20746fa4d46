// Pieces of the formatting engine shared by the pointer extensions and the
// binary printf.
#pragma once

#include <kovra/vsprintf.h>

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
    unsigned int type : 8;
    signed int field_width : 24;
    unsigned int flags : 8;
    unsigned int base : 8;
    signed int precision : 16;
};
static_assert(sizeof(conv_spec) == 8);

int vsp_format_decode(const char *fmt, conv_spec *spec);
char *vsp_number(char *buf, char *end, u64 num, conv_spec spec);
char *vsp_string(char *buf, char *end, const char *s, conv_spec spec);
char *vsp_string_nocheck(char *buf, char *end, const char *s, conv_spec spec);
char *vsp_error_string(char *buf, char *end, const char *s, conv_spec spec);
char *vsp_widen_string(char *buf, int n, char *end, conv_spec spec);
const char *vsp_check_pointer_msg(const void *ptr);
void vsp_set_field_width(conv_spec *spec, int width);
void vsp_set_precision(conv_spec *spec, int prec);
char *vsp_pointer(const char *fmt, char *buf, char *end, void *ptr, conv_spec spec);
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);
