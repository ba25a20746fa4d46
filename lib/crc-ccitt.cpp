// CRC-CCITT in both bit orders, one table lookup per byte.

#include <kovra/crc-ccitt.h>

namespace {

struct ccitt_table {
    u16 t[256];
};

consteval ccitt_table ccitt_reflected(u16 poly)
{
    ccitt_table tab{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ ((c & 1) ? poly : 0);
        tab.t[i] = static_cast<u16>(c);
    }
    return tab;
}

consteval ccitt_table ccitt_msb_first(u16 poly)
{
    ccitt_table tab{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i << 8;
        for (int k = 0; k < 8; k++)
            c = ((c << 1) ^ ((c & 0x8000) ? poly : 0)) & 0xffff;
        tab.t[i] = static_cast<u16>(c);
    }
    return tab;
}

constexpr ccitt_table reflected = ccitt_reflected(0x8408);
constexpr ccitt_table msb_first = ccitt_msb_first(0x1021);
static_assert(reflected.t[1] == 0x1189 && msb_first.t[1] == 0x1021);

} // namespace

u16 crc_ccitt(u16 crc, const u8 *buffer, size_t len)
{
    while (len--)
        crc = static_cast<u16>((crc >> 8) ^ reflected.t[(crc ^ *buffer++) & 0xff]);
    return crc;
}

u16 crc_ccitt_false(u16 crc, const u8 *buffer, size_t len)
{
    while (len--)
        crc = static_cast<u16>((crc << 8) ^ msb_first.t[((crc >> 8) ^ *buffer++) & 0xff]);
    return crc;
}
