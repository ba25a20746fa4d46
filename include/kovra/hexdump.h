// Hex dumps of memory: one formatted row into a line buffer, or whole
// buffers into the kernel log.
#pragma once

#include <kovra/compiler.h>

enum {
    HEX_PREFIX_NONE = 0,
    HEX_PREFIX_ADDRESS = 1,
    HEX_PREFIX_OFFSET = 2,
};

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii);
