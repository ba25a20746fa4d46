// SipHash as published: 2 compression and 4 finalisation rounds for
// siphash, 1 and 3 for the 64-bit-word "half" hash used by hash tables.

#include <kovra/compiler.h>
#include <kovra/siphash.h>

namespace {

constexpr u64 rol64(u64 w, unsigned int s)
{
    return (w << s) | (w >> (64 - s));
}

template <int C, int D> struct sip_state {
    u64 v0, v1, v2, v3;

    __always_inline sip_state(const u64 key[2])
        : v0(0x736f6d6570736575ULL ^ key[0]), v1(0x646f72616e646f6dULL ^ key[1]),
          v2(0x6c7967656e657261ULL ^ key[0]), v3(0x7465646279746573ULL ^ key[1])
    {
    }

    __always_inline void round()
    {
        v0 += v1; v1 = rol64(v1, 13); v1 ^= v0; v0 = rol64(v0, 32);
        v2 += v3; v3 = rol64(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rol64(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rol64(v1, 17); v1 ^= v2; v2 = rol64(v2, 32);
    }

    __always_inline void compress(u64 m)
    {
        v3 ^= m;
        for (int i = 0; i < C; i++)
            round();
        v0 ^= m;
    }

    __always_inline u64 finish(u64 b)
    {
        compress(b);
        v2 ^= 0xff;
        for (int i = 0; i < D; i++)
            round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

using sip24 = sip_state<2, 4>;
using sip13 = sip_state<1, 3>;

inline u64 load_le64(const u8 *p)
{
    u64 w;
    __builtin_memcpy(&w, p, sizeof(w));
    return w;
}

template <typename State> u64 sip_buffer(const void *data, size_t len, const u64 key[2])
{
    const u8 *p = static_cast<const u8 *>(data);
    State s(key);
    u64 b = static_cast<u64>(len) << 56;
    for (; len >= 8; len -= 8, p += 8)
        s.compress(load_le64(p));
    // The tail is read byte by byte: a wider load could run off the end of
    // the buffer into an unmapped page.
    for (size_t i = 0; i < len; i++)
        b |= static_cast<u64>(p[i]) << (8 * i);
    return s.finish(b);
}

constexpr u64 pack(u32 first, u32 second)
{
    return static_cast<u64>(second) << 32 | first;
}

} // namespace

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key *key)
{
    return sip_buffer<sip24>(data, len, key->key);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key *key)
{
    return static_cast<u32>(sip_buffer<sip13>(data, len, key->key));
}

u64 siphash_1u64(u64 a, const siphash_key *key)
{
    sip24 s(key->key);
    s.compress(a);
    return s.finish(8ULL << 56);
}

u64 siphash_2u64(u64 a, u64 b, const siphash_key *key)
{
    sip24 s(key->key);
    s.compress(a);
    s.compress(b);
    return s.finish(16ULL << 56);
}

u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key *key)
{
    sip24 s(key->key);
    s.compress(a);
    s.compress(b);
    s.compress(c);
    return s.finish(24ULL << 56);
}

u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key *key)
{
    sip24 s(key->key);
    s.compress(a);
    s.compress(b);
    s.compress(c);
    s.compress(d);
    return s.finish(32ULL << 56);
}

u64 siphash_1u32(u32 a, const siphash_key *key)
{
    sip24 s(key->key);
    return s.finish(4ULL << 56 | a);
}

u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key *key)
{
    sip24 s(key->key);
    s.compress(pack(a, b));
    return s.finish(12ULL << 56 | c);
}

u32 hsiphash_1u32(u32 a, const hsiphash_key *key)
{
    sip13 s(key->key);
    return static_cast<u32>(s.finish(4ULL << 56 | a));
}

u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key *key)
{
    sip13 s(key->key);
    s.compress(pack(a, b));
    return static_cast<u32>(s.finish(8ULL << 56));
}

u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key *key)
{
    sip13 s(key->key);
    s.compress(pack(a, b));
    return static_cast<u32>(s.finish(12ULL << 56 | c));
}

u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key *key)
{
    sip13 s(key->key);
    s.compress(pack(a, b));
    s.compress(pack(c, d));
    return static_cast<u32>(s.finish(16ULL << 56));
}
