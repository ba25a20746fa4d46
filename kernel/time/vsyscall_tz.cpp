// The vDSO's time-zone fields, and changes of the data page outside a
// timekeeper update.

#include <kovra/spinlock.h>
#include <kovra/time.h>
#include <kovra/vdso_datapage.h>

#include "timekeeping_internal.h"

void update_vsyscall_tz()
{
    vdso_data *vd = &vdso_data_store[CS_HRES_COARSE];
    vd->tz_minuteswest = sys_tz.tz_minuteswest;
    vd->tz_dsttime = sys_tz.tz_dsttime;
}

unsigned long vdso_update_begin() KOVRA_NO_TSA
{
    const unsigned long flags = raw_spin_lock_irqsave(&timekeeping_lock);
    WRITE_ONCE(vdso_data_store[CS_HRES_COARSE].seq, vdso_data_store[CS_HRES_COARSE].seq + 1);
    WRITE_ONCE(vdso_data_store[CS_RAW].seq, vdso_data_store[CS_RAW].seq + 1);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    return flags;
}

void vdso_update_end(unsigned long flags) KOVRA_NO_TSA
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(vdso_data_store[CS_HRES_COARSE].seq, vdso_data_store[CS_HRES_COARSE].seq + 1);
    WRITE_ONCE(vdso_data_store[CS_RAW].seq, vdso_data_store[CS_RAW].seq + 1);
    raw_spin_unlock_irqrestore(&timekeeping_lock, flags);
}
