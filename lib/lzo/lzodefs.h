// Shared constants and unaligned access of the LZO1X coder and decoder.
#pragma once

#include <kovra/string.h>
#include <kovra/types.h>

namespace lzo {

inline constexpr size_t M2_MAX_LEN = 8;
inline constexpr size_t M3_MAX_LEN = 33;
inline constexpr size_t M4_MAX_LEN = 9;
inline constexpr size_t M1_MAX_OFFSET = 0x0400;
inline constexpr size_t M2_MAX_OFFSET = 0x0800;
inline constexpr size_t M3_MAX_OFFSET = 0x4000;
inline constexpr size_t M4_MAX_OFFSET_V0 = 0xbfff;
inline constexpr size_t M4_MAX_OFFSET_V1 = 0xbffe;
inline constexpr u8 M3_MARKER = 32;
inline constexpr u8 M4_MARKER = 16;
inline constexpr size_t MIN_ZERO_RUN_LENGTH = 4;
inline constexpr size_t MAX_ZERO_RUN_LENGTH = 2047 + MIN_ZERO_RUN_LENGTH;
inline constexpr u8 LZO_VERSION_RLE = 1;

inline constexpr unsigned D_BITS = 13;
inline constexpr size_t D_SIZE = size_t(1) << D_BITS;
inline constexpr size_t D_MASK = D_SIZE - 1;
inline constexpr u32 D_MULTIPLIER = 0x1824429d;

inline u32 load_le32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline u64 load_le64(const u8 *p)
{
    u64 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline u16 load_le16(const u8 *p)
{
    return u16(p[0] | (p[1] << 8));
}

} // namespace lzo
