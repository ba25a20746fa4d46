// Atomic integers and memory barriers, on the compiler's atomic builtins so
// the same code is correct on AArch64 and in the host tests.
#pragma once

#include <kovra/compiler.h>

struct atomic_t {
    int counter;
};
struct atomic64_t {
    s64 counter;
};
struct atomic_long_t {
    long counter;
};

#define ATOMIC_INIT(i) {(i)}

#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define smp_store_release(p, v) __atomic_store_n(p, v, __ATOMIC_RELEASE)
#define smp_load_acquire(p) __atomic_load_n(p, __ATOMIC_ACQUIRE)
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()

#define KOVRA_ATOMIC_OPS(P, T, V)                                                                \
    static __always_inline V P##_read(const T *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); } \
    static __always_inline void P##_set(T *v, V i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }  \
    static __always_inline V P##_read_acquire(const T *v) { return __atomic_load_n(&v->counter, __ATOMIC_ACQUIRE); } \
    static __always_inline void P##_set_release(T *v, V i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELEASE); } \
    static __always_inline void P##_add(V i, T *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED); } \
    static __always_inline void P##_sub(V i, T *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED); } \
    static __always_inline void P##_inc(T *v) { P##_add(1, v); }                              \
    static __always_inline void P##_dec(T *v) { P##_sub(1, v); }                              \
    static __always_inline V P##_add_return(V i, T *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static __always_inline V P##_sub_return(V i, T *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static __always_inline V P##_fetch_add(V i, T *v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static __always_inline V P##_fetch_sub(V i, T *v) { return __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static __always_inline V P##_fetch_sub_release(V i, T *v) { return __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELEASE); } \
    static __always_inline V P##_inc_return(T *v) { return P##_add_return(1, v); }           \
    static __always_inline V P##_dec_return(T *v) { return P##_sub_return(1, v); }           \
    static __always_inline bool P##_dec_and_test(T *v) { return P##_sub_return(1, v) == 0; } \
    static __always_inline bool P##_inc_and_test(T *v) { return P##_add_return(1, v) == 0; } \
    static __always_inline V P##_xchg(T *v, V n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); } \
    static __always_inline V P##_cmpxchg(T *v, V o, V n) {                                    \
        __atomic_compare_exchange_n(&v->counter, &o, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
        return o;                                                                              \
    }                                                                                          \
    static __always_inline bool P##_try_cmpxchg(T *v, V *o, V n) {                            \
        return __atomic_compare_exchange_n(&v->counter, o, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
    }                                                                                          \
    static __always_inline bool P##_try_cmpxchg_relaxed(T *v, V *o, V n) {                    \
        return __atomic_compare_exchange_n(&v->counter, o, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
    }                                                                                          \
    static __always_inline V P##_fetch_or(V i, T *v) { return __atomic_fetch_or(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static __always_inline V P##_fetch_and(V i, T *v) { return __atomic_fetch_and(&v->counter, i, __ATOMIC_SEQ_CST); }

KOVRA_ATOMIC_OPS(atomic, atomic_t, int)
KOVRA_ATOMIC_OPS(atomic64, atomic64_t, s64)
KOVRA_ATOMIC_OPS(atomic_long, atomic_long_t, long)
#undef KOVRA_ATOMIC_OPS

#define xchg(p, v) __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST)
template <typename T>
static __always_inline T cmpxchg_ptr(T *p, T old, T n)
{
    __atomic_compare_exchange_n(p, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}
