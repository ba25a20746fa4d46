// Moving a CPU integer to and from a bit field of a device's byte buffer.
#pragma once

#include <kovra/types.h>

enum packing_op {
    PACK_OP_PACK = 0,
    PACK_OP_UNPACK = 1,
};

#define PACK_QUIRK_MSB_RIGHT 0x01
#define PACK_QUIRK_LE_WORDS 0x02
#define PACK_QUIRK_LSW32_FIRST 0x04

int packing(void *pbuf, u64 *uval, int startbit, int endbit, size_t pbuflen, packing_op op, u8 quirks);
