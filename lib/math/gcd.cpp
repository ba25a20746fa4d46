// Greatest common divisor (binary form: shifts and subtractions only) and
// least common multiple.

#include <kovra/bitops.h>
#include <kovra/math.h>

unsigned long gcd(unsigned long a, unsigned long b)
{
    const unsigned long r = a | b;
    if (!a || !b)
        return r;

    b >>= __ffs(b);
    if (b == 1)
        return r & -r;

    for (;;) {
        a >>= __ffs(a);
        if (a == 1)
            return r & -r;
        if (a == b)
            return a << __ffs(r);
        if (a < b) {
            const unsigned long t = a;
            a = b;
            b = t;
        }
        a -= b;
    }
}

unsigned long lcm(unsigned long a, unsigned long b)
{
    if (a && b)
        return (a / gcd(a, b)) * b;
    return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
    const unsigned long l = lcm(a, b);
    if (l)
        return l;
    return b ? b : a;
}
