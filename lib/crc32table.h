// Slicing-by-eight tables, computed by the compiler from their polynomials.
#pragma once

#include <kovra/types.h>

struct crc32_slice_table {
    u32 t[8][256];
};

consteval crc32_slice_table crc32_reflected_table(u32 poly)
{
    crc32_slice_table tab{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ ((c & 1) ? poly : 0);
        tab.t[0][i] = c;
    }
    for (int k = 1; k < 8; k++)
        for (u32 i = 0; i < 256; i++)
            tab.t[k][i] = (tab.t[k - 1][i] >> 8) ^ tab.t[0][tab.t[k - 1][i] & 0xff];
    return tab;
}

// MSB-first table, each entry stored byte-swapped so that the little-endian
// slicing loop serves both bit orders.
consteval crc32_slice_table crc32_msb_table(u32 poly)
{
    crc32_slice_table tab{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i << 24;
        for (int k = 0; k < 8; k++)
            c = (c << 1) ^ ((c & 0x80000000u) ? poly : 0);
        tab.t[0][i] = c;
    }
    for (int k = 1; k < 8; k++)
        for (u32 i = 0; i < 256; i++)
            tab.t[k][i] = (tab.t[k - 1][i] << 8) ^ tab.t[0][tab.t[k - 1][i] >> 24];
    for (int k = 0; k < 8; k++)
        for (u32 i = 0; i < 256; i++)
            tab.t[k][i] = __builtin_bswap32(tab.t[k][i]);
    return tab;
}
