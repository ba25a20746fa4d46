// NUMA node ids from the device tree: "numa-node-id" on CPU and memory
// nodes (and on any device or its buses), and the distance map.

#define pr_fmt(fmt) "OF: NUMA: " fmt

#include <kovra/numa.h>
#include <kovra/of.h>
#include <kovra/of_address.h>
#include <kovra/printk.h>
#include <kovra/resource.h>

namespace {

void of_numa_parse_cpu_nodes()
{
    device_node *np;
    for_each_of_cpu_node(np) {
        u32 nid;
        if (of_property_read_u32(np, "numa-node-id", &nid))
            continue;
        pr_debug("CPU on %u\n", nid);
        if (nid >= MAX_NUMNODES)
            pr_warn("Node id %u exceeds maximum value\n", nid);
        else
            node_set(static_cast<int>(nid), &numa_nodes_parsed);
    }
}

int of_numa_parse_memory_nodes()
{
    device_node *np;
    for_each_node_by_type(np, "memory") {
        u32 nid;
        int r = of_property_read_u32(np, "numa-node-id", &nid);
        if (r == -EINVAL)
            continue;
        if (!r && nid >= MAX_NUMNODES) {
            pr_warn("Node id %u exceeds maximum value\n", nid);
            r = -EINVAL;
        }
        int i = 0;
        resource rsrc;
        for (; !r && !of_address_to_resource(np, i, &rsrc); i++)
            r = numa_add_memblk(static_cast<int>(nid), rsrc.start, rsrc.end + 1);
        if (!i || r) {
            of_node_put(np);
            pr_err("bad property in memory node\n");
            return r ? r : -EINVAL;
        }
    }
    return 0;
}

int of_numa_parse_distance_map_v1(device_node *map)
{
    pr_info("parsing numa-distance-map-v1\n");
    const auto *matrix = static_cast<const __be32 *>(of_get_property(map, "distance-matrix", nullptr));
    if (!matrix) {
        pr_err("No distance-matrix property in distance-map\n");
        return -EINVAL;
    }
    const int entry_count = of_property_count_u32_elems(map, "distance-matrix");
    if (entry_count <= 0) {
        pr_err("Invalid distance-matrix\n");
        return -EINVAL;
    }
    for (int i = 0; i + 2 < entry_count; i += 3) {
        const u32 nodea = __builtin_bswap32(matrix[i]);
        const u32 nodeb = __builtin_bswap32(matrix[i + 1]);
        const u32 distance = __builtin_bswap32(matrix[i + 2]);
        // A node the mask and the table cannot hold makes the map invalid,
        // like a bad distance.
        if ((nodea == nodeb && distance != NUMA_LOCAL_DISTANCE) ||
            (nodea != nodeb && distance <= NUMA_LOCAL_DISTANCE) || nodea >= MAX_NUMNODES ||
            nodeb >= MAX_NUMNODES) {
            pr_err("Invalid distance[node%d -> node%d] = %d\n", static_cast<int>(nodea),
                   static_cast<int>(nodeb), static_cast<int>(distance));
            return -EINVAL;
        }
        node_set(static_cast<int>(nodea), &numa_nodes_parsed);
        numa_set_distance(static_cast<int>(nodea), static_cast<int>(nodeb), static_cast<int>(distance));
        // Symmetric by default; a later explicit reverse entry overrides it.
        if (nodeb > nodea)
            numa_set_distance(static_cast<int>(nodeb), static_cast<int>(nodea),
                              static_cast<int>(distance));
    }
    return 0;
}

int of_numa_parse_distance_map()
{
    device_node *np = of_find_compatible_node(nullptr, nullptr, "numa-distance-map-v1");
    if (!np)
        return 0;
    const int ret = of_numa_parse_distance_map_v1(np);
    of_node_put(np);
    return ret;
}

} // namespace

int of_node_to_nid(device_node *device)
{
    u32 nid = 0;
    int r = -ENODATA;
    device_node *np = of_node_get(device);
    while (np) {
        r = of_property_read_u32(np, "numa-node-id", &nid);
        // Only a missing property sends the search up to the parent.
        if (r != -EINVAL)
            break;
        np = of_get_next_parent(np);
    }
    if (np && r)
        pr_warn("Invalid \"numa-node-id\" property in node %pOFn\n", np);
    of_node_put(np);
    if (!r && nid < MAX_NUMNODES && node_state(static_cast<int>(nid), N_POSSIBLE))
        return static_cast<int>(nid);
    return NUMA_NO_NODE;
}

int of_numa_init()
{
    of_numa_parse_cpu_nodes();
    const int r = of_numa_parse_memory_nodes();
    if (r)
        return r;
    return of_numa_parse_distance_map();
}
