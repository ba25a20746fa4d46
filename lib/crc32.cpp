// Table-sliced CRC-32, CRC-32C and MSB-first CRC-32, and the zero-run shift.

#include <kovra/crc32.h>

#include "crc32table.h"

namespace {

constexpr crc32_slice_table crc32table_le = crc32_reflected_table(CRC32_POLY_LE);
constexpr crc32_slice_table crc32ctable_le = crc32_reflected_table(CRC32C_POLY_LE);
constexpr crc32_slice_table crc32table_be = crc32_msb_table(CRC32_POLY_BE);

static_assert(crc32table_le.t[0][1] == 0x77073096);
static_assert(crc32ctable_le.t[0][1] == 0xf26b8303);
static_assert(crc32table_be.t[0][1] == __builtin_bswap32(CRC32_POLY_BE));

inline u32 load_le32(const u8 *p)
{
    u32 w;
    __builtin_memcpy(&w, p, sizeof(w));
    return w;
}

// Aligns to four bytes, then eight bytes per step with eight independent
// lookups; the byte-swapped MSB-first tables make the same loop serve both.
u32 crc32_body(u32 crc, const u8 *p, size_t len, const crc32_slice_table &tab)
{
    const auto &t0 = tab.t[0], &t1 = tab.t[1], &t2 = tab.t[2], &t3 = tab.t[3];
    const auto &t4 = tab.t[4], &t5 = tab.t[5], &t6 = tab.t[6], &t7 = tab.t[7];

    while (len && (reinterpret_cast<uintptr_t>(p) & 3)) {
        crc = t0[(crc ^ *p++) & 0xff] ^ (crc >> 8);
        len--;
    }
    for (; len >= 8; len -= 8, p += 8) {
        const u32 q = crc ^ load_le32(p);
        const u32 w1 = load_le32(p + 4);
        crc = t7[q & 0xff] ^ t6[(q >> 8) & 0xff] ^ t5[(q >> 16) & 0xff] ^ t4[q >> 24] ^
              t3[w1 & 0xff] ^ t2[(w1 >> 8) & 0xff] ^ t1[(w1 >> 16) & 0xff] ^ t0[w1 >> 24];
    }
    while (len--)
        crc = t0[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

// Carry-less multiplication modulo the polynomial, reflected bit order.
u32 gf2_multiply(u32 x, u32 y, u32 modulus)
{
    u32 product = (x & 1) ? y : 0;
    for (int i = 0; i < 31; i++) {
        product = (product >> 1) ^ ((product & 1) ? modulus : 0);
        x >>= 1;
        product ^= (x & 1) ? y : 0;
    }
    return product;
}

} // namespace

u32 crc32_le_base(u32 crc, const u8 *p, size_t len)
{
    return crc32_body(crc, p, len, crc32table_le);
}

u32 __crc32c_le_base(u32 crc, const u8 *p, size_t len)
{
    return crc32_body(crc, p, len, crc32ctable_le);
}

u32 crc32_be_base(u32 crc, const u8 *p, size_t len)
{
    return __builtin_bswap32(crc32_body(__builtin_bswap32(crc), p, len, crc32table_be));
}

u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial)
{
    // The odd bytes bit by bit, then whole words by repeated squaring of
    // x^32, which reduces to the polynomial itself.
    for (size_t i = 0; i < 8 * (len & 3); i++)
        crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);
    len >>= 2;
    if (!len)
        return crc;
    u32 power = polynomial;
    for (;;) {
        if (len & 1)
            crc = gf2_multiply(crc, power, polynomial);
        len >>= 1;
        if (!len)
            break;
        power = gf2_multiply(power, power, polynomial);
    }
    return crc;
}

u32 crc32_le_shift(u32 crc, size_t len)
{
    return crc32_generic_shift(crc, len, CRC32_POLY_LE);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
    return crc32_generic_shift(crc, len, CRC32C_POLY_LE);
}

#ifdef KOVRA_HOST
// The image's entry points live with the architecture, which picks the CRC32
// instructions when the CPU has them; the host runs the tables.
u32 crc32_le(u32 crc, const u8 *p, size_t len)
{
    return crc32_le_base(crc, p, len);
}

u32 __crc32c_le(u32 crc, const u8 *p, size_t len)
{
    return __crc32c_le_base(crc, p, len);
}

u32 crc32_be(u32 crc, const u8 *p, size_t len)
{
    return crc32_be_base(crc, p, len);
}
#endif
