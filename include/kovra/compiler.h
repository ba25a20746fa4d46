// Compiler attributes, access helpers and the thread-safety annotations that
// let Clang check lock discipline in the image and in the host tests.
#pragma once

#include <kovra/types.h>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#undef __always_inline
#define __always_inline inline __attribute__((always_inline))
#define noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#define __weak __attribute__((weak))
#define __maybe_unused __attribute__((unused))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __cold __attribute__((cold))
#define __must_check __attribute__((warn_unused_result))
#define barrier() __asm__ __volatile__("" ::: "memory")
#define unreachable() __builtin_unreachable()

// Routines that carry C library names: the real ones in the image, a
// namespace of their own in the host tests so they sit beside the host's.
#ifdef KOVRA_HOST
#define KOVRA_LIBC_BEGIN namespace kovra_libc {
#define KOVRA_LIBC_END }
#else
#define KOVRA_LIBC_BEGIN extern "C" {
#define KOVRA_LIBC_END }
#endif

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// Single-copy-atomic accesses that the compiler may neither tear, merge nor
// repeat. Scalars go through relaxed atomics, which compile to plain loads
// and stores and which the host's race detector understands.
template <typename T>
static __always_inline T READ_ONCE(const T &x)
{
    if constexpr (__is_scalar(T) && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8))
        return __atomic_load_n(&x, __ATOMIC_RELAXED);
    else
        return *const_cast<const volatile T *>(&x);
}

template <typename T, typename V>
static __always_inline void WRITE_ONCE(T &x, V v)
{
    if constexpr (__is_scalar(T) && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8))
        __atomic_store_n(&x, static_cast<T>(v), __ATOMIC_RELAXED);
    else
        *const_cast<volatile T *>(&x) = static_cast<T>(v);
}

// container_of: the enclosing record of an embedded member.
template <typename T, typename M>
static __always_inline T *container_of(M *ptr, M T::*member)
{
    const size_t off = reinterpret_cast<size_t>(&(static_cast<T *>(nullptr)->*member));
    return reinterpret_cast<T *>(reinterpret_cast<char *>(ptr) - off);
}

// Clang thread-safety analysis.
#define KOVRA_TSA(x) __attribute__((x))
#define KOVRA_CAPABILITY(name) KOVRA_TSA(capability(name))
#define KOVRA_SCOPED_CAPABILITY KOVRA_TSA(scoped_lockable)
#define KOVRA_GUARDED_BY(x) KOVRA_TSA(guarded_by(x))
#define KOVRA_PT_GUARDED_BY(x) KOVRA_TSA(pt_guarded_by(x))
#define KOVRA_ACQUIRE(...) KOVRA_TSA(acquire_capability(__VA_ARGS__))
#define KOVRA_RELEASE(...) KOVRA_TSA(release_capability(__VA_ARGS__))
#define KOVRA_TRY_ACQUIRE(...) KOVRA_TSA(try_acquire_capability(__VA_ARGS__))
#define KOVRA_REQUIRES(...) KOVRA_TSA(requires_capability(__VA_ARGS__))
#define KOVRA_EXCLUDES(...) KOVRA_TSA(locks_excluded(__VA_ARGS__))
#define KOVRA_NO_TSA KOVRA_TSA(no_thread_safety_analysis)
