// Ethernet addresses.
#pragma once

#include <kovra/types.h>

enum { ETH_ALEN = 6 };

bool mac_pton(const char *s, u8 *mac);
