// Time records of the system-call interface.
#pragma once

#include <abi/types.h>

struct __kernel_timespec {
    __s64 tv_sec;
    __s64 tv_nsec;
};
KOVRA_ABI_ASSERT(sizeof(struct __kernel_timespec) == 16);
