// CRC-CCITT (x^16 + x^12 + x^5 + 1), reflected and MSB-first ("false").
#pragma once

#include <kovra/types.h>

u16 crc_ccitt(u16 crc, const u8 *buffer, size_t len);
u16 crc_ccitt_false(u16 crc, const u8 *buffer, size_t len);
