// Resource limits, usage totals, process times and system figures as the
// system calls exchange them.
#pragma once

#include <abi/time.h>

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
#define RLIM_NLIMITS 16
#define RLIM64_INFINITY (~0ULL)

struct rlimit64 {
    __u64 rlim_cur;
    __u64 rlim_max;
};
KOVRA_ABI_ASSERT(sizeof(struct rlimit64) == 16);

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_THREAD 1

struct rusage {
    struct __kernel_old_timeval ru_utime;
    struct __kernel_old_timeval ru_stime;
    __s64 ru_maxrss;
    __s64 ru_ixrss;
    __s64 ru_idrss;
    __s64 ru_isrss;
    __s64 ru_minflt;
    __s64 ru_majflt;
    __s64 ru_nswap;
    __s64 ru_inblock;
    __s64 ru_oublock;
    __s64 ru_msgsnd;
    __s64 ru_msgrcv;
    __s64 ru_nsignals;
    __s64 ru_nvcsw;
    __s64 ru_nivcsw;
};
KOVRA_ABI_ASSERT(sizeof(struct rusage) == 144);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct rusage, ru_nivcsw) == 136);

struct tms {
    __s64 tms_utime;
    __s64 tms_stime;
    __s64 tms_cutime;
    __s64 tms_cstime;
};
KOVRA_ABI_ASSERT(sizeof(struct tms) == 32);

#define SI_LOAD_SHIFT 16
struct sysinfo {
    __s64 uptime;
    __u64 loads[3];
    __u64 totalram;
    __u64 freeram;
    __u64 sharedram;
    __u64 bufferram;
    __u64 totalswap;
    __u64 freeswap;
    __u16 procs;
    __u16 pad;
    __u64 totalhigh;
    __u64 freehigh;
    __u32 mem_unit;
    char _f[4];
};
KOVRA_ABI_ASSERT(sizeof(struct sysinfo) == 112);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct sysinfo, procs) == 80);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct sysinfo, mem_unit) == 104);

#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2
