// NUMA nodes from hand-made device trees: node ids of CPUs, memory and
// devices, the distance map, the set-up that brings the nodes online or
// falls back to one node, the distance table and the CPU-to-node map.

#include <kovra/memblock.h>
#include <kovra/numa.h>
#include <kovra/of.h>

#include "../of/of_env.h"
#include "kernel_env.h"
#include "physmem_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
int fdt_create(void *buf, int bufsize);
int fdt_finish_reservemap(void *fdt);
int fdt_begin_node(void *fdt, const char *name);
int fdt_property(void *fdt, const char *name, const void *val, int len);
int fdt_end_node(void *fdt);
int fdt_finish(void *fdt);
}

int find_next_best_node(int node, nodemask_t *used_node_mask);

namespace {

constexpr phys_addr_t RAM_BASE = 0x40000000, NODE_SIZE = 16 << 20;

struct Prop {
    std::string name;
    std::vector<u8> value;
};

Prop cells(const char *name, std::initializer_list<u32> v)
{
    Prop p{name, {}};
    for (u32 c : v)
        for (int shift = 24; shift >= 0; shift -= 8)
            p.value.push_back(static_cast<u8>(c >> shift));
    return p;
}

Prop str(const char *name, const char *s)
{
    return {name, std::vector<u8>(s, s + strlen(s) + 1)};
}

Prop bytes(const char *name, size_t n)
{
    return {name, std::vector<u8>(n, 0)};
}

struct Node {
    std::string name;
    std::vector<Prop> props;
    std::vector<Node> children;
};

void emit(void *fdt, const Node &n)
{
    fdt_begin_node(fdt, n.name.c_str());
    for (const Prop &p : n.props)
        fdt_property(fdt, p.name.c_str(), p.value.data(), static_cast<int>(p.value.size()));
    for (const Node &c : n.children)
        emit(fdt, c);
    fdt_end_node(fdt);
}

Node cpu(u32 reg, std::vector<Prop> extra)
{
    Node n{"cpu@" + std::to_string(reg), {str("device_type", "cpu"), cells("reg", {reg})}, {}};
    n.props.insert(n.props.end(), extra.begin(), extra.end());
    return n;
}

// A memory node covering node-sized block `index` of RAM.
Node memory(int index, std::vector<Prop> extra)
{
    const u32 base = static_cast<u32>(RAM_BASE + index * NODE_SIZE);
    char name[32];
    snprintf(name, sizeof(name), "memory@%x", base);
    Node n{name, {str("device_type", "memory"), cells("reg", {0, base, 0, u32(NODE_SIZE)})}, {}};
    n.props.insert(n.props.end(), extra.begin(), extra.end());
    return n;
}

Node distance_map(std::vector<Prop> props)
{
    props.insert(props.begin(), str("compatible", "numa-distance-map-v1"));
    return {"distance-map", props, {}};
}

// Two nodes: CPU 0 and the first 16 MiB on node 0, CPU 1 and the next
// 16 MiB on node 1; extra top-level nodes are appended.
Node two_node_board(std::vector<Node> extra = {})
{
    Node root{"",
              {cells("#address-cells", {2}), cells("#size-cells", {2})},
              {{"cpus",
                {cells("#address-cells", {1}), cells("#size-cells", {0})},
                {cpu(0, {cells("numa-node-id", {0})}), cpu(1, {cells("numa-node-id", {1})})}},
               memory(0, {cells("numa-node-id", {0})}),
               memory(1, {cells("numa-node-id", {1})})}};
    root.children.insert(root.children.end(), extra.begin(), extra.end());
    return root;
}

class Numa : public ::testing::Test {
protected:
    void SetUp() override
    {
        memcpy(saved_data, node_data, sizeof(saved_data));
        memcpy(saved_states, node_states, sizeof(saved_states));
        saved_ids = nr_node_ids;
        memblock_host_reset();
        kovra_physmem_setup(RAM_BASE, 2 * NODE_SIZE);
        memblock_add(RAM_BASE, 2 * NODE_SIZE);
        numa_host_reset();
        kovra_take_log();
    }
    void TearDown() override
    {
        memcpy(node_data, saved_data, sizeof(saved_data));
        memcpy(node_states, saved_states, sizeof(saved_states));
        nr_node_ids = saved_ids;
        numa_host_reset();
        kovra_physmem_release();
    }

    void load(const Node &root)
    {
        blob.assign(4096, 0);
        void *fdt = blob.data();
        fdt_create(fdt, static_cast<int>(blob.size() * 8));
        fdt_finish_reservemap(fdt);
        emit(fdt, root);
        fdt_finish(fdt);
        ASSERT_NE(of_env_unflatten(fdt), nullptr);
    }

    // Loads the tree and runs the device-tree parser through the set-up.
    int parse(const Node &root)
    {
        load(root);
        const int r = numa_init(of_numa_init);
        log = kovra_take_log();
        return r;
    }

    bool logged(const std::string &text) const { return log.find(text) != std::string::npos; }

    static int region_nid(phys_addr_t addr)
    {
        for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
            const memblock_region &r = memblock.memory.regions[i];
            if (r.base <= addr && addr < r.base + r.size)
                return r.nid;
        }
        return -100;
    }

    std::vector<u64> blob;
    std::string log;
    pglist_data *saved_data[MAX_NUMNODES];
    nodemask_t saved_states[NR_NODE_STATES];
    unsigned int saved_ids = 1;
};

TEST_F(Numa, TwoNodesComeOnlineWithTheirMemory)
{
    ASSERT_EQ(parse(two_node_board()), 0) << log;
    EXPECT_EQ(region_nid(RAM_BASE), 0);
    EXPECT_EQ(region_nid(RAM_BASE + NODE_SIZE), 1);
    EXPECT_EQ(node_states[N_POSSIBLE].bits, 0b11u);
    EXPECT_EQ(node_states[N_ONLINE].bits, 0b11u);
    EXPECT_EQ(nr_node_ids, 2u);
    for (int nid : {0, 1}) {
        ASSERT_NE(NODE_DATA(nid), nullptr);
        EXPECT_EQ(NODE_DATA(nid)->node_id, nid);
        EXPECT_EQ(NODE_DATA(nid)->node_start_pfn, PHYS_PFN(RAM_BASE + nid * NODE_SIZE));
        EXPECT_EQ(NODE_DATA(nid)->node_spanned_pages, PHYS_PFN(NODE_SIZE));
        // Each descriptor lies in its own node's memory.
        const phys_addr_t pa = virt_to_phys(NODE_DATA(nid));
        EXPECT_EQ(region_nid(pa), nid);
    }
    EXPECT_TRUE(logged("NUMA: NODE_DATA [mem 0x41")) << log;
    EXPECT_FALSE(logged("on node")) << log;
    // No distance map: the defaults.
    EXPECT_EQ(node_distance(0, 1), 20);
    EXPECT_EQ(node_distance(1, 1), 10);
}

TEST_F(Numa, CpuOnlyNodeIsMemoryLessWithDataElsewhere)
{
    Node board = two_node_board();
    board.children[0].children.push_back(cpu(2, {cells("numa-node-id", {2})}));
    ASSERT_EQ(parse(board), 0) << log;
    EXPECT_TRUE(node_online(2));
    EXPECT_TRUE(logged("NUMA: Initmem setup node 2 [<memory-less node>]\n")) << log;
    EXPECT_TRUE(logged("NUMA: NODE_DATA(2) on node ")) << log;
    EXPECT_EQ(NODE_DATA(2)->node_spanned_pages, 0u);
    EXPECT_EQ(nr_node_ids, 3u);
}

// A CPU's id is only a hint: out of range it warns and the parse goes on.
TEST_F(Numa, CpuWithOutOfRangeIdOnlyWarns)
{
    Node board = two_node_board();
    board.children[0].children.push_back(cpu(2, {cells("numa-node-id", {20})}));
    ASSERT_EQ(parse(board), 0) << log;
    EXPECT_TRUE(logged("OF: NUMA: Node id 20 exceeds maximum value\n")) << log;
    EXPECT_EQ(node_states[N_POSSIBLE].bits, 0b11u);
}

TEST_F(Numa, BadMemoryNodesFailTheParse)
{
    const struct {
        const char *what;
        std::vector<Prop> props;
        int result;
        const char *first_message;
    } cases[] = {
        {"no reg", {str("device_type", "memory"), cells("numa-node-id", {1})}, -EINVAL, nullptr},
        {"id 16", {str("device_type", "memory"), cells("numa-node-id", {16}),
                   cells("reg", {0, 0x41000000, 0, u32(NODE_SIZE)})},
         -EINVAL, "OF: NUMA: Node id 16 exceeds maximum value\n"},
        {"short id", {str("device_type", "memory"), bytes("numa-node-id", 2),
                      cells("reg", {0, 0x41000000, 0, u32(NODE_SIZE)})},
         -EOVERFLOW, nullptr}, // the read error itself
    };
    for (const auto &c : cases) {
        Node board = two_node_board();
        board.children[2] = {"memory@41000000", c.props, {}};
        EXPECT_EQ(parse(board), c.result) << c.what;
        EXPECT_TRUE(logged("OF: NUMA: bad property in memory node\n")) << c.what << log;
        if (c.first_message)
            EXPECT_TRUE(logged(c.first_message)) << c.what << log;
        // The failed set-up leaves no table behind.
        EXPECT_EQ(numa_distance, nullptr) << c.what;
    }
}

// Memory the firmware gives no node, or a node the system cannot have,
// makes the set-up fail; the single fake node then covers all memory.
TEST_F(Numa, UnassignedMemoryFallsBackToOneFakeNode)
{
    Node board = two_node_board();
    board.children[2].props.pop_back(); // second memory node without an id
    EXPECT_EQ(parse(board), -EINVAL);
    EXPECT_TRUE(logged("NUMA: Warning: invalid memblk node 16 [mem 0x0000000041000000-0x0000000041ffffff]\n"))
        << log;

    ASSERT_EQ(numa_init(dummy_numa_init), 0);
    log = kovra_take_log();
    EXPECT_TRUE(logged("NUMA: Faking a node at [mem 0x0000000040000000-0x0000000041ffffff]\n")) << log;
    EXPECT_FALSE(logged("NUMA: NUMA disabled")) << log;
    EXPECT_EQ(region_nid(RAM_BASE), 0);
    EXPECT_EQ(region_nid(RAM_BASE + NODE_SIZE), 0);
    EXPECT_EQ(node_states[N_ONLINE].bits, 1u);
    EXPECT_TRUE(numa_is_off());
    // Once faked, every CPU lands on node 0 whatever the firmware says.
    early_map_cpu_to_node(3, 1);
    EXPECT_EQ(early_cpu_to_node(3), 0);
}

TEST_F(Numa, NoNodeIdsAtAllIsNoConfiguration)
{
    Node board{"", {cells("#address-cells", {2}), cells("#size-cells", {2})}, {memory(0, {})}};
    EXPECT_EQ(parse(board), -EINVAL);
    EXPECT_TRUE(logged("NUMA: No NUMA configuration found\n")) << log;
}

TEST_F(Numa, DistanceMatrix)
{
    struct Case {
        const char *what;
        std::vector<Prop> map;
        int result;
        const char *message;
        int d01, d10;
    };
    const Case cases[] = {
        {"self not 10", {cells("distance-matrix", {0, 0, 20})}, -EINVAL,
         "OF: NUMA: Invalid distance[node0 -> node0] = 20\n", 20, 20},
        {"remote 10", {cells("distance-matrix", {0, 1, 10})}, -EINVAL,
         "OF: NUMA: Invalid distance[node0 -> node1] = 10\n", 20, 20},
        {"symmetric", {cells("distance-matrix", {0, 1, 20})}, 0, nullptr, 20, 20},
        {"reverse overrides", {cells("distance-matrix", {0, 1, 20, 1, 0, 30})}, 0, nullptr, 20, 30},
        {"forward after reverse", {cells("distance-matrix", {1, 0, 30, 0, 1, 25})}, 0, nullptr, 25, 25},
        {"partial triple ignored", {cells("distance-matrix", {0, 1, 40, 1, 0})}, 0, nullptr, 40, 40},
        {"no matrix", {}, -EINVAL, "OF: NUMA: No distance-matrix property in distance-map\n", 20, 20},
        {"empty matrix", {bytes("distance-matrix", 0)}, -EINVAL, "OF: NUMA: Invalid distance-matrix\n", 20, 20},
        {"ragged matrix", {bytes("distance-matrix", 6)}, -EINVAL,
         "is not a multiple of 4\n" KERN_ERR "OF: NUMA: Invalid distance-matrix\n", 20, 20},
        {"node beyond the mask", {cells("distance-matrix", {0, 20, 30})}, -EINVAL,
         "OF: NUMA: Invalid distance[node0 -> node20] = 30\n", 20, 20},
    };
    for (const Case &c : cases) {
        numa_host_reset();
        memblock_host_reset();
        memblock_add(RAM_BASE, 2 * NODE_SIZE);
        EXPECT_EQ(parse(two_node_board({distance_map(c.map)})), c.result) << c.what << log;
        EXPECT_TRUE(logged("OF: NUMA: parsing numa-distance-map-v1\n")) << c.what;
        if (c.message)
            EXPECT_TRUE(logged(c.message)) << c.what << log;
        if (c.result)
            continue;
        EXPECT_EQ(node_distance(0, 1), c.d01) << c.what;
        EXPECT_EQ(node_distance(1, 0), c.d10) << c.what;
        EXPECT_EQ(node_distance(0, 0), 10) << c.what;
    }
}

// A triple marks its first node parsed even when no CPU or memory names it.
TEST_F(Numa, DistanceMapNodeIsParsed)
{
    ASSERT_EQ(parse(two_node_board({distance_map({cells("distance-matrix", {3, 0, 40})})})), 0);
    EXPECT_TRUE(node_online(3));
    EXPECT_EQ(node_distance(3, 0), 40);
    EXPECT_EQ(node_distance(0, 3), 20);
}

TEST_F(Numa, NodeOfDevice)
{
    Node bus{"bus", {cells("numa-node-id", {1})}, {{"dev", {}, {}}, {"far", {cells("numa-node-id", {20})}, {}}}};
    Node plain{"plain", {}, {}};
    Node bad{"bad", {bytes("numa-node-id", 2)}, {{"child", {cells("numa-node-id", {0})}, {}}}};
    Node three{"three", {cells("numa-node-id", {3})}, {}};
    ASSERT_EQ(parse(two_node_board({bus, plain, bad, three})), 0);
    const struct {
        const char *path;
        int nid;
    } cases[] = {
        {"/bus/dev", 1},   // inherited from the bus
        {"/bus/far", -1},  // beyond the node range
        {"/bus", 1},
        {"/plain", -1},    // no id up to the root
        {"/bad", -1},      // unreadable: the walk stops there
        {"/bad/child", 0}, // its own id wins
        {"/three", -1},    // not a possible node
        {"/cpus/cpu@1", 1},
    };
    for (const auto &c : cases) {
        device_node *np = of_find_node_by_path(c.path);
        ASSERT_NE(np, nullptr) << c.path;
        EXPECT_EQ(of_node_to_nid(np), c.nid) << c.path;
    }
    EXPECT_EQ(kovra_take_log(), std::string(KERN_WARNING) +
                                    "OF: NUMA: Invalid \"numa-node-id\" property in node bad\n");
}

TEST_F(Numa, SetDistanceRefusesBadInputOnce)
{
    // The warnings are once-only for the life of the system: this test owns them.
    numa_set_distance(0, 1, 30);
    EXPECT_NE(kovra_take_log().find("NUMA: Warning: distance table not allocated yet\n"), std::string::npos);
    numa_set_distance(0, 1, 30);
    EXPECT_EQ(kovra_take_log(), "");

    ASSERT_EQ(parse(two_node_board()), 0);
    const struct {
        int from, to, distance;
        const char *warning;
    } bad[] = {
        {1, 1, 20, "NUMA: Warning: invalid distance parameter, from=1 to=1 distance=20\n"},
        {0, 1, 256, nullptr},
        {0, 1, -1, nullptr},
        {0, 16, 20, "NUMA: Warning: node ids are out of bound, from=0 to=16 distance=20\n"},
        {-1, 0, 20, nullptr},
    };
    for (const auto &c : bad) {
        numa_set_distance(c.from, c.to, c.distance);
        const std::string l = kovra_take_log();
        if (c.warning)
            EXPECT_NE(l.find(c.warning), std::string::npos) << l;
        else
            EXPECT_EQ(l, "") << c.from << "->" << c.to << " = " << c.distance;
    }
    EXPECT_EQ(node_distance(1, 1), 10);
    EXPECT_EQ(node_distance(0, 1), 20);
    numa_set_distance(0, 1, 255);
    EXPECT_EQ(node_distance(0, 1), 255);
    EXPECT_EQ(node_distance(1, 0), 20); // not made symmetric
}

TEST_F(Numa, DistanceDefaultsWithoutTable)
{
    EXPECT_EQ(numa_distance, nullptr);
    EXPECT_EQ(node_distance(3, 3), 10);
    EXPECT_EQ(node_distance(2, 3), 20);
}

TEST_F(Numa, CpuToNodeMap)
{
    ASSERT_EQ(parse(two_node_board()), 0);
    const struct {
        unsigned int cpu;
        int given, mapped;
    } cases[] = {{1, 1, 1}, {2, 20, 0}, {3, NUMA_NO_NODE, 0}, {4, 16, 0}, {5, 15, 15}};
    for (const auto &c : cases) {
        early_map_cpu_to_node(c.cpu, c.given);
        EXPECT_EQ(early_cpu_to_node(static_cast<int>(c.cpu)), c.mapped) << c.cpu;
    }

    // CPU 0 runs already: its node takes effect at once; the others wait
    // for numa_store_cpu_info.
    set_cpu_numa_node(0, 7);
    set_cpu_numa_node(1, 7);
    early_map_cpu_to_node(0, 1);
    early_map_cpu_to_node(1, 1);
    EXPECT_EQ(cpu_to_node(0), 1);
    EXPECT_EQ(cpu_to_node(1), 7);
    numa_store_cpu_info(1);
    EXPECT_EQ(cpu_to_node(1), 1);

    numa_add_cpu(1);
    EXPECT_TRUE(cpumask_test_cpu(1, cpumask_of_node(1)));
    numa_clear_node(1);
    EXPECT_FALSE(cpumask_test_cpu(1, cpumask_of_node(1)));
    EXPECT_EQ(cpu_to_node(1), NUMA_NO_NODE);
    for (unsigned int c = 0; c < 6; c++)
        set_cpu_numa_node(c, CPU_NODE_UNSET);
}

// Zone-list node order: nearest first; among equals, nodes after the local
// one and nodes without CPUs first.
TEST_F(Numa, FallbackNodeOrder)
{
    ASSERT_EQ(parse(two_node_board({distance_map({cells("distance-matrix",
                                                        {0, 1, 20, 0, 2, 20, 0, 3, 30, 2, 3, 20})})})),
              0);
    const nodemask_t saved_memory = node_states[N_MEMORY];
    node_states[N_MEMORY].bits = 0b1111;
    const struct {
        int cpus_on; // node whose mask holds a CPU, or -1
        std::vector<int> order;
    } cases[] = {{-1, {0, 1, 2, 3}}, {1, {0, 2, 1, 3}}, {2, {0, 1, 2, 3}}};
    for (const auto &c : cases) {
        for (int n = 0; n < 4; n++)
            cpumask_clear(&node_to_cpumask_map[n]);
        if (c.cpus_on >= 0)
            cpumask_set_cpu(5, &node_to_cpumask_map[c.cpus_on]);
        nodemask_t used = {0};
        std::vector<int> order;
        for (int n; (n = find_next_best_node(0, &used)) >= 0;)
            order.push_back(n);
        EXPECT_EQ(order, c.order) << "CPUs on " << c.cpus_on;
    }
    cpumask_clear(&node_to_cpumask_map[2]);
    node_states[N_MEMORY] = saved_memory;
}

// The whole boot path on two nodes: per-node zones (node 0 holds DMA and
// DMA32, node 1 Normal), zone lists nearest node first, and pages that come
// from the node asked for.
TEST_F(Numa, TwoNodeZonesAndAllocation)
{
    ASSERT_EQ(parse(two_node_board()), 0) << log;
    const unsigned long base = PHYS_PFN(RAM_BASE), half = PHYS_PFN(NODE_SIZE);
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {base + half / 2, base + half, base + 2 * half, 0};
    free_area_init(max_zone_pfn);
    build_all_zonelists(nullptr);
    memblock_free_all();
    log = kovra_take_log();
    EXPECT_TRUE(logged("Initmem setup node 1 [mem 0x0000000041000000-0x0000000041ffffff]\n")) << log;
    EXPECT_TRUE(logged("Fallback order for Node 0: " KERN_CONT "0 " KERN_CONT "1 " KERN_CONT "\n"))
        << log;
    EXPECT_TRUE(logged("Fallback order for Node 1: " KERN_CONT "1 " KERN_CONT "0 " KERN_CONT "\n"))
        << log;
    EXPECT_TRUE(logged("Built 2 zonelists")) << log;
    EXPECT_TRUE(logged("Policy zone: Normal\n")) << log;

    const struct {
        int nid, zone;
        unsigned long start, spanned;
    } zones[] = {{0, ZONE_DMA, base, half / 2},
                 {0, ZONE_DMA32, base + half / 2, half / 2},
                 {0, ZONE_NORMAL, 0, 0},
                 {1, ZONE_DMA, 0, 0},
                 {1, ZONE_NORMAL, base + half, half}};
    for (const auto &z : zones) {
        const zone &zn = NODE_DATA(z.nid)->node_zones[z.zone];
        EXPECT_EQ(zn.zone_start_pfn, z.start) << z.nid << "/" << z.zone;
        EXPECT_EQ(zn.spanned_pages, z.spanned) << z.nid << "/" << z.zone;
    }
    EXPECT_TRUE(node_state(1, N_MEMORY));
    EXPECT_TRUE(node_state(1, N_NORMAL_MEMORY));

    std::vector<std::pair<int, int>> fallback;
    for (zoneref *z = NODE_DATA(1)->node_zonelists[ZONELIST_FALLBACK]._zonerefs; z->zone; z++)
        fallback.emplace_back(zone_to_nid(z->zone), z->zone_idx);
    EXPECT_EQ(fallback, (std::vector<std::pair<int, int>>{
                            {1, ZONE_NORMAL}, {0, ZONE_DMA32}, {0, ZONE_DMA}}));
    EXPECT_EQ(NODE_DATA(1)->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs[1].zone, nullptr);

    for (int nid : {0, 1}) {
        page *p = alloc_pages_node(nid, GFP_KERNEL | __GFP_THISNODE, 1);
        ASSERT_NE(p, nullptr) << nid;
        EXPECT_EQ(page_to_nid(p), nid);
        __free_pages(p, 1);
    }
    mm_host_reset();
}

} // namespace
