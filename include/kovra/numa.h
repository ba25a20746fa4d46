// Memory nodes as the firmware describes them: the node-distance table, the
// CPU-to-node map and the set-up that turns the firmware's description into
// online nodes.
#pragma once

#include <kovra/gfp.h>
#include <kovra/mm.h>
#include <kovra/mmzone.h>
#include <kovra/topology.h>
#include <kovra/types.h>

#define NUMA_LOCAL_DISTANCE 10
#define NUMA_REMOTE_DISTANCE 20
// Distances are stored as bytes.
#define NUMA_DISTANCE_MAX 255

// The node-distance table: numa_distance_cnt² bytes indexed
// [from * numa_distance_cnt + to]; null until the set-up allocates it.
extern u8 *numa_distance;
extern int numa_distance_cnt;

// Nodes the firmware parser found; becomes the possible-node set.
extern nodemask_t numa_nodes_parsed;

// Set-up, called once by the architecture's memory set-up.
void arch_numa_init();
// Runs one firmware parser (or the single fake node) and brings its nodes
// online; 0 or a negative error. Exposed for the architecture's fallbacks.
int numa_init(int (*init_func)());
int dummy_numa_init();
bool numa_is_off();

// Called by the firmware parsers.
int numa_add_memblk(int nid, u64 start, u64 end);
void numa_set_distance(int from, int to, int distance);
void numa_free_distance();

// CPUs and their nodes.
void early_map_cpu_to_node(unsigned int cpu, int nid);
int early_cpu_to_node(int cpu);
void numa_store_cpu_info(unsigned int cpu);
void numa_add_cpu(unsigned int cpu);
void numa_remove_cpu(unsigned int cpu);
void numa_clear_node(unsigned int cpu);

#ifdef KOVRA_HOST
void numa_host_reset();
#endif

// The device tree's NUMA description.
struct device_node;
int of_numa_init();
int of_node_to_nid(struct device_node *np);

// Pages from one node's zone list: its own memory first, then by distance.
static inline struct page *__alloc_pages_node(int nid, gfp_t gfp, unsigned int order)
{
    return __alloc_pages(gfp, order, nid, nullptr);
}

static inline struct page *alloc_pages_node(int nid, gfp_t gfp, unsigned int order)
{
    if (nid == NUMA_NO_NODE)
        nid = numa_node_id();
    return __alloc_pages_node(nid, gfp, order);
}
