// CRC-32 (IEEE 802.3), CRC-32C (Castagnoli) and the MSB-first CRC-32. Seeds
// and results are not inverted: callers start from ~0 and invert at the end.
#pragma once

#include <kovra/types.h>

#define CRC32_POLY_LE 0xedb88320u
#define CRC32_POLY_BE 0x04c11db7u
#define CRC32C_POLY_LE 0x82f63b78u

// Table-sliced forms, usable everywhere.
u32 crc32_le_base(u32 crc, const u8 *p, size_t len);
u32 __crc32c_le_base(u32 crc, const u8 *p, size_t len);
u32 crc32_be_base(u32 crc, const u8 *p, size_t len);

// The forms callers use: the CPU's CRC32 instructions where it has them.
u32 crc32_le(u32 crc, const u8 *p, size_t len);
u32 __crc32c_le(u32 crc, const u8 *p, size_t len);
u32 crc32_be(u32 crc, const u8 *p, size_t len);

// crc advanced over len zero bytes.
u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial);
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
