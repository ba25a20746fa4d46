// Calibrated busy-waits: the architected counter is the clock, so elapsed
// time is always measured against the start value, whatever preemption does.

#include <asm/sysreg.h>
#include <kovra/delay.h>
#include <kovra/jiffies.h>
#include <kovra/preempt.h>

// loops_per_jiffy belongs to the delay calibration (init/calibrate.cpp).

namespace {

u64 read_counter()
{
    preempt_disable();
    isb();
    const u64 cnt = read_sysreg(cntvct_el0);
    preempt_enable_notrace();
    return cnt;
}

// Before the timer driver has calibrated, the counter frequency gives the
// same figure; a zero would turn every delay into no delay at all.
unsigned long lpj()
{
    unsigned long l = READ_ONCE(loops_per_jiffy);
    return l ? l : read_sysreg(cntfrq_el0) / HZ;
}

} // namespace

void __delay(unsigned long cycles)
{
    const u64 start = read_counter();
    while (read_counter() - start < cycles)
        __asm__ volatile("yield" ::: "memory");
}

void __const_udelay(unsigned long xloops)
{
    __delay(static_cast<unsigned long>((static_cast<unsigned __int128>(xloops) * lpj() * HZ) >> 32));
}

void __udelay(unsigned long usecs)
{
    __const_udelay(usecs * 0x10C7UL);
}

void __ndelay(unsigned long nsecs)
{
    __delay(static_cast<unsigned long>((static_cast<unsigned __int128>(nsecs) * lpj() * 5 * HZ) >> 32));
}
