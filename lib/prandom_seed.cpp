// Seeding generator states from the cryptographic random source.

#include <kovra/prandom.h>
#include <kovra/random.h>

namespace {

// Components below their minimum degenerate; lift them above it.
inline u32 seed_min(u32 x, u32 m)
{
    return x < m ? x + m : x;
}

} // namespace

void prandom_seed_full_state(prandom_state *states, unsigned int nr_states)
{
    for (unsigned int i = 0; i < nr_states; i++) {
        u32 seeds[4];
        get_random_bytes(seeds, sizeof(seeds));
        prandom_state *state = &states[i];
        state->s1 = seed_min(seeds[0], 2U);
        state->s2 = seed_min(seeds[1], 8U);
        state->s3 = seed_min(seeds[2], 16U);
        state->s4 = seed_min(seeds[3], 128U);
        for (int k = 0; k < 10; k++)
            prandom_u32_state(state);
    }
}
