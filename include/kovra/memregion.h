// Numbers for memory regions, lowest free first.
#pragma once

#include <kovra/gfp.h>

int memregion_alloc(gfp_t gfp);
void memregion_free(int id);
