// Checks of the kernel side of user copies: the object a copy reads or
// writes must lie wholly within one stack frame region, vmalloc area, slab
// object's user-copy window or page allocation, and never in kernel text.
#pragma once

#include <kovra/types.h>

struct slab;

// Returns only when the copy of n bytes at ptr may go ahead.
void __check_object_size(const void *ptr, unsigned long n, bool to_user);
static inline void check_object_size(const void *ptr, unsigned long n, bool to_user)
{
    if (!__builtin_constant_p(n))
        __check_object_size(ptr, n, to_user);
}

// A copy longer than its object's build-time size: warns only.
void __copy_overflow(int size, unsigned long count);

[[noreturn]] void usercopy_abort(const char *name, const char *detail, bool to_user,
                                 unsigned long offset, unsigned long len);

enum { NOT_STACK = 0, GOOD_STACK, BAD_STACK };
int check_stack_object(const void *obj, unsigned long len);

// The slab layer's part: the object's user-copy window.
void __check_heap_object(const void *ptr, unsigned long n, const struct slab *slab, bool to_user);

// Set once by "hardened_usercopy=off" at the late initcall stage.
extern bool usercopy_checks_disabled;
extern bool usercopy_checks_wanted;
