#pragma once

#include <kovra/decompress/generic.h>

int unlz4(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
       unsigned char *outbuf, long *posp, decompress_error_fn error);
