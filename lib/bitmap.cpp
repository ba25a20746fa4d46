// Whole-bitmap operations, remapping, power-of-two regions and allocation.

#include <kovra/bitmap.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/slab.h>

bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    const unsigned int lim = bits / BITS_PER_LONG;
    for (unsigned int k = 0; k < lim; ++k)
        if (a[k] != b[k])
            return false;
    if (bits % BITS_PER_LONG)
        if ((a[lim] ^ b[lim]) & BITMAP_LAST_WORD_MASK(bits))
            return false;
    return true;
}

bool __bitmap_or_equal(const unsigned long *a, const unsigned long *b, const unsigned long *c,
                       unsigned int bits)
{
    const unsigned int lim = bits / BITS_PER_LONG;
    for (unsigned int k = 0; k < lim; ++k)
        if ((a[k] | b[k]) != c[k])
            return false;
    if (!(bits % BITS_PER_LONG))
        return true;
    return !(((a[lim] | b[lim]) ^ c[lim]) & BITMAP_LAST_WORD_MASK(bits));
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int bits)
{
    for (unsigned int k = 0; k < BITS_TO_LONGS(bits); ++k)
        dst[k] = ~src[k];
}

bool __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    const unsigned int lim = bits / BITS_PER_LONG;
    unsigned long result = 0;
    unsigned int k;
    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & b[k]);
    if (bits % BITS_PER_LONG)
        result |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(bits));
    return result != 0;
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                     unsigned int bits)
{
    const unsigned int lim = bits / BITS_PER_LONG;
    unsigned long result = 0;
    unsigned int k;
    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & ~b[k]);
    if (bits % BITS_PER_LONG)
        result |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(bits));
    return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
        dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
        dst[k] = a[k] ^ b[k];
}

void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *n,
                      const unsigned long *mask, unsigned int nbits)
{
    for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
        dst[k] = (old[k] & ~mask[k]) | (n[k] & mask[k]);
}

bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    const unsigned int lim = bits / BITS_PER_LONG;
    for (unsigned int k = 0; k < lim; ++k)
        if (a[k] & b[k])
            return true;
    if (bits % BITS_PER_LONG)
        if ((a[lim] & b[lim]) & BITMAP_LAST_WORD_MASK(bits))
            return true;
    return false;
}

bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    const unsigned int lim = bits / BITS_PER_LONG;
    for (unsigned int k = 0; k < lim; ++k)
        if (a[k] & ~b[k])
            return false;
    if (bits % BITS_PER_LONG)
        if ((a[lim] & ~b[lim]) & BITMAP_LAST_WORD_MASK(bits))
            return false;
    return true;
}

unsigned int __bitmap_weight(const unsigned long *a, unsigned int bits)
{
    const unsigned int lim = bits / BITS_PER_LONG;
    unsigned int w = 0;
    for (unsigned int k = 0; k < lim; k++)
        w += hweight_long(a[k]);
    if (bits % BITS_PER_LONG)
        w += hweight_long(a[lim] & BITMAP_LAST_WORD_MASK(bits));
    return w;
}

unsigned int __bitmap_weight_and(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    const unsigned int lim = bits / BITS_PER_LONG;
    unsigned int w = 0;
    for (unsigned int k = 0; k < lim; k++)
        w += hweight_long(a[k] & b[k]);
    if (bits % BITS_PER_LONG)
        w += hweight_long(a[lim] & b[lim] & BITMAP_LAST_WORD_MASK(bits));
    return w;
}

void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
    unsigned long *p = map + BIT_WORD(start);
    const unsigned int size = start + len;
    int bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

    while (len - bits_to_set >= 0) {
        *p |= mask_to_set;
        len -= bits_to_set;
        bits_to_set = BITS_PER_LONG;
        mask_to_set = ~0UL;
        p++;
    }
    if (len) {
        mask_to_set &= BITMAP_LAST_WORD_MASK(size);
        *p |= mask_to_set;
    }
}

void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
    unsigned long *p = map + BIT_WORD(start);
    const unsigned int size = start + len;
    int bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

    while (len - bits_to_clear >= 0) {
        *p &= ~mask_to_clear;
        len -= bits_to_clear;
        bits_to_clear = BITS_PER_LONG;
        mask_to_clear = ~0UL;
        p++;
    }
    if (len) {
        mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
        *p &= ~mask_to_clear;
    }
}

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                          unsigned int nbits)
{
    const unsigned int lim = BITS_TO_LONGS(nbits);
    // A shift past the whole map leaves it empty; never index before dst.
    const unsigned int off = min(shift / BITS_PER_LONG, lim), rem = shift % BITS_PER_LONG;
    const unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
    unsigned int k;
    for (k = 0; off + k < lim; ++k) {
        unsigned long upper, lower;
        // With rem == 0 the upper word would be shifted by the full width.
        if (!rem || off + k + 1 >= lim)
            upper = 0;
        else {
            upper = src[off + k + 1];
            if (off + k + 1 == lim - 1)
                upper &= mask;
            upper <<= (BITS_PER_LONG - rem);
        }
        lower = src[off + k];
        if (off + k == lim - 1)
            lower &= mask;
        lower >>= rem;
        dst[k] = lower | upper;
    }
    if (off)
        __builtin_memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                         unsigned int nbits)
{
    const unsigned int lim = BITS_TO_LONGS(nbits);
    // A shift past the whole map leaves it empty; never write past dst.
    const unsigned int off = min(shift / BITS_PER_LONG, lim), rem = shift % BITS_PER_LONG;
    int k;
    for (k = static_cast<int>(lim - off) - 1; k >= 0; --k) {
        unsigned long upper, lower;
        if (rem && k > 0)
            lower = src[k - 1] >> (BITS_PER_LONG - rem);
        else
            lower = 0;
        upper = src[k] << rem;
        dst[k + off] = lower | upper;
    }
    if (off)
        __builtin_memset(dst, 0, off * sizeof(unsigned long));
}

void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
                unsigned int nbits)
{
    const unsigned int len = BITS_TO_LONGS(nbits);
    unsigned long keep = 0, carry;
    if (first % BITS_PER_LONG)
        keep = src[first / BITS_PER_LONG] & (~0UL >> (BITS_PER_LONG - first % BITS_PER_LONG));

    __builtin_memmove(dst, src, len * sizeof(*dst));

    while (cut--) {
        for (unsigned int i = first / BITS_PER_LONG; i < len; i++) {
            carry = (i < len - 1) ? dst[i + 1] & 1UL : 0;
            dst[i] = (dst[i] >> 1) | (carry << (BITS_PER_LONG - 1));
        }
    }

    dst[first / BITS_PER_LONG] &= ~0UL << (first % BITS_PER_LONG);
    dst[first / BITS_PER_LONG] |= keep;
}

void bitmap_from_arr32(unsigned long *bitmap, const u32 *buf, unsigned int nbits)
{
    const unsigned int halfwords = BITS_TO_U32(nbits);
    for (unsigned int i = 0; i < halfwords; i++) {
        unsigned long w = buf[i];
        if (i % 2)
            bitmap[i / 2] |= w << 32;
        else
            bitmap[i / 2] = w;
    }
    if (nbits % BITS_PER_LONG)
        bitmap[(halfwords - 1) / 2] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr32(u32 *buf, const unsigned long *bitmap, unsigned int nbits)
{
    const unsigned int halfwords = BITS_TO_U32(nbits);
    for (unsigned int i = 0; i < halfwords; i++) {
        buf[i] = static_cast<u32>(bitmap[i / 2] >> (32 * (i % 2)));
    }
    if (nbits % 32)
        buf[halfwords - 1] &= static_cast<u32>(~0U >> (-nbits & 31));
}

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
                                             unsigned long start, unsigned int nr,
                                             unsigned long align_mask, unsigned long align_offset)
{
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);
        index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
        const unsigned long end = index + nr;
        if (end > size)
            return end;
        const unsigned long i = find_next_bit(map, end, index);
        if (i < end) {
            start = i + 1;
            continue;
        }
        return index;
    }
}

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
    if (pos >= nbits || !test_bit(pos, buf))
        return -1;
    return static_cast<int>(bitmap_weight(buf, pos));
}

namespace {

// The n-th set bit (from 0) of buf, or -1 (nbits when absent is reported as -1 too).
int bitmap_ord_to_pos(const unsigned long *buf, unsigned int ord, unsigned int nbits)
{
    const unsigned long pos = find_nth_bit(buf, nbits, ord);
    return pos < nbits ? static_cast<int>(pos) : static_cast<int>(nbits);
}

} // namespace

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *n, int bits)
{
    const int w = static_cast<int>(bitmap_weight(n, bits));
    const int ord = bitmap_pos_to_ord(old, oldbit, bits);
    if (ord < 0 || w == 0)
        return oldbit;
    return bitmap_ord_to_pos(n, ord % w, bits);
}

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *n, unsigned int nbits)
{
    if (dst == src)
        return;
    const unsigned int w = bitmap_weight(n, nbits);
    bitmap_zero(dst, nbits);
    unsigned int oldbit;
    for_each_set_bit(oldbit, src, nbits) {
        const int ord = bitmap_pos_to_ord(old, oldbit, nbits);
        if (ord < 0 || w == 0)
            set_bit(oldbit, dst);
        else
            set_bit(find_nth_bit(n, nbits, ord % w), dst);
    }
}

void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
                 unsigned int bits)
{
    if (dst == orig)
        return;
    bitmap_zero(dst, bits);
    // m counts the set bits of relmap seen so far; n is the m-th one.
    unsigned int m = 0, n;
    for_each_set_bit(n, relmap, bits) {
        if (test_bit(m, orig))
            set_bit(n, dst);
        m++;
    }
}

void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz, unsigned int nbits)
{
    if (dst == orig)
        return;
    bitmap_zero(dst, nbits);
    unsigned int oldbit;
    for_each_set_bit(oldbit, orig, nbits)
        set_bit(oldbit % sz, dst);
}

namespace {

enum region_op { REG_OP_ISFREE, REG_OP_ALLOC, REG_OP_RELEASE };

// Tests, claims or releases the aligned block of 2^order bits at pos, a
// whole word at a time when the block spans words.
bool bitmap_region_op(unsigned long *bitmap, unsigned int pos, int order, region_op op)
{
    const unsigned int nbits_reg = 1U << order;
    const unsigned int index = pos / BITS_PER_LONG;
    const unsigned int offset = pos - (index * BITS_PER_LONG);
    const unsigned int nlongs_reg = BITS_TO_LONGS(nbits_reg);
    const unsigned int nbitsinlong = min(nbits_reg, static_cast<unsigned int>(BITS_PER_LONG));
    unsigned long mask = (1UL << (nbitsinlong - 1));
    mask += mask - 1;
    mask <<= offset;

    switch (op) {
    case REG_OP_ISFREE:
        for (unsigned int i = 0; i < nlongs_reg; i++)
            if (bitmap[index + i] & mask)
                return false;
        return true;
    case REG_OP_ALLOC:
        for (unsigned int i = 0; i < nlongs_reg; i++)
            bitmap[index + i] |= mask;
        break;
    case REG_OP_RELEASE:
        for (unsigned int i = 0; i < nlongs_reg; i++)
            bitmap[index + i] &= ~mask;
        break;
    }
    return false;
}

} // namespace

int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order)
{
    for (unsigned int pos = 0; (pos + (1U << order)) <= bits; pos += (1U << order)) {
        if (!bitmap_region_op(bitmap, pos, order, REG_OP_ISFREE))
            continue;
        bitmap_region_op(bitmap, pos, order, REG_OP_ALLOC);
        return static_cast<int>(pos);
    }
    return -ENOMEM;
}

void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order)
{
    bitmap_region_op(bitmap, pos, order, REG_OP_RELEASE);
}

int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order)
{
    if (!bitmap_region_op(bitmap, pos, order, REG_OP_ISFREE))
        return -EBUSY;
    bitmap_region_op(bitmap, pos, order, REG_OP_ALLOC);
    return 0;
}
