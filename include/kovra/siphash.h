// SipHash-2-4 (siphash) and, for hash tables, SipHash-1-3 truncated to 32
// bits (hsiphash), under one 128-bit key layout.
#pragma once

#include <kovra/types.h>

struct siphash_key {
    u64 key[2];
};

struct hsiphash_key {
    u64 key[2];
};

static_assert(sizeof(siphash_key) == 16 && sizeof(hsiphash_key) == 16);

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key *key);
u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key *key);

u64 siphash_1u64(u64 a, const siphash_key *key);
u64 siphash_2u64(u64 a, u64 b, const siphash_key *key);
u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key *key);
u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key *key);
u64 siphash_1u32(u32 a, const siphash_key *key);
u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key *key);

u32 hsiphash_1u32(u32 a, const hsiphash_key *key);
u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key *key);
u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key *key);
u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key *key);
