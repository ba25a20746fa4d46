// The architecture's user-memory primitives: leaf routines in assembly whose
// faults resume at exception-table fixups and report the bytes not done.
#pragma once

#include <kovra/types.h>

#ifndef __user
#define __user
#endif

extern "C" {
unsigned long __arch_copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long __arch_copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long __arch_clear_user(void __user *to, unsigned long n);
}

static inline unsigned long raw_copy_from_user(void *to, const void __user *from, unsigned long n)
{
    return __arch_copy_from_user(to, from, n);
}

static inline unsigned long raw_copy_to_user(void __user *to, const void *from, unsigned long n)
{
    return __arch_copy_to_user(to, from, n);
}

// Bit 55 selects the kernel half; clearing it makes any pointer a user one.
static inline const void __user *untagged_user_ptr(const void __user *p)
{
    return reinterpret_cast<const void __user *>(reinterpret_cast<unsigned long>(p) & ~(1UL << 55));
}
