// Machine-level halt, power-off and restart.

#include <kovra/reboot.h>

void machine_halt()
{
    __asm__ volatile("msr daifset, #0xf" ::: "memory");
    for (;;)
        __asm__ volatile("wfi");
}
