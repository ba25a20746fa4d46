// Integer powers and square roots.

#include <kovra/log2.h>
#include <kovra/math.h>

u64 int_pow(u64 base, unsigned int exp)
{
    u64 result = 1;
    while (exp) {
        if (exp & 1)
            result *= base;
        exp >>= 1;
        base *= base;
    }
    return result;
}

unsigned long int_sqrt(unsigned long x)
{
    if (x <= 1)
        return x;

    // Digit by digit, two bits of x per result bit.
    unsigned long m = 1UL << (__fls(x) & ~1UL);
    unsigned long y = 0;
    while (m) {
        const unsigned long b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
        m >>= 2;
    }
    return y;
}
