// LFSR113 with caller-owned state.

#include <kovra/prandom.h>

namespace {

inline u32 taus(u32 s, int a, int b, u32 mask, int d)
{
    return ((s & mask) << d) ^ (((s << a) ^ s) >> b);
}

} // namespace

u32 prandom_u32_state(prandom_state *state)
{
    state->s1 = taus(state->s1, 6, 13, 0xFFFFFFFEU, 18);
    state->s2 = taus(state->s2, 2, 27, 0xFFFFFFF8U, 2);
    state->s3 = taus(state->s3, 13, 21, 0xFFFFFFF0U, 7);
    state->s4 = taus(state->s4, 3, 12, 0xFFFFFF80U, 13);
    return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(prandom_state *state, void *buf, size_t bytes)
{
    u8 *ptr = static_cast<u8 *>(buf);
    while (bytes >= sizeof(u32)) {
        const u32 v = prandom_u32_state(state);
        // Little-endian, whatever the alignment of ptr.
        for (int i = 0; i < 4; i++)
            ptr[i] = static_cast<u8>(v >> (8 * i));
        ptr += sizeof(u32);
        bytes -= sizeof(u32);
    }
    if (bytes > 0) {
        u32 rem = prandom_u32_state(state);
        do {
            *ptr++ = static_cast<u8>(rem);
            rem >>= 8;
        } while (--bytes > 0);
    }
}
