// BLAKE2s: 32-bit words, 64-byte blocks, digests of 1 to 32 bytes, optional
// key of up to 32 bytes.
#pragma once

#include <kovra/types.h>

enum blake2s_lengths {
    BLAKE2S_BLOCK_SIZE = 64,
    BLAKE2S_HASH_SIZE = 32,
    BLAKE2S_KEY_SIZE = 32,
};

struct blake2s_state {
    u32 h[8];
    u32 t[2];
    u32 f[2];
    u8 buf[BLAKE2S_BLOCK_SIZE];
    unsigned int buflen;
    unsigned int outlen;
};
static_assert(sizeof(blake2s_state) == 120);

inline constexpr u32 BLAKE2S_IV[8] = {
    0x6A09E667U, 0xBB67AE85U, 0x3C6EF372U, 0xA54FF53AU,
    0x510E527FU, 0x9B05688CU, 0x1F83D9ABU, 0x5BE0CD19U,
};

// Unkeyed state for an outlen-byte digest.
void blake2s_init(blake2s_state *state, size_t outlen);
// Keyed state: the key is padded to a full block and hashed first.
void blake2s_init_key(blake2s_state *state, size_t outlen, const void *key, size_t keylen);
void blake2s_update(blake2s_state *state, const u8 *in, size_t inlen);
// Writes state->outlen bytes and wipes the state.
void blake2s_final(blake2s_state *state, u8 *out);
// One-shot hash; key may be null when keylen is 0.
void blake2s(u8 *out, const u8 *in, const u8 *key, size_t outlen, size_t inlen, size_t keylen);
