// Access to user memory. The architecture provides the copies; each returns
// the number of bytes it could NOT move (0 = all done).
#pragma once

#include <kovra/types.h>
#include <kovra/usercopy.h>

#ifndef __user
#define __user
#endif

// End of the user half of the address space.
#define TASK_SIZE_MAX (1UL << 48)

// A count above INT_MAX is a caller's arithmetic gone wrong: warned about
// once, and nothing is copied.
bool usercopy_count_too_big(unsigned long n);

#ifdef KOVRA_HOST
// Host tests stand in for the copies themselves.
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
#else
// The kernel side of every copy whose length is not known at build time is
// checked before the copy; a bad range does not return.
unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
// A run-time count larger than a kernel object whose size the compiler
// knows: warned about, and the copy is not made.
[[gnu::always_inline]] inline bool copy_overflows(const void *obj, unsigned long n)
{
    const size_t size = __builtin_object_size(obj, 0);
    if (size == static_cast<size_t>(-1) || __builtin_constant_p(n) || size >= n)
        return false;
    __copy_overflow(static_cast<int>(size), n);
    return true;
}

[[gnu::always_inline]] inline unsigned long copy_from_user(void *to, const void __user *from,
                                                           unsigned long n)
{
    if ((n > 0x7fffffffUL && usercopy_count_too_big(n)) || copy_overflows(to, n))
        return n;
    check_object_size(to, n, false);
    return _copy_from_user(to, from, n);
}

[[gnu::always_inline]] inline unsigned long copy_to_user(void __user *to, const void *from,
                                                         unsigned long n)
{
    if ((n > 0x7fffffffUL && usercopy_count_too_big(n)) || copy_overflows(from, n))
        return n;
    check_object_size(from, n, true);
    return _copy_to_user(to, from, n);
}
#endif
// Unchecked forms: the caller has validated the range.
unsigned long __copy_from_user_inatomic_nocache(void *to, const void __user *from, unsigned long n);
unsigned long __copy_from_user_flushcache(void *to, const void __user *from, unsigned n);
unsigned long clear_user(void __user *to, unsigned long n);
// Touch a user range in (reading, or writing without changing it); returns
// the bytes that could not be made present.
size_t fault_in_readable(const char __user *uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size);

// A user range is valid when it lies wholly below the end of user space.
// Tagged user addresses are opt-in per task and no task can opt in yet, so
// the tag byte is not stripped here.
static inline bool access_ok(const void __user *addr, unsigned long size)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    return size <= TASK_SIZE_MAX && a <= TASK_SIZE_MAX - size;
}

// Copy and clean the destination to the point of persistence.
void memcpy_flushcache(void *dst, const void *src, size_t cnt);

// Single values. A failed read leaves the destination zero, so no stale
// kernel data survives an -EFAULT.
template <typename X, typename P>
static inline int __get_user_value(X &x, const P __user *ptr)
{
    P v;
    if (copy_from_user(&v, ptr, sizeof(v))) {
        x = X();
        return -14; // -EFAULT
    }
    x = static_cast<X>(v);
    return 0;
}

template <typename X, typename P>
static inline int __put_user_value(const X &x, P __user *ptr)
{
    const P v = static_cast<P>(x);
    return copy_to_user(ptr, &v, sizeof(v)) ? -14 : 0; // -EFAULT
}

#define get_user(x, ptr) __get_user_value((x), (ptr))
#define put_user(x, ptr) __put_user_value((x), (ptr))

// NUL-terminated user strings: the length copied (without the NUL) or
// -EFAULT; the length including the NUL, or 0 on a fault.
long strncpy_from_user(char *dst, const char __user *src, long count);
long strnlen_user(const char __user *src, long count);
