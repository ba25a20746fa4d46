// The calling form every decompressor shares, and the choice of one by the
// magic bytes at the start of an image.
#pragma once

#include <kovra/types.h>

// fill(buffer, size): bytes placed in the buffer, 0 at the end, negative on error.
// flush(buffer, length): bytes consumed; fewer than given fails the call.
typedef long (*decompress_fill_fn)(void *buf, unsigned long size);
typedef long (*decompress_flush_fn)(void *buf, unsigned long len);
typedef void (*decompress_error_fn)(const char *msg);

typedef int (*decompress_fn)(unsigned char *inbuf, long len, decompress_fill_fn fill,
                             decompress_flush_fn flush, unsigned char *outbuf, long *posp,
                             decompress_error_fn error);

decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name);
