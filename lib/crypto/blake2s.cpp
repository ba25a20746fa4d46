// BLAKE2s hashing. No branch or memory index depends on the data or the key.

#include <kovra/crypto/blake2s.h>

#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/string.h>

namespace {

constexpr u8 blake2s_sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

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

// The 64-bit byte counter lives in two words; inc is at most one block.
inline void blake2s_increment_counter(blake2s_state *state, u32 inc)
{
    state->t[0] += inc;
    state->t[1] += (state->t[0] < inc);
}

inline void blake2s_g(u32 *v, int a, int b, int c, int d, u32 x, u32 y)
{
    v[a] += v[b] + x;
    v[d] = ror32(v[d] ^ v[a], 16);
    v[c] += v[d];
    v[b] = ror32(v[b] ^ v[c], 12);
    v[a] += v[b] + y;
    v[d] = ror32(v[d] ^ v[a], 8);
    v[c] += v[d];
    v[b] = ror32(v[b] ^ v[c], 7);
}

void blake2s_compress(blake2s_state *state, const u8 *block, size_t nblocks, u32 inc)
{
    u32 m[16];
    u32 v[16];
    for (; nblocks; nblocks--, block += BLAKE2S_BLOCK_SIZE) {
        blake2s_increment_counter(state, inc);
        for (int i = 0; i < 16; i++)
            m[i] = load_le32(block + 4 * i);
        for (int i = 0; i < 8; i++) {
            v[i] = state->h[i];
            v[i + 8] = BLAKE2S_IV[i];
        }
        v[12] ^= state->t[0];
        v[13] ^= state->t[1];
        v[14] ^= state->f[0];
        v[15] ^= state->f[1];
        for (const auto &s : blake2s_sigma) {
            blake2s_g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
            blake2s_g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
            blake2s_g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
            blake2s_g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
            blake2s_g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
            blake2s_g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
            blake2s_g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
            blake2s_g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
        }
        for (int i = 0; i < 8; i++)
            state->h[i] ^= v[i] ^ v[i + 8];
    }
    memzero_explicit(m, sizeof(m));
    memzero_explicit(v, sizeof(v));
}

void __blake2s_init(blake2s_state *state, size_t outlen, size_t keylen)
{
    for (int i = 0; i < 8; i++)
        state->h[i] = BLAKE2S_IV[i];
    // Parameter block word 0: digest length, key length, fan-out 1, depth 1.
    state->h[0] ^= 0x01010000U | static_cast<u32>(keylen) << 8 | static_cast<u32>(outlen);
    state->t[0] = state->t[1] = 0;
    state->f[0] = state->f[1] = 0;
    memset(state->buf, 0, sizeof(state->buf));
    state->buflen = 0;
    state->outlen = static_cast<unsigned int>(outlen);
}

} // namespace

void blake2s_init(blake2s_state *state, size_t outlen)
{
    BUG_ON(!outlen || outlen > BLAKE2S_HASH_SIZE);
    __blake2s_init(state, outlen, 0);
}

void blake2s_init_key(blake2s_state *state, size_t outlen, const void *key, size_t keylen)
{
    BUG_ON(!outlen || outlen > BLAKE2S_HASH_SIZE || !key || !keylen || keylen > BLAKE2S_KEY_SIZE);
    __blake2s_init(state, outlen, keylen);
    memcpy(state->buf, key, keylen);
    state->buflen = BLAKE2S_BLOCK_SIZE;
}

// The last block must wait for blake2s_final (it is compressed with the
// final flag), so a full buffer is only compressed once more input arrives.
void blake2s_update(blake2s_state *state, const u8 *in, size_t inlen)
{
    if (!inlen)
        return;
    const size_t fill = BLAKE2S_BLOCK_SIZE - state->buflen;
    if (inlen > fill) {
        memcpy(state->buf + state->buflen, in, fill);
        blake2s_compress(state, state->buf, 1, BLAKE2S_BLOCK_SIZE);
        state->buflen = 0;
        in += fill;
        inlen -= fill;
    }
    if (inlen > BLAKE2S_BLOCK_SIZE) {
        const size_t nblocks = DIV_ROUND_UP(inlen, BLAKE2S_BLOCK_SIZE) - 1;
        blake2s_compress(state, in, nblocks, BLAKE2S_BLOCK_SIZE);
        in += nblocks * BLAKE2S_BLOCK_SIZE;
        inlen -= nblocks * BLAKE2S_BLOCK_SIZE;
    }
    memcpy(state->buf + state->buflen, in, inlen);
    state->buflen += static_cast<unsigned int>(inlen);
}

void blake2s_final(blake2s_state *state, u8 *out)
{
    state->f[0] = ~0U;
    memset(state->buf + state->buflen, 0, BLAKE2S_BLOCK_SIZE - state->buflen);
    blake2s_compress(state, state->buf, 1, state->buflen);
    u8 digest[BLAKE2S_HASH_SIZE];
    for (int i = 0; i < 8; i++)
        store_le32(digest + 4 * i, state->h[i]);
    memcpy(out, digest, state->outlen);
    memzero_explicit(digest, sizeof(digest));
    memzero_explicit(state, sizeof(*state));
}

void blake2s(u8 *out, const u8 *in, const u8 *key, size_t outlen, size_t inlen, size_t keylen)
{
    blake2s_state state;
    if (keylen)
        blake2s_init_key(&state, outlen, key, keylen);
    else
        blake2s_init(&state, outlen);
    blake2s_update(&state, in, inlen);
    blake2s_final(&state, out);
}
