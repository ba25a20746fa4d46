// The ChaCha block function: 16 words of constants, key, counter and nonce
// in, 64 bytes of key stream out.
#pragma once

#include <kovra/types.h>

enum chacha_lengths {
    CHACHA_KEY_SIZE = 32,
    CHACHA_BLOCK_SIZE = 64,
    CHACHA_IV_SIZE = 16,
    CHACHA_STATE_WORDS = CHACHA_BLOCK_SIZE / sizeof(u32),
};

// "expand 32-byte k"
inline constexpr u32 CHACHA_CONSTANTS[4] = {0x61707865U, 0x3320646eU, 0x79622d32U, 0x6b206574U};

static inline void chacha_init_consts(u32 *state)
{
    for (int i = 0; i < 4; i++)
        state[i] = CHACHA_CONSTANTS[i];
}

// Words 12 to 15 come from iv read as four little-endian words: the block
// counter in word 12, the nonce after it.
void chacha_init(u32 *state, const u32 *key, const u8 *iv);

// One block of nrounds rounds (20 for ChaCha20) into out; adds 1 to word 12
// and never carries into word 13, which callers wanting a 64-bit counter do.
void chacha_block_generic(u32 *state, u8 *out, int nrounds);
