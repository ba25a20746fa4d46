// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <kovra/compiler.h>

int base64_encode(const u8 *src, int srclen, char *dst);
int base64_decode(const char *src, int srclen, u8 *dst);
