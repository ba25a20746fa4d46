// The architecture's user-memory primitives: leaf routines in assembly whose
// faults resume at exception-table fixups and report the bytes not done.
#pragma once

#include <kovra/types.h>
#include <asm/alternative-macros.h>
#include <asm/cpucaps.h>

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

// PSTATE.PAN (Privileged Access Never): while set, kernel loads and stores
// to memory user space may access fault. The unprivileged LDTR/STTR forms of
// the copy routines are not affected; the exclusive sequences on user words
// have no unprivileged form and open a window with uaccess_enable().
#ifndef KOVRA_HOST
// MSR PAN, #imm, spelled out for assemblers that stop at v8.0.
#define SET_PSTATE_PAN_0 ".inst 0xd500409f"
#define SET_PSTATE_PAN_1 ".inst 0xd500419f"

static inline void set_pstate_pan(bool on)
{
    if (on)
        __asm__ volatile(SET_PSTATE_PAN_1 ::: "memory");
    else
        __asm__ volatile(SET_PSTATE_PAN_0 ::: "memory");
}
#else
static inline void set_pstate_pan(bool) {}
#endif

// The window must stay short and free of sleeps: PAN is not saved across a
// change of task. Without PAN both are NOPs, patched in once PAN is decided.
#ifndef KOVRA_HOST
static inline void uaccess_enable()
{
    __asm__ volatile(ALTERNATIVE("nop", SET_PSTATE_PAN_0, ARM64_HAS_PAN) ::: "memory");
}

static inline void uaccess_disable()
{
    __asm__ volatile(ALTERNATIVE("nop", SET_PSTATE_PAN_1, ARM64_HAS_PAN) ::: "memory");
}
#else
static inline void uaccess_enable() {}
static inline void uaccess_disable() {}
#endif

// Bit 55 selects the kernel half; clearing it makes any pointer a user one.
static inline const void __user *untagged_user_ptr(const void __user *p)
{
    return reinterpret_cast<const void __user *>(reinterpret_cast<unsigned long>(p) & ~(1UL << 55));
}
