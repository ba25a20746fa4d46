// Cache levels of each CPU: what CLIDR_EL1 says, completed by the device
// tree's last level for caches the CPU does not describe.

#include "cpufeature_internal.h"

#include <kovra/arch_topology.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/of.h>
#include <asm/cacheinfo.h>

namespace {

cache_type clidr_type(u64 clidr, unsigned int level)
{
    if (level < 1 || level > MAX_CACHE_LEVEL)
        return CACHE_TYPE_NOCACHE;
    return static_cast<cache_type>((clidr >> (3 * (level - 1))) & 7);
}

device_node *next_cache_node(const device_node *np)
{
    if (device_node *next = of_parse_phandle(np, "next-level-cache", 0))
        return next;
    return of_parse_phandle(np, "l2-cache", 0);
}

// The "cache-level" of the last cache reached from the CPU's node; 0 when
// the tree describes none.
unsigned int of_find_last_cache_level(unsigned int cpu)
{
    const device_node *np = of_get_cpu_node(cpu);
    if (!np)
        return 0;
    const device_node *last = np;
    for (device_node *next = next_cache_node(np); next; next = next_cache_node(next))
        last = next;
    u32 level = 0;
    if (last == np || of_property_read_u32(last, "cache-level", &level))
        return 0;
    return level;
}

void set_leaf(cacheinfo *leaf, cache_type type, unsigned int level)
{
    leaf->type = type;
    leaf->level = static_cast<u8>(level);
}

} // namespace

void clidr_cache_levels(u64 clidr, unsigned int fw_level, cpu_cacheinfo *ci)
{
    unsigned int levels = 0, leaves = 0;
    for (unsigned int level = 1; level <= MAX_CACHE_LEVEL; level++) {
        const cache_type type = clidr_type(clidr, level);
        if (type == CACHE_TYPE_NOCACHE)
            break;
        levels++;
        leaves += type == CACHE_TYPE_SEPARATE ? 2 : 1;
    }
    if (fw_level > levels) {
        leaves += fw_level - levels;
        levels = fw_level;
    }
    ci->num_levels = levels;
    ci->num_leaves = leaves;
}

void clidr_populate_leaves(u64 clidr, cpu_cacheinfo *ci)
{
    unsigned int idx = 0;
    for (unsigned int level = 1; level <= ci->num_levels && idx < ci->num_leaves; level++) {
        const cache_type type = clidr_type(clidr, level);
        if (type == CACHE_TYPE_SEPARATE) {
            if (idx + 1 >= ci->num_leaves)
                break;
            set_leaf(&ci->info_list[idx++], CACHE_TYPE_DATA, level);
            set_leaf(&ci->info_list[idx++], CACHE_TYPE_INST, level);
        } else {
            set_leaf(&ci->info_list[idx++], type, level);
        }
    }
}

unsigned int cache_line_size_of(u64 ctr, unsigned int coherency_max_size)
{
    if (coherency_max_size)
        return coherency_max_size;
    const unsigned int cwg = (ctr >> 24) & 0xf;
    return cwg ? 4U << cwg : 128;
}

// Called on the CPU concerned: CLIDR_EL1 is read where it runs.
int init_cache_level(unsigned int cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    if (!ci)
        return -EINVAL;
    clidr_cache_levels(read_cpu_sysreg(SYS_CLIDR_EL1), of_find_last_cache_level(cpu), ci);
    return 0;
}

int populate_cache_leaves(unsigned int cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    if (!ci || !ci->info_list)
        return -EINVAL;
    clidr_populate_leaves(read_cpu_sysreg(SYS_CLIDR_EL1), ci);
    return 0;
}

int cache_line_size()
{
    return static_cast<int>(cache_line_size_of(read_sanitised_ftr_reg(SYS_CTR_EL0), cache_coherency_max_size()));
}
