// LZO1X-1 compression (plain and with zero runs) and its bounds-checked decoder.
#pragma once

#include <kovra/types.h>

#define LZO1X_1_MEM_COMPRESS (8192 * sizeof(unsigned short))
#define LZO1X_MEM_COMPRESS LZO1X_1_MEM_COMPRESS

// Room an unchecked compressor may need: incompressible input grows by a
// sixteenth, plus the run headers, the end marker, the version header and the
// slack the block copies write past the bytes that count.
#define lzo1x_worst_compress(x) ((x) + ((x) / 16) + 64 + 3 + 2)

#define LZO_E_OK 0
#define LZO_E_ERROR (-1)
#define LZO_E_OUT_OF_MEMORY (-2)
#define LZO_E_NOT_COMPRESSIBLE (-3)
#define LZO_E_INPUT_OVERRUN (-4)
#define LZO_E_OUTPUT_OVERRUN (-5)
#define LZO_E_LOOKBEHIND_OVERRUN (-6)
#define LZO_E_EOF_NOT_FOUND (-7)
#define LZO_E_INPUT_NOT_CONSUMED (-8)
#define LZO_E_NOT_YET_IMPLEMENTED (-9)
#define LZO_E_INVALID_ARGUMENT (-10)

int lzo1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
                     size_t *dst_len, void *wrkmem);
int lzorle1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
                        size_t *dst_len, void *wrkmem);
int lzo1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
                          size_t *dst_len, void *wrkmem);
int lzorle1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
                             size_t *dst_len, void *wrkmem);
int lzogeneric1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
                            size_t *dst_len, void *wrkmem, int bitstream_version);
int lzogeneric1x_1_compress_safe(const unsigned char *src, size_t src_len,
                                 unsigned char *dst, size_t *dst_len, void *wrkmem,
                                 int bitstream_version);

int lzo1x_decompress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
                          size_t *dst_len);
