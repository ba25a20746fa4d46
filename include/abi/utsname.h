// The host identity record filled in by uname.
#pragma once

#include <abi/types.h>

#define __NEW_UTS_LEN 64

struct new_utsname {
    char sysname[__NEW_UTS_LEN + 1];
    char nodename[__NEW_UTS_LEN + 1];
    char release[__NEW_UTS_LEN + 1];
    char version[__NEW_UTS_LEN + 1];
    char machine[__NEW_UTS_LEN + 1];
    char domainname[__NEW_UTS_LEN + 1];
};
KOVRA_ABI_ASSERT(sizeof(struct new_utsname) == 390);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct new_utsname, domainname) == 325);
