// Scalar types of the system-call interface, the same for the kernel, the
// host tests and freestanding user programs without any C library. The
// 64-bit types are long long on purpose: the kernel's own u64 is, and the
// two must be interchangeable.
#pragma once

typedef __UINT8_TYPE__ __u8;
typedef __UINT16_TYPE__ __u16;
typedef __UINT32_TYPE__ __u32;
typedef unsigned long long __u64;
typedef __INT8_TYPE__ __s8;
typedef __INT16_TYPE__ __s16;
typedef __INT32_TYPE__ __s32;
typedef long long __s64;
typedef __u64 __aligned_u64 __attribute__((aligned(8)));

// Layout checks that read the same in C and C++.
#ifdef __cplusplus
#define KOVRA_ABI_ASSERT(cond) static_assert(cond, #cond)
#else
#define KOVRA_ABI_ASSERT(cond) _Static_assert(cond, #cond)
#endif
#define KOVRA_ABI_OFFSETOF(type, member) __builtin_offsetof(type, member)
