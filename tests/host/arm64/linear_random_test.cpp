// Where the linear map's base moves under address randomisation.

#include "../../../arch/arm64/mm/linear_random.h"

#include <gtest/gtest.h>

namespace {

constexpr u64 GiB = 1ULL << 30;

struct Case {
    u64 mmfr0;
    u16 seed;
    u64 gib; // expected offset in GiB
};

TEST(LinearMapRandomOffset, Table)
{
    const Case cases[] = {
        {0x0, 0, 0},            // no seed, no move
        {0x0, 0x8000, 65534},   // 32-bit PA: 131068 GiB of room, half of it
        {0x0, 0xffff, 131066},
        {0x3, 0xffff, 126974},  // 42-bit PA: 126976 GiB of room
        {0x4, 1, 1},            // 44-bit PA: the smallest seed still moves 1 GiB
        {0x4, 0x8000, 57344},
        {0x5, 0xffff, 0},       // 48-bit PA leaves no room below 2^47
        {0x6, 0xffff, 0},       // 52-bit: the room would be negative
        {0xf, 0xffff, 0},       // unknown encodings count as 48 bits
        {0x1122334455667714, 0x8000, 57344}, // only the PARange field counts
    };
    for (const Case &c : cases)
        EXPECT_EQ(linear_map_random_offset(c.mmfr0, c.seed), c.gib * GiB)
            << std::hex << "mmfr0 " << c.mmfr0 << " seed " << c.seed;
}

// Whatever the seed, RAM anywhere in the physical space stays inside the
// linear map's 2^47 bytes once the base moved down.
TEST(LinearMapRandomOffset, StaysInsideTheLinearMap)
{
    for (unsigned parange = 0; parange <= 4; parange++) {
        const u64 phys_top = 1ULL << parange_phys_bits(parange);
        for (unsigned seed : {1u, 0x1234u, 0xfffeu, 0xffffu}) {
            const u64 off = linear_map_random_offset(parange, static_cast<u16>(seed));
            EXPECT_EQ(off % GiB, 0u);
            EXPECT_LE(phys_top + off, 1ULL << 47) << parange << " " << seed;
        }
    }
}

} // namespace
