// Publishing the clocks to the vDSO: after every timekeeper update the
// bases and the counter's conversion factors are copied into the data page
// under its sequence count, so user space reads the time without a call.

#include <kovra/hrtimer.h>
#include <kovra/vdso_datapage.h>

#include "timekeeping_internal.h"

alignas(4096) vdso_data vdso_data_store[CS_BASES];
static_assert(sizeof(vdso_data_store) <= 4096);

namespace {

constexpr u64 NSEC = 1000000000ULL;

void write_seq_begin(vdso_data *vd)
{
    WRITE_ONCE(vd[CS_HRES_COARSE].seq, vd[CS_HRES_COARSE].seq + 1);
    WRITE_ONCE(vd[CS_RAW].seq, vd[CS_RAW].seq + 1);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

void write_seq_end(vdso_data *vd)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(vd[CS_HRES_COARSE].seq, vd[CS_HRES_COARSE].seq + 1);
    WRITE_ONCE(vd[CS_RAW].seq, vd[CS_RAW].seq + 1);
}

void update_vdso_data(vdso_data *vd, const timekeeper *tk)
{
    vdso_timestamp *b = vd[CS_HRES_COARSE].basetime;
    const u32 shift = tk->mono.shift;

    vd[CS_HRES_COARSE].cycle_last = tk->mono.last_cycles;
    vd[CS_HRES_COARSE].mult = tk->mono.mult;
    vd[CS_HRES_COARSE].shift = shift;
    vd[CS_RAW].cycle_last = tk->raw.last_cycles;
    vd[CS_RAW].mult = tk->raw.mult;
    vd[CS_RAW].shift = tk->raw.shift;

    // Monotonic: wall time plus the wall-to-monotonic offset, in shifted ns.
    u64 sec = static_cast<u64>(tk->wall_sec + tk->wall_to_mono.tv_sec);
    u64 nsec = tk->mono.shifted_ns + (static_cast<u64>(tk->wall_to_mono.tv_nsec) << shift);
    while (nsec >= (NSEC << shift)) {
        nsec -= NSEC << shift;
        sec++;
    }
    b[CLOCK_MONOTONIC] = {sec, nsec};

    // Boot time: monotonic plus the time spent suspended.
    sec += static_cast<u64>(tk->mono_to_boot.tv_sec);
    nsec += static_cast<u64>(tk->mono_to_boot.tv_nsec) << shift;
    while (nsec >= (NSEC << shift)) {
        nsec -= NSEC << shift;
        sec++;
    }
    b[CLOCK_BOOTTIME] = {sec, nsec};

    vd[CS_RAW].basetime[CLOCK_MONOTONIC_RAW] = {tk->raw_seconds, tk->raw.shifted_ns};
    b[CLOCK_TAI] = {static_cast<u64>(tk->wall_sec + tk->tai_seconds), tk->mono.shifted_ns};
}

} // namespace

void update_vsyscall(const timekeeper *tk)
{
    vdso_data *vd = vdso_data_store;
    const int mode = tk->mono.clock ? tk->mono.clock->vdso_mode : 0;

    write_seq_begin(vd);
    vd[CS_HRES_COARSE].clock_mode = mode;
    vd[CS_RAW].clock_mode = mode;

    vdso_timestamp *b = vd[CS_HRES_COARSE].basetime;
    const u64 wall_nsec = tk->mono.shifted_ns >> tk->mono.shift;
    b[CLOCK_REALTIME] = {static_cast<u64>(tk->wall_sec), tk->mono.shifted_ns};
    b[CLOCK_REALTIME_COARSE] = {static_cast<u64>(tk->wall_sec), wall_nsec};
    u64 sec = static_cast<u64>(tk->wall_sec + tk->wall_to_mono.tv_sec);
    u64 nsec = wall_nsec + static_cast<u64>(tk->wall_to_mono.tv_nsec);
    while (nsec >= NSEC) {
        nsec -= NSEC;
        sec++;
    }
    b[CLOCK_MONOTONIC_COARSE] = {sec, nsec};
    vd[CS_HRES_COARSE].hrtimer_res = hrtimer_resolution;

    // Without a counter user space may read, the fine clocks stay as they
    // were: the vDSO makes the system call.
    if (mode != 0)
        update_vdso_data(vd, tk);

    vd[CS_HRES_COARSE].mask = VDSO_COUNTER_MASK;
    vd[CS_RAW].mask = VDSO_COUNTER_MASK;
    write_seq_end(vd);
}
