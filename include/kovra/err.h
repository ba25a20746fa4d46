// Error values carried in pointers: the top 4095 addresses are error numbers.
#pragma once

#include <kovra/compiler.h>

#define MAX_ERRNO 4095

static __always_inline bool IS_ERR_VALUE(unsigned long x)
{
    return x >= static_cast<unsigned long>(-MAX_ERRNO);
}

template <typename T = void>
static __always_inline T *ERR_PTR(long error)
{
    return reinterpret_cast<T *>(error);
}

static __always_inline long PTR_ERR(const void *ptr)
{
    return reinterpret_cast<long>(ptr);
}

static __always_inline bool IS_ERR(const void *ptr)
{
    return IS_ERR_VALUE(reinterpret_cast<unsigned long>(ptr));
}

static __always_inline bool IS_ERR_OR_NULL(const void *ptr)
{
    return !ptr || IS_ERR(ptr);
}

// The same error as another pointer type.
template <typename T>
static __always_inline T *ERR_CAST(const void *ptr)
{
    return reinterpret_cast<T *>(const_cast<void *>(ptr));
}

static __always_inline long PTR_ERR_OR_ZERO(const void *ptr)
{
    return IS_ERR(ptr) ? PTR_ERR(ptr) : 0;
}
