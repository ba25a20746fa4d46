// The cache levels of a CPU as CLIDR_EL1 and the firmware describe them.
#pragma once

#include <kovra/cacheinfo.h>
#include <kovra/types.h>

#define MAX_CACHE_LEVEL 7

// Counts from CLIDR_EL1, raised to the firmware's last level when that is
// deeper (levels CLIDR_EL1 does not describe count one leaf each).
void clidr_cache_levels(u64 clidr, unsigned int fw_level, cpu_cacheinfo *ci);
// Fills the leaves the counts leave room for; a separate level needs two.
void clidr_populate_leaves(u64 clidr, cpu_cacheinfo *ci);
// Writeback granule in bytes: the firmware's coherency size when it gives
// one, else from CTR_EL0.CWG (128 when the CPU does not say).
unsigned int cache_line_size_of(u64 ctr, unsigned int coherency_max_size);
