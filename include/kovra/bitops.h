// Single-bit operations, bit counting and the bit-search primitives over
// arrays of unsigned long words: bit k lives in word k / 64 at value
// 1 << (k % 64).
#pragma once

#include <kovra/compiler.h>
#include <kovra/types.h>

#define BITS_PER_TYPE(t) (sizeof(t) * BITS_PER_BYTE)
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define BITS_TO_U64(nr) (((nr) + 63) / 64)
#define BITS_TO_U32(nr) (((nr) + 31) / 32)
#define BITS_TO_BYTES(nr) (((nr) + 7) / 8)

#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define GENMASK(h, l) ((~0UL << (l)) & (~0UL >> (BITS_PER_LONG - 1 - (h))))
#define GENMASK_ULL(h, l) ((~0ULL << (l)) & (~0ULL >> (63 - (h))))

// Lowest set bit of a nonzero word, counted from 0.
static __always_inline unsigned long __ffs(unsigned long word)
{
    return static_cast<unsigned long>(__builtin_ctzl(word));
}

// Highest set bit of a nonzero word, counted from 0.
static __always_inline unsigned long __fls(unsigned long word)
{
    return BITS_PER_LONG - 1 - static_cast<unsigned long>(__builtin_clzl(word));
}

// Lowest clear bit of a word that is not all ones.
static __always_inline unsigned long ffz(unsigned long word)
{
    return __ffs(~word);
}

// 1-based forms: 0 when no bit is set. The host's C library has ffs with
// the same meaning.
#ifdef KOVRA_HOST
#include <strings.h>
#else
static __always_inline int ffs(int x)
{
    return __builtin_ffs(x);
}
#endif

static __always_inline int fls(unsigned int x)
{
    return x ? 32 - __builtin_clz(x) : 0;
}

static __always_inline int fls64(u64 x)
{
    return x ? 64 - __builtin_clzll(x) : 0;
}

static __always_inline int fls_long(unsigned long x)
{
    return fls64(x);
}

static __always_inline unsigned int hweight8(unsigned int w) { return __builtin_popcount(w & 0xffu); }
static __always_inline unsigned int hweight16(unsigned int w) { return __builtin_popcount(w & 0xffffu); }
static __always_inline unsigned int hweight32(unsigned int w) { return __builtin_popcount(w); }
static __always_inline unsigned int hweight64(u64 w) { return __builtin_popcountll(w); }
static __always_inline unsigned long hweight_long(unsigned long w) { return __builtin_popcountl(w); }

static __always_inline u32 rol32(u32 word, unsigned int shift) { return (word << (shift & 31)) | (word >> ((-shift) & 31)); }
static __always_inline u32 ror32(u32 word, unsigned int shift) { return (word >> (shift & 31)) | (word << ((-shift) & 31)); }
static __always_inline u64 rol64(u64 word, unsigned int shift) { return (word << (shift & 63)) | (word >> ((-shift) & 63)); }
static __always_inline u64 ror64(u64 word, unsigned int shift) { return (word >> (shift & 63)) | (word << ((-shift) & 63)); }

static __always_inline s32 sign_extend32(u32 value, int index)
{
    const u8 shift = 31 - index;
    return static_cast<s32>(value << shift) >> shift;
}

static __always_inline s64 sign_extend64(u64 value, int index)
{
    const u8 shift = 63 - index;
    return static_cast<s64>(value << shift) >> shift;
}

// Atomic single-bit updates. The test-and forms are fully ordered; the plain
// forms are relaxed, as their callers order them with barriers of their own.
static __always_inline void set_bit(unsigned long nr, volatile unsigned long *addr)
{
    __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}

static __always_inline void clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELAXED);
}

static __always_inline void change_bit(unsigned long nr, volatile unsigned long *addr)
{
    __atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}

static __always_inline bool test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
    return __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}

static __always_inline bool test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    return __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}

static __always_inline bool test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
    return __atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}

static __always_inline bool test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr)
{
    return __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_ACQUIRE) & BIT_MASK(nr);
}

static __always_inline void clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
    __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELEASE);
}

// Non-atomic forms: the caller serialises writers of the word.
static __always_inline void __set_bit(unsigned long nr, unsigned long *addr) { addr[BIT_WORD(nr)] |= BIT_MASK(nr); }
static __always_inline void __clear_bit(unsigned long nr, unsigned long *addr) { addr[BIT_WORD(nr)] &= ~BIT_MASK(nr); }
static __always_inline void __change_bit(unsigned long nr, unsigned long *addr) { addr[BIT_WORD(nr)] ^= BIT_MASK(nr); }

static __always_inline bool __test_and_set_bit(unsigned long nr, unsigned long *addr)
{
    const bool old = addr[BIT_WORD(nr)] & BIT_MASK(nr);
    addr[BIT_WORD(nr)] |= BIT_MASK(nr);
    return old;
}

static __always_inline bool __test_and_clear_bit(unsigned long nr, unsigned long *addr)
{
    const bool old = addr[BIT_WORD(nr)] & BIT_MASK(nr);
    addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
    return old;
}

static __always_inline bool test_bit(unsigned long nr, const volatile unsigned long *addr)
{
    return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1UL;
}

// Bit search. Every search returns `size` when nothing is found.
unsigned long _find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2,
                                  unsigned long size);
unsigned long _find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
                                 unsigned long size, unsigned long offset);
unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
                                    unsigned long size, unsigned long offset);
unsigned long _find_last_bit(const unsigned long *addr, unsigned long size);
unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n);
unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2,
                                 unsigned long size, unsigned long n);
unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
                                    unsigned long size, unsigned long n);
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
                               unsigned long offset);

static __always_inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
    return _find_first_bit(addr, size);
}

static __always_inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
    return _find_first_zero_bit(addr, size);
}

static __always_inline unsigned long find_first_and_bit(const unsigned long *addr1,
                                                        const unsigned long *addr2, unsigned long size)
{
    return _find_first_and_bit(addr1, addr2, size);
}

static __always_inline unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
                                                   unsigned long offset)
{
    return _find_next_bit(addr, size, offset);
}

static __always_inline unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                                        unsigned long offset)
{
    return _find_next_zero_bit(addr, size, offset);
}

static __always_inline unsigned long find_next_and_bit(const unsigned long *addr1,
                                                       const unsigned long *addr2, unsigned long size,
                                                       unsigned long offset)
{
    return _find_next_and_bit(addr1, addr2, size, offset);
}

static __always_inline unsigned long find_next_andnot_bit(const unsigned long *addr1,
                                                          const unsigned long *addr2,
                                                          unsigned long size, unsigned long offset)
{
    return _find_next_andnot_bit(addr1, addr2, size, offset);
}

static __always_inline unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
    return _find_last_bit(addr, size);
}

static __always_inline unsigned long find_nth_bit(const unsigned long *addr, unsigned long size,
                                                  unsigned long n)
{
    return __find_nth_bit(addr, size, n);
}

static __always_inline unsigned long find_nth_and_bit(const unsigned long *addr1,
                                                      const unsigned long *addr2, unsigned long size,
                                                      unsigned long n)
{
    return __find_nth_and_bit(addr1, addr2, size, n);
}

static __always_inline unsigned long find_nth_andnot_bit(const unsigned long *addr1,
                                                         const unsigned long *addr2,
                                                         unsigned long size, unsigned long n)
{
    return __find_nth_andnot_bit(addr1, addr2, size, n);
}

#define for_each_set_bit(bit, addr, size)                                                     \
    for ((bit) = 0; (bit) = find_next_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_set_bit_from(bit, addr, size)                                                \
    for (; (bit) = find_next_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_clear_bit(bit, addr, size)                                                   \
    for ((bit) = 0; (bit) = find_next_zero_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_set_clump8(start, clump, bits, size)                                         \
    for ((start) = find_next_clump8(&(clump), (bits), (size), 0); (start) < (size);            \
         (start) = find_next_clump8(&(clump), (bits), (size), (start) + 8))

// The compiler's leading/trailing-zero helpers, for code built without the
// count instructions.
KOVRA_LIBC_BEGIN
int __clzsi2(int val);
int __clzdi2(long val);
int __ctzsi2(int val);
int __ctzdi2(long val);
KOVRA_LIBC_END
