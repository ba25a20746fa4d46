// The ChaCha block function. Only additions, rotations and xors: its time
// does not depend on the key or the data.

#include <kovra/crypto/chacha.h>

#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/string.h>

namespace {

inline u32 load_le32(const u8 *p)
{
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

inline void store_le32(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

inline void chacha_quarter_round(u32 *x, int a, int b, int c, int d)
{
    x[a] += x[b];
    x[d] = rol32(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rol32(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rol32(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rol32(x[b] ^ x[c], 7);
}

void chacha_permute(u32 *x, int nrounds)
{
    for (int i = 0; i < nrounds; i += 2) {
        chacha_quarter_round(x, 0, 4, 8, 12);
        chacha_quarter_round(x, 1, 5, 9, 13);
        chacha_quarter_round(x, 2, 6, 10, 14);
        chacha_quarter_round(x, 3, 7, 11, 15);
        chacha_quarter_round(x, 0, 5, 10, 15);
        chacha_quarter_round(x, 1, 6, 11, 12);
        chacha_quarter_round(x, 2, 7, 8, 13);
        chacha_quarter_round(x, 3, 4, 9, 14);
    }
}

} // namespace

void chacha_init(u32 *state, const u32 *key, const u8 *iv)
{
    chacha_init_consts(state);
    for (int i = 0; i < 8; i++)
        state[4 + i] = key[i];
    for (int i = 0; i < 4; i++)
        state[12 + i] = load_le32(iv + 4 * i);
}

void chacha_block_generic(u32 *state, u8 *out, int nrounds)
{
    BUG_ON(nrounds != 20 && nrounds != 12 && nrounds != 8);
    u32 x[CHACHA_STATE_WORDS];
    memcpy(x, state, sizeof(x));
    chacha_permute(x, nrounds);
    for (int i = 0; i < CHACHA_STATE_WORDS; i++)
        store_le32(out + 4 * i, x[i] + state[i]);
    memzero_explicit(x, sizeof(x));
    state[12]++;
}
