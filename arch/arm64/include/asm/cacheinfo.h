// The cache levels of a CPU as CLIDR_EL1 and the firmware describe them.
#pragma once

#include <kovra/types.h>

enum cache_type : u8 {
    CACHE_TYPE_NOCACHE = 0,
    CACHE_TYPE_INST = 1,
    CACHE_TYPE_DATA = 2,
    CACHE_TYPE_SEPARATE = 3,
    CACHE_TYPE_UNIFIED = 4,
};

struct cacheinfo {
    cache_type type;
    u8 level;
};

#define MAX_CACHE_LEVEL 7
// Seven levels of separate caches, and as many firmware-only levels again.
#define MAX_CACHE_LEAVES (2 * MAX_CACHE_LEVEL + MAX_CACHE_LEVEL)

struct cpu_cacheinfo {
    unsigned int num_levels;
    unsigned int num_leaves;
    cacheinfo info_list[MAX_CACHE_LEAVES];
};

// Counts from CLIDR_EL1, raised to the firmware's last level when that is
// deeper (levels CLIDR_EL1 does not describe count one leaf each).
void clidr_cache_levels(u64 clidr, unsigned int fw_level, cpu_cacheinfo *ci);
// Fills the leaves the counts leave room for; a separate level needs two.
void clidr_populate_leaves(u64 clidr, cpu_cacheinfo *ci);
// Writeback granule in bytes: the firmware's coherency size when it gives
// one, else from CTR_EL0.CWG (128 when the CPU does not say).
unsigned int cache_line_size_of(u64 ctr, unsigned int coherency_max_size);

cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);
int cache_line_size();
