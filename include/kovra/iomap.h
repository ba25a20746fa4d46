// Word-at-a-time copies to and from device memory, and the byte-wise
// signature check of option ROMs.
#pragma once

#include <kovra/types.h>

void __iowrite32_copy(void *to, const void *from, size_t count);
void __ioread32_copy(void *to, const void *from, size_t count);
void __iowrite64_copy(void *to, const void *from, size_t count);
int check_signature(const volatile void *io_addr, const unsigned char *signature, int length);
