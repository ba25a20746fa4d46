// The data page the vDSO reads the clocks from: two records, one for the
// high-resolution and coarse clocks and one for the raw clock. User space
// reads it, so its layout is fixed.
#pragma once

#include <kovra/types.h>

inline constexpr int VDSO_BASES = 12;
inline constexpr int CS_HRES_COARSE = 0;
inline constexpr int CS_RAW = 1;
inline constexpr int CS_BASES = 2;
// The counter's precision on this architecture: 56 bits.
inline constexpr u64 VDSO_COUNTER_MASK = 0x00ffffffffffffffULL;
// Clock mode of a time-namespace page.
inline constexpr s32 VDSO_CLOCKMODE_TIMENS = 0x7fffffff;

struct vdso_timestamp {
    u64 sec;
    u64 nsec;
};

struct vdso_data {
    u32 seq;
    s32 clock_mode;
    u64 cycle_last;
    u64 mask;
    u32 mult;
    u32 shift;
    vdso_timestamp basetime[VDSO_BASES];
    s32 tz_minuteswest;
    s32 tz_dsttime;
    u32 hrtimer_res;
    u32 unused;
};

static_assert(sizeof(vdso_data) == 240);
static_assert(__builtin_offsetof(vdso_data, cycle_last) == 8);
static_assert(__builtin_offsetof(vdso_data, mult) == 24);
static_assert(__builtin_offsetof(vdso_data, basetime) == 32);
static_assert(__builtin_offsetof(vdso_data, tz_minuteswest) == 224);
static_assert(__builtin_offsetof(vdso_data, hrtimer_res) == 232);

#ifndef KOVRA_VDSO
// The kernel's page; both records.
extern vdso_data vdso_data_store[CS_BASES];

void update_vsyscall_tz();
unsigned long vdso_update_begin();
void vdso_update_end(unsigned long flags);
#endif
