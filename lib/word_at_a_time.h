// Eight bytes at a time for the string and memory routines.
//
// The string scans read whole aligned words, so they may look at bytes after
// the terminator; an aligned word never straddles a page, so such a read can
// never fault where a byte-wise scan would not. The host build's address
// sanitizer cannot know this, so the aligned loads are exempt from it.
#pragma once

#include <kovra/compiler.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the zero-byte locators assume the first byte is the lowest");

// Word-sized views of arbitrary bytes: the compiler may assume neither the
// alignment nor the type of what they point at.
typedef u64 __attribute__((may_alias, aligned(1))) unaligned_u64;
typedef u32 __attribute__((may_alias, aligned(1))) unaligned_u32;
typedef u16 __attribute__((may_alias, aligned(1))) unaligned_u16;
typedef u64 __attribute__((may_alias)) aliased_u64;

constexpr u64 REPEAT_BYTE_01 = 0x0101010101010101ULL;
constexpr u64 REPEAT_BYTE_7F = 0x7f7f7f7f7f7f7f7fULL;
constexpr u64 REPEAT_BYTE_80 = 0x8080808080808080ULL;

static __always_inline u64 repeat_byte(int c)
{
    return REPEAT_BYTE_01 * static_cast<u8>(c);
}

static __always_inline u64 load_u64(const void *p)
{
    return *static_cast<const unaligned_u64 *>(p);
}

static __always_inline void store_u64(void *p, u64 v)
{
    *static_cast<unaligned_u64 *>(p) = v;
}

static __always_inline u32 load_u32(const void *p)
{
    return *static_cast<const unaligned_u32 *>(p);
}

static __always_inline void store_u32(void *p, u32 v)
{
    *static_cast<unaligned_u32 *>(p) = v;
}

static __always_inline u16 load_u16(const void *p)
{
    return *static_cast<const unaligned_u16 *>(p);
}

static __always_inline void store_u16(void *p, u16 v)
{
    *static_cast<unaligned_u16 *>(p) = v;
}

// An aligned word that may extend past the end of the object it starts in.
#ifdef KOVRA_HOST
__attribute__((no_sanitize("address"))) static inline u64 read_word_at_a_time(const void *p)
#else
static __always_inline u64 read_word_at_a_time(const void *p)
#endif
{
    return *static_cast<const aliased_u64 *>(p);
}

// Cheap test: nonzero whenever some byte of w is zero, sometimes also when
// none is (bytes of 0x81 and up); a hint for loops, never an answer.
static __always_inline u64 maybe_zero_byte(u64 w)
{
    return (w - REPEAT_BYTE_01) & REPEAT_BYTE_80;
}

// Exact test: nonzero exactly when some byte of w is zero; the lowest 0x80
// bit set marks the first zero byte.
static __always_inline u64 zero_bytes(u64 w)
{
    return (w - REPEAT_BYTE_01) & ~(w | REPEAT_BYTE_7F);
}

// Index of the first zero byte given a nonzero zero_bytes() mask.
static __always_inline unsigned int first_zero_byte(u64 mask)
{
    return static_cast<unsigned int>(__builtin_ctzll(mask)) / 8;
}

static __always_inline bool is_word_aligned(const void *p)
{
    return (reinterpret_cast<uintptr_t>(p) & 7) == 0;
}
