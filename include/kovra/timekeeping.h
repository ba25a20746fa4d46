// The system clocks as readers see them, and the hooks that keep them.
#pragma once

#include <kovra/ktime.h>
#include <kovra/types.h>

struct clocksource;

enum tk_offsets { TK_OFFS_REAL, TK_OFFS_BOOT, TK_OFFS_TAI, TK_OFFS_MAX };

ktime_t ktime_get();
ktime_t ktime_get_with_offset(tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs);
ktime_t ktime_get_raw();
void ktime_get_real_ts64(timespec64 *ts);
void ktime_get_ts64(timespec64 *ts);
void ktime_get_raw_ts64(timespec64 *ts);
void ktime_get_coarse_real_ts64(timespec64 *ts);
void ktime_get_coarse_ts64(timespec64 *ts);
s64 ktime_get_seconds();
s64 ktime_get_real_seconds();
s64 __ktime_get_real_seconds();
u32 ktime_get_resolution_ns();
void getboottime64(timespec64 *ts);

static inline ktime_t ktime_get_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_boottime() { return ktime_get_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_get_clocktai() { return ktime_get_with_offset(TK_OFFS_TAI); }
static inline u64 ktime_get_ns() { return static_cast<u64>(ktime_get()); }
static inline u64 ktime_get_real_ns() { return static_cast<u64>(ktime_get_real()); }
static inline u64 ktime_get_boottime_ns() { return static_cast<u64>(ktime_get_boottime()); }
static inline u64 ktime_get_raw_ns() { return static_cast<u64>(ktime_get_raw()); }

struct system_time_snapshot {
    u64 cycles;
    ktime_t real;
    ktime_t raw;
    unsigned int cs_id;
    unsigned int clock_set_seq;
    u8 cs_was_changed_seq;
};
void ktime_get_snapshot(system_time_snapshot *snapshot);

bool timekeeping_valid_for_hres();
u64 timekeeping_max_deferment();
u64 random_get_entropy_fallback();

u64 ktime_get_mono_fast_ns();
u64 ktime_get_raw_fast_ns();
u64 ktime_get_real_fast_ns();
u64 ktime_get_boot_fast_ns();
u64 ktime_get_tai_fast_ns();
struct ktime_timestamps {
    u64 mono;
    u64 boot;
    u64 real;
};
void ktime_get_fast_timestamps(ktime_timestamps *snap);

void update_wall_time();
void do_timer(unsigned long ticks);
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                     ktime_t *offs_tai);
int do_settimeofday64(const timespec64 *ts);
int timekeeping_inject_offset(const timespec64 *ts);
int timekeeping_notify(clocksource *clock);
bool timekeeping_rtc_skipsuspend();
void read_persistent_clock64(timespec64 *ts);
void timekeeping_init();
extern int timekeeping_is_suspended;
