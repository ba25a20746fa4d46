// A bounded text accumulator: writers append until the space runs out, and
// the record then remembers that it overflowed instead of failing each step.
#pragma once

#include <kovra/compiler.h>
#include <kovra/vsprintf.h>

struct seq_buf {
    char *buffer;
    size_t size;
    size_t len; // size + 1 once a write did not fit
    u64 readpos;
};

static inline void seq_buf_clear(seq_buf *s)
{
    s->len = 0;
    s->readpos = 0;
}

static inline void seq_buf_init(seq_buf *s, char *buf, size_t size)
{
    s->buffer = buf;
    s->size = size;
    seq_buf_clear(s);
}

static inline bool seq_buf_has_overflowed(const seq_buf *s)
{
    return s->len > s->size;
}

static inline void seq_buf_set_overflow(seq_buf *s)
{
    s->len = s->size + 1;
}

static inline size_t seq_buf_used(const seq_buf *s)
{
    return s->len < s->size ? s->len : s->size;
}

int seq_buf_vprintf(seq_buf *s, const char *fmt, va_list args);
int seq_buf_printf(seq_buf *s, const char *fmt, ...) __printf(2, 3);
int seq_buf_bprintf(seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_puts(seq_buf *s, const char *str);
int seq_buf_putc(seq_buf *s, unsigned char c);
int seq_buf_putmem(seq_buf *s, const void *mem, unsigned int len);
int seq_buf_putmem_hex(seq_buf *s, const void *mem, unsigned int len);
int seq_buf_hex_dump(seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
                     int groupsize, const void *buf, size_t len, bool ascii);
