// The vDSO's clock functions: read the clocks from the kernel's data page and
// the counter, falling back to the system call whenever the page says the
// counter cannot be used.

#include <kovra/vdso_datapage.h>
#include <asm/alternative-macros.h>

namespace {

struct vdso_timespec {
    s64 tv_sec;
    long tv_nsec;
};
struct vdso_timeval {
    s64 tv_sec;
    s64 tv_usec;
};
struct vdso_timezone {
    int tz_minuteswest;
    int tz_dsttime;
};

constexpr u64 NSEC_PER_SEC = 1000000000ULL;
constexpr long LOW_RES_NSEC = 4000000; // one tick at 250 Hz

constexpr u32 NR_clock_gettime = 113, NR_clock_getres = 114, NR_gettimeofday = 169;

constexpr u32 CLOCKS_HRES = (1U << 0) | (1U << 1) | (1U << 7) | (1U << 11);
constexpr u32 CLOCKS_RAW = 1U << 4;
constexpr u32 CLOCKS_COARSE = (1U << 5) | (1U << 6);

// The data page sits two pages below the image; the linker script places the
// symbol there, so the access is PC-relative.
extern "C" const vdso_data _vdso_data[CS_BASES] __attribute__((visibility("hidden")));

long syscall2(u32 nr, long a, long b)
{
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x8 __asm__("x8") = nr;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x1), "r"(x8) : "memory");
    return x0;
}

u32 read_seq_begin(const vdso_data *vd)
{
    u32 seq;
    while ((seq = __atomic_load_n(&vd->seq, __ATOMIC_RELAXED)) & 1)
        __asm__ volatile("yield" ::: "memory");
    __asm__ volatile("dmb ishld" ::: "memory");
    return seq;
}

bool read_seq_retry(const vdso_data *vd, u32 start)
{
    __asm__ volatile("dmb ishld" ::: "memory");
    return __atomic_load_n(&vd->seq, __ATOMIC_RELAXED) != start;
}

// The counter, read after all earlier instructions and before any later load.
u64 read_counter()
{
    u64 cnt, tmp;
    // With enhanced counter virtualisation the self-synchronised view of the
    // counter needs no ISB.
    __asm__ volatile(ALTERNATIVE("isb\n\tmrs %0, cntvct_el0", "nop\n\tmrs %0, s3_3_c14_c0_6", ARM64_HAS_ECV)
                     : "=r"(cnt)::"memory");
    // A dependent dummy load orders later loads after the counter read.
    __asm__ volatile("eor %0, %1, %1\n\tadd %0, sp, %0\n\tldr xzr, [%0]" : "=r"(tmp) : "r"(cnt) : "memory");
    return cnt;
}

// 0 on success, -1 when the caller must make the system call.
int do_hres(const vdso_data *vd, int clk, vdso_timespec *ts)
{
    const vdso_timestamp *base = &vd->basetime[clk];
    u64 sec, ns;
    u32 seq;
    do {
        seq = read_seq_begin(vd);
        if (vd->clock_mode == 0)
            return -1;
        const u64 cycles = read_counter();
        ns = base->nsec + ((cycles - vd->cycle_last) & vd->mask) * vd->mult;
        ns >>= vd->shift;
        sec = base->sec;
    } while (read_seq_retry(vd, seq));
    while (ns >= NSEC_PER_SEC) {
        ns -= NSEC_PER_SEC;
        sec++;
    }
    ts->tv_sec = static_cast<s64>(sec);
    ts->tv_nsec = static_cast<long>(ns);
    return 0;
}

void do_coarse(const vdso_data *vd, int clk, vdso_timespec *ts)
{
    const vdso_timestamp *base = &vd->basetime[clk];
    u32 seq;
    do {
        seq = read_seq_begin(vd);
        ts->tv_sec = static_cast<s64>(base->sec);
        ts->tv_nsec = static_cast<long>(base->nsec);
    } while (read_seq_retry(vd, seq));
}

} // namespace

extern "C" int __kernel_clock_gettime(int clock, vdso_timespec *ts)
{
    if (static_cast<unsigned int>(clock) < 16) {
        const u32 mask = 1U << clock;
        if (mask & CLOCKS_HRES) {
            if (!do_hres(&_vdso_data[CS_HRES_COARSE], clock, ts))
                return 0;
        } else if (mask & CLOCKS_RAW) {
            if (!do_hres(&_vdso_data[CS_RAW], clock, ts))
                return 0;
        } else if (mask & CLOCKS_COARSE) {
            do_coarse(&_vdso_data[CS_HRES_COARSE], clock, ts);
            return 0;
        }
    }
    return static_cast<int>(syscall2(NR_clock_gettime, clock, reinterpret_cast<long>(ts)));
}

extern "C" int __kernel_gettimeofday(vdso_timeval *tv, vdso_timezone *tz)
{
    const vdso_data *vd = &_vdso_data[CS_HRES_COARSE];
    if (tv) {
        vdso_timespec ts;
        if (do_hres(vd, 0, &ts))
            return static_cast<int>(syscall2(NR_gettimeofday, reinterpret_cast<long>(tv),
                                             reinterpret_cast<long>(tz)));
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    if (tz) {
        tz->tz_minuteswest = vd->tz_minuteswest;
        tz->tz_dsttime = vd->tz_dsttime;
    }
    return 0;
}

extern "C" int __kernel_clock_getres(int clock, vdso_timespec *res)
{
    long ns;
    if (static_cast<unsigned int>(clock) >= 16)
        return static_cast<int>(syscall2(NR_clock_getres, clock, reinterpret_cast<long>(res)));
    const u32 mask = 1U << clock;
    if (mask & (CLOCKS_HRES | CLOCKS_RAW))
        ns = __atomic_load_n(&_vdso_data[CS_HRES_COARSE].hrtimer_res, __ATOMIC_RELAXED);
    else if (mask & CLOCKS_COARSE)
        ns = LOW_RES_NSEC;
    else
        return static_cast<int>(syscall2(NR_clock_getres, clock, reinterpret_cast<long>(res)));
    if (res) {
        res->tv_sec = 0;
        res->tv_nsec = ns;
    }
    return 0;
}
