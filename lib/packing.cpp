// The buffer is a big-endian bit string: logical byte k sits at address
// length - k - 1. The quirks describe devices that reverse bits within a
// byte, bytes within 32-bit words, or the order of the words.

#include <kovra/errno.h>
#include <kovra/packing.h>

namespace {

inline u64 bit_range(int high, int low)
{
    return (~0ULL >> (63 - high)) & (~0ULL << low);
}

u8 bit_reverse8(u8 v)
{
    u8 r = 0;
    for (int i = 0; i < 8; i++)
        if (v & (1U << i))
            r |= static_cast<u8>(1U << (7 - i));
    return r;
}

// Reverses the w = high - low + 1 bits of a partial box in place: the field
// keeps its byte position, only its bit order changes. The resulting byte
// layout is therefore the same field mirrored, never bits outside the box.
u8 reverse_box(u8 p, int high, int low)
{
    const int w = high - low + 1;
    u8 r = 0;
    for (int i = 0; i < w; i++)
        if (p & (1U << (low + i)))
            r |= static_cast<u8>(1U << (high - i));
    return r;
}

size_t quirked_address(size_t box, size_t len, u8 quirks)
{
    size_t addr = len - box - 1;
    if (quirks & PACK_QUIRK_LE_WORDS)
        addr = (addr / 4) * 4 + (3 - addr % 4);
    if (quirks & PACK_QUIRK_LSW32_FIRST)
        addr = (len / 4 - addr / 4 - 1) * 4 + addr % 4;
    return addr;
}

} // namespace

int packing(void *pbuf, u64 *uval, int startbit, int endbit, size_t pbuflen, packing_op op, u8 quirks)
{
    u8 *buf = static_cast<u8 *>(pbuf);
    if (startbit < endbit)
        return -EINVAL;
    const int value_width = startbit - endbit + 1;
    if (value_width > 64)
        return -ERANGE;
    // Never silently truncate a value that does not fit the field.
    if (op == PACK_OP_PACK && value_width < 64 && *uval >= (1ULL << value_width))
        return -ERANGE;
    // A field beyond the buffer would be written outside it.
    if (endbit < 0 || static_cast<size_t>(startbit / 8) >= pbuflen)
        return -EINVAL;
    if ((quirks & (PACK_QUIRK_LE_WORDS | PACK_QUIRK_LSW32_FIRST)) && pbuflen % 4)
        return -EINVAL;
    if (op == PACK_OP_UNPACK)
        *uval = 0;

    const int plogical_first_u8 = startbit / 8;
    const int plogical_last_u8 = endbit / 8;
    for (int box = plogical_first_u8; box >= plogical_last_u8; box--) {
        const int box_start_bit = box == plogical_first_u8 ? startbit % 8 : 7;
        const int box_end_bit = box == plogical_last_u8 ? endbit % 8 : 0;
        const u8 box_mask = static_cast<u8>(bit_range(box_start_bit, box_end_bit));
        const int proj_start_bit = box * 8 + box_start_bit - endbit;
        const int proj_end_bit = box * 8 + box_end_bit - endbit;
        const u64 proj_mask = bit_range(proj_start_bit, proj_end_bit);
        const size_t addr = quirked_address(static_cast<size_t>(box), pbuflen, quirks);

        if (op == PACK_OP_UNPACK) {
            u8 p = buf[addr] & box_mask;
            if (quirks & PACK_QUIRK_MSB_RIGHT)
                p = box_mask == 0xff ? bit_reverse8(p) : reverse_box(p, box_start_bit, box_end_bit);
            const u64 pval = static_cast<u64>(p >> box_end_bit);
            *uval = (*uval & ~proj_mask) | (pval << proj_end_bit);
        } else {
            u64 pval = (*uval & proj_mask) >> proj_end_bit;
            u8 p = static_cast<u8>(pval << box_end_bit);
            if (quirks & PACK_QUIRK_MSB_RIGHT)
                p = box_mask == 0xff ? bit_reverse8(p) : reverse_box(p, box_start_bit, box_end_bit);
            buf[addr] = static_cast<u8>((buf[addr] & ~box_mask) | p);
        }
    }
    return 0;
}
