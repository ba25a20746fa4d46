// The count helpers the compiler calls where it has no count instruction.

#include <kovra/bitops.h>

KOVRA_LIBC_BEGIN

int __clzsi2(int val)
{
    return val ? __builtin_clz(static_cast<unsigned int>(val)) : 32;
}

int __clzdi2(long val)
{
    return val ? __builtin_clzl(static_cast<unsigned long>(val)) : 64;
}

// A zero argument gives 64 for both widths: the 32-bit one counts over its
// sign-extended value.
int __ctzsi2(int val)
{
    const long wide = val;
    return wide ? __builtin_ctzl(static_cast<unsigned long>(wide)) : 64;
}

int __ctzdi2(long val)
{
    return val ? __builtin_ctzl(static_cast<unsigned long>(val)) : 64;
}

KOVRA_LIBC_END
