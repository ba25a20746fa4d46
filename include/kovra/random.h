// The kernel's source of unpredictable bytes.
#pragma once

#include <kovra/types.h>

void get_random_bytes(void *buf, size_t len);
