// Best rational approximation within limits on numerator and denominator,
// by continued fractions: the answer is the last convergent that fits, or a
// semi-convergent after it when that is closer.

#include <kovra/kernel.h>
#include <kovra/math.h>

void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator)
{
    unsigned long n = given_numerator, d = given_denominator;
    unsigned long n0 = 0, d0 = 1, n1 = 1, d1 = 0;
    unsigned long dp = 0;

    for (;;) {
        if (d == 0)
            break;

        // Remember d from before the step for the half-way tie test.
        dp = d;
        const unsigned long a = n / d;
        d = n % d;
        n = dp;

        const unsigned long n2 = n0 + a * n1;
        const unsigned long d2 = d0 + a * d1;

        if (n2 > max_numerator || d2 > max_denominator) {
            unsigned long t = ULONG_MAX;
            if (d1)
                t = (max_denominator - d0) / d1;
            if (n1)
                t = min(t, (max_numerator - n0) / n1);

            // The semi-convergent is better when it is beyond half way, or
            // exactly half way and closer by the tie rule.
            if (!d1 || 2u * t > a || (2u * t == a && d0 * dp > d1 * d)) {
                n1 = n0 + t * n1;
                d1 = d0 + t * d1;
            }
            break;
        }
        n0 = n1;
        n1 = n2;
        d0 = d1;
        d1 = d2;
    }
    *best_numerator = n1;
    *best_denominator = d1;
}
