// The ones'-complement summing loop over 64-bit words. Kept apart from the
// generic entry points so an architecture version can replace it.

#include <kovra/checksum.h>

namespace {

inline u64 load64(const unsigned char *p)
{
    u64 w;
    __builtin_memcpy(&w, p, sizeof(w));
    return w;
}

// Bytes [from, to) of an aligned word, the others zero, built byte by byte so
// nothing outside the buffer is read.
inline u64 partial_word(const unsigned char *p, unsigned int from, unsigned int to)
{
    u64 w = 0;
    for (unsigned int i = from; i < to; i++)
        w |= static_cast<u64>(p[i - from]) << (8 * i);
    return w;
}

inline u64 add_carry(u64 a, u64 b)
{
    a += b;
    return a + (a < b);
}

} // namespace

unsigned int do_csum(const unsigned char *buff, int len)
{
    if (len <= 0)
        return 0;
    const unsigned int head = reinterpret_cast<uintptr_t>(buff) & 7;
    size_t left = static_cast<size_t>(len);
    u64 sum = 0;

    // Lanes stay those of the aligned words around the buffer; an odd start
    // is corrected by the final byte swap.
    if (head) {
        const unsigned int take = left < 8 - head ? static_cast<unsigned int>(left) : 8 - head;
        sum = partial_word(buff, head, head + take);
        buff += take;
        left -= take;
    }

    // Four independent 128-bit accumulators: the carries are folded once.
    unsigned __int128 a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    while (left >= 32) {
        a0 += load64(buff);
        a1 += load64(buff + 8);
        a2 += load64(buff + 16);
        a3 += load64(buff + 24);
        buff += 32;
        left -= 32;
    }
    while (left >= 8) {
        a0 += load64(buff);
        buff += 8;
        left -= 8;
    }
    if (left)
        sum = add_carry(sum, partial_word(buff, 0, static_cast<unsigned int>(left)));

    const unsigned __int128 acc[] = {a0, a1, a2, a3};
    for (unsigned __int128 a : acc) {
        sum = add_carry(sum, static_cast<u64>(a));
        sum = add_carry(sum, static_cast<u64>(a >> 64));
    }

    // 64 -> 32 -> 16 bits, each step adding the halves with end-around carry.
    u64 s = sum + ((sum >> 32) | (sum << 32));
    u32 t = static_cast<u32>(s >> 32);
    t = t + ((t >> 16) | (t << 16));
    unsigned int r = t >> 16;
    if (head & 1)
        r = ((r & 0xff) << 8) | (r >> 8);
    return r;
}
