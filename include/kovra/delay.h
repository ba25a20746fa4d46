// Busy-wait delays on the architected counter.
#pragma once

#include <kovra/types.h>

// Counter ticks per timer tick; set by the timer driver at boot.
extern unsigned long loops_per_jiffy;

void __delay(unsigned long cycles);
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);

#define udelay(n) __udelay(n)
#define ndelay(n) __ndelay(n)
static inline void mdelay(unsigned long ms)
{
    while (ms--)
        __udelay(1000);
}
