// Bit search over word arrays. Whole words that cannot hold the answer are
// skipped with one test each; the first interesting word is resolved with a
// count-trailing-zeros. The n-th-bit searches count whole words by
// population count and only scan bits inside the word that holds the answer.

#include <kovra/bitmap.h>
#include <kovra/kernel.h>

namespace {

// Index of the n-th (from 0) set bit of word, or BITS_PER_LONG.
inline unsigned long fns(unsigned long word, unsigned long n)
{
    while (word && n--)
        word &= word - 1;
    return word ? __ffs(word) : BITS_PER_LONG;
}

// First set bit of the word stream fetch(0), fetch(1), ... below sz.
template <typename Fetch>
__always_inline unsigned long find_first(Fetch fetch, unsigned long sz)
{
    for (unsigned long idx = 0; idx * BITS_PER_LONG < sz; idx++) {
        const unsigned long val = fetch(idx);
        if (val)
            return min(idx * BITS_PER_LONG + __ffs(val), sz);
    }
    return sz;
}

// First set bit at or after start below sz.
template <typename Fetch>
__always_inline unsigned long find_next(Fetch fetch, unsigned long sz, unsigned long start)
{
    if (unlikely(start >= sz))
        return sz;
    unsigned long idx = start / BITS_PER_LONG;
    unsigned long tmp = fetch(idx) & BITMAP_FIRST_WORD_MASK(start);
    while (!tmp) {
        idx++;
        if (idx * BITS_PER_LONG >= sz)
            return sz;
        tmp = fetch(idx);
    }
    return min(idx * BITS_PER_LONG + __ffs(tmp), sz);
}

template <typename Fetch>
__always_inline unsigned long find_nth(Fetch fetch, unsigned long sz, unsigned long nr)
{
    unsigned long idx;
    for (idx = 0; (idx + 1) * BITS_PER_LONG <= sz; idx++) {
        if (idx * BITS_PER_LONG + nr >= sz)
            return sz;
        const unsigned long tmp = fetch(idx);
        const unsigned long w = hweight_long(tmp);
        if (w > nr)
            return min(idx * BITS_PER_LONG + fns(tmp, nr), sz);
        nr -= w;
    }
    if (sz % BITS_PER_LONG) {
        const unsigned long tmp = fetch(idx) & BITMAP_LAST_WORD_MASK(sz);
        return min(idx * BITS_PER_LONG + fns(tmp, nr), sz);
    }
    return sz;
}

} // namespace

unsigned long _find_first_bit(const unsigned long *addr, unsigned long size)
{
    return find_first([=](unsigned long i) { return addr[i]; }, size);
}

unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
    return find_first([=](unsigned long i) { return ~addr[i]; }, size);
}

unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2,
                                  unsigned long size)
{
    return find_first([=](unsigned long i) { return addr1[i] & addr2[i]; }, size);
}

unsigned long _find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
    return find_next([=](unsigned long i) { return addr[i]; }, size, offset);
}

unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
    return find_next([=](unsigned long i) { return ~addr[i]; }, size, offset);
}

unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
                                 unsigned long size, unsigned long offset)
{
    return find_next([=](unsigned long i) { return addr1[i] & addr2[i]; }, size, offset);
}

unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
                                    unsigned long size, unsigned long offset)
{
    return find_next([=](unsigned long i) { return addr1[i] & ~addr2[i]; }, size, offset);
}

unsigned long _find_last_bit(const unsigned long *addr, unsigned long size)
{
    if (!size)
        return size;
    unsigned long val = BITMAP_LAST_WORD_MASK(size);
    unsigned long idx = (size - 1) / BITS_PER_LONG;
    do {
        val &= addr[idx];
        if (val)
            return idx * BITS_PER_LONG + __fls(val);
        val = ~0UL;
    } while (idx--);
    return size;
}

unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
    return find_nth([=](unsigned long i) { return addr[i]; }, size, n);
}

unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2,
                                 unsigned long size, unsigned long n)
{
    return find_nth([=](unsigned long i) { return addr1[i] & addr2[i]; }, size, n);
}

unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
                                    unsigned long size, unsigned long n)
{
    return find_nth([=](unsigned long i) { return addr1[i] & ~addr2[i]; }, size, n);
}

unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
                               unsigned long offset)
{
    offset = find_next_bit(addr, size, offset);
    if (offset == size)
        return size;
    offset = ALIGN_DOWN(offset, 8UL);
    *clump = bitmap_get_value8(addr, offset);
    return offset;
}
