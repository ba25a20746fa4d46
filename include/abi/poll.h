// The poll record and its event bits.
#pragma once

#include <abi/types.h>

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM 0x0100
#define POLLWRBAND 0x0200
#define POLLMSG 0x0400
#define POLLREMOVE 0x1000
#define POLLRDHUP 0x2000

struct pollfd {
    __s32 fd;
    __s16 events;
    __s16 revents;
};
KOVRA_ABI_ASSERT(sizeof(struct pollfd) == 8);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct pollfd, revents) == 6);
