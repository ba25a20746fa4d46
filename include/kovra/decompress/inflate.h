#pragma once

#include <kovra/decompress/generic.h>

int gunzip(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
       unsigned char *outbuf, long *posp, decompress_error_fn error);

// The general form: out_len bounds the caller's buffer (0: unbounded).
int __gunzip(unsigned char *inbuf, long len, decompress_fill_fn fill,
             decompress_flush_fn flush, unsigned char *out, long out_len, long *posp,
             decompress_error_fn error);
