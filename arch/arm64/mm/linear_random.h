// How far the linear map's base moves down under address randomisation:
// whole gigabytes, scaled by the 16-bit seed over the room that the
// physical address width leaves inside the linear map's 2^47 bytes.
#pragma once

#include <kovra/types.h>

constexpr unsigned parange_phys_bits(unsigned parange)
{
    constexpr unsigned bits[] = {32, 36, 40, 42, 44, 48, 52};
    return parange < sizeof(bits) / sizeof(bits[0]) ? bits[parange] : 48;
}

// Bytes to take off `memstart_addr`; 0 without a seed or without a
// gigabyte of room (a 48-bit or wider physical space leaves none).
constexpr u64 linear_map_random_offset(u64 mmfr0, u16 seed)
{
    constexpr s64 gib = 1LL << 30;
    const s64 range = (1LL << 47) - (1LL << parange_phys_bits(mmfr0 & 0xf));
    if (!seed || range < gib)
        return 0;
    return static_cast<u64>(gib) * (((static_cast<u64>(range) / gib) * seed) >> 16);
}
