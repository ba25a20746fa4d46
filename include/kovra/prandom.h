// A small, fast, non-cryptographic generator with caller-owned state: the
// four-component combined Tausworthe generator (period about 2^113).
#pragma once

#include <kovra/types.h>

struct prandom_state {
    u32 s1, s2, s3, s4;
};

u32 prandom_u32_state(prandom_state *state);
void prandom_bytes_state(prandom_state *state, void *buf, size_t nbytes);
// Seeds state[0..nr_states-1] from the cryptographic random source.
void prandom_seed_full_state(prandom_state *states, unsigned int nr_states);
