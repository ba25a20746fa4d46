// The 128-byte information record user programs receive: the kernel's
// 48-byte record followed by zeroes.
#pragma once

#include <abi/signal.h>
#include <abi/signal_codes.h>

typedef struct {
    __s32 si_signo;
    __s32 si_errno;
    __s32 si_code;
    __s32 __pad0;
    union __sifields fields;
    __u8 __pad[80];
} siginfo_t;
KOVRA_ABI_ASSERT(sizeof(siginfo_t) == 128);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(siginfo_t, fields) == 16);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(siginfo_t, fields.sigchld.status) == 24);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(siginfo_t, fields.sigchld.utime) == 32);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(siginfo_t, fields.sigfault.addr_bnd.upper) == 40);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(siginfo_t, fields.sigfault.perf.flags) == 36);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(siginfo_t, fields.sigsys.arch) == 28);
