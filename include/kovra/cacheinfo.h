// What each CPU knows about its caches: one leaf per cache it uses, with the
// CPUs that share it, as published under /sys/devices/system/cpu/cpuN/cache.
#pragma once

#include <kovra/cpumask.h>
#include <kovra/types.h>

struct device_node;

enum cache_type : u8 {
    CACHE_TYPE_NOCACHE = 0,
    CACHE_TYPE_INST = 1,
    CACHE_TYPE_DATA = 2,
    CACHE_TYPE_SEPARATE = 3,
    CACHE_TYPE_UNIFIED = 4,
};

// Bits of `cacheinfo::attributes`.
#define CACHE_WRITE_THROUGH 0x1U
#define CACHE_WRITE_BACK 0x2U
#define CACHE_WRITE_POLICY_MASK (CACHE_WRITE_THROUGH | CACHE_WRITE_BACK)
#define CACHE_READ_ALLOCATE 0x4U
#define CACHE_WRITE_ALLOCATE 0x8U
#define CACHE_ALLOCATE_POLICY_MASK (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE)
#define CACHE_ID 0x10U

// Kind and level come first: the architecture fills only those.
struct cacheinfo {
    cache_type type;
    u8 level;
    u32 id;
    u32 coherency_line_size;
    u32 number_of_sets;
    u32 ways_of_associativity;
    u32 physical_line_partition;
    u32 size;
    cpumask shared_cpu_map;
    u32 attributes;
    const void *fw_token;
    bool disable_sysfs;
    void *priv;
};

struct cpu_cacheinfo {
    cacheinfo *info_list;
    unsigned int num_levels;
    unsigned int num_leaves;
    bool cpu_map_populated;
};

cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);
int fetch_cache_info(unsigned int cpu);
int init_of_cache_level(unsigned int cpu);
int detect_cache_attributes(unsigned int cpu);
bool last_level_cache_is_valid(unsigned int cpu);
bool last_level_cache_is_shared(unsigned int cpu_x, unsigned int cpu_y);
// Sysfs entries of a CPU that came up, and their removal before it goes.
int cacheinfo_cpu_online(unsigned int cpu);
int cacheinfo_cpu_pre_down(unsigned int cpu);
// The largest line size any firmware description gave, 0 for none.
unsigned int cache_coherency_max_size();

// Supplied by the architecture.
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);
int cache_line_size();
