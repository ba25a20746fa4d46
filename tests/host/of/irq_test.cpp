#include <gtest/gtest.h>

#include <kovra/of_irq.h>

#include <string>
#include <vector>

#include "of_env.h"
#include "kernel_env.h"

namespace {

class IrqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(of_env_unflatten(of_env_board_blob()), nullptr);
        of_env_reset_domains();
        kovra_take_log();
    }
    static device_node *node(const char *path)
    {
        device_node *np = of_find_node_by_path(path);
        EXPECT_NE(np, nullptr) << path;
        return np;
    }
    static std::vector<u32> args(const of_phandle_args &a) { return {a.args, a.args + a.args_count}; }
};

TEST_F(IrqTest, ParseOne)
{
    const struct {
        const char *path;
        int index;
        int rc;
        const char *controller;
        std::vector<u32> cells;
    } cases[] = {
        {"/soc/serial@1000", 0, 0, "/intc@8000000", {0, 33, 4}},
        {"/timer", 3, 0, "/intc@8000000", {1, 10, 4}},
        {"/timer", 4, -EOVERFLOW, nullptr, {}},
        // "interrupts-extended" wins over "interrupts".
        {"/rtc@9010000", 0, 0, "/interrupt-controller@9200000", {5, 1}},
        // INTA of slot 1 through the host bridge's map; the matching entry
        // whose parent is disabled is passed over.
        {"/pcie@10000000/pci-dev@1,0", 0, 0, "/intc@8000000", {0, 4, 4}},
        {"/handles/uses-big", 0, -EINVAL, nullptr, {}},
        {"/handles/uses-loop", 0, -EINVAL, nullptr, {}},
        {"/psci", 0, -EINVAL, nullptr, {}},
    };
    for (const auto &c : cases) {
        of_phandle_args out{};
        ASSERT_EQ(of_irq_parse_one(node(c.path), c.index, &out), c.rc) << c.path;
        if (c.rc)
            continue;
        EXPECT_EQ(out.np, node(c.controller)) << c.path;
        EXPECT_EQ(args(out), c.cells) << c.path;
    }
}

TEST_F(IrqTest, MapWithoutEntryFails)
{
    // Slot 1, INTC: no map entry matches.
    of_phandle_args out{};
    out.np = node("/pcie@10000000");
    out.args_count = 1;
    out.args[0] = 3;
    const __be32 addr[3] = {__builtin_bswap32(0x800), 0, 0};
    EXPECT_EQ(of_irq_parse_raw(addr, &out), -EINVAL);
    // A map needs the unit address.
    out.np = node("/pcie@10000000");
    out.args_count = 1;
    out.args[0] = 1;
    EXPECT_EQ(of_irq_parse_raw(nullptr, &out), -EINVAL);
}

TEST_F(IrqTest, GetDefersUntilTheDomainExists)
{
    device_node *serial = node("/soc/serial@1000");
    EXPECT_EQ(of_irq_get(serial, 0), -EPROBE_DEFER);
    EXPECT_EQ(irq_of_parse_and_map(serial, 0), 0u);

    of_env_add_domain(of_fwnode_handle(node("/intc@8000000")));
    EXPECT_EQ(of_irq_get(serial, 0), 32);
    EXPECT_EQ(of_env_last_fwspec.cell_count, 3);
    EXPECT_EQ(of_env_last_fwspec.cells[1], 33u);
    EXPECT_EQ(irq_of_parse_and_map(serial, 0), 33u);
    EXPECT_EQ(of_irq_get(serial, 1), -EOVERFLOW);
    EXPECT_EQ(of_irq_get(node("/psci"), 0), -EINVAL);
}

TEST_F(IrqTest, ControllersStartedFromTheBlobAreFound)
{
    device_node *gic = node("/intc@8000000");
    ASSERT_GE(gic->fdt_offset, 0);
    fwnode_handle *flat = of_env_flat_fwnode(gic->fdt_offset);
    of_env_add_domain(flat);
    EXPECT_EQ(of_irq_get(node("/timer"), 1), 32);
    EXPECT_EQ(of_env_last_fwspec.fwnode, flat);
}

TEST_F(IrqTest, ByNameCountAndResources)
{
    of_env_add_domain(of_fwnode_handle(node("/intc@8000000")));
    device_node *timer = node("/timer");
    EXPECT_EQ(of_irq_get_byname(timer, "virt"), 32);
    EXPECT_EQ(of_env_last_fwspec.cells[1], 11u);
    EXPECT_EQ(of_irq_get_byname(timer, "nope"), -ENODATA);
    EXPECT_EQ(of_irq_get_byname(timer, nullptr), -EINVAL);
    EXPECT_EQ(of_irq_count(timer), 4);
    EXPECT_EQ(of_irq_count(node("/psci")), 0);

    resource res[6] = {};
    EXPECT_EQ(of_irq_to_resource_table(timer, res, 6), 4);
    EXPECT_EQ(res[1].start, res[1].end);
    EXPECT_EQ(res[1].flags & RES_TYPE_BITS, RES_TYPE_IRQ);
    EXPECT_STREQ(res[1].name, "phys");
    EXPECT_EQ(of_irq_to_resource(node("/rtc@9010000"), 0, res), -EPROBE_DEFER);
}

std::vector<std::string> started;
int fail_root;

int root_init(device_node *np, device_node *parent)
{
    started.push_back(np->full_name);
    EXPECT_EQ(parent, nullptr);
    return fail_root ? -ENODEV : 0;
}

int cascade_init(device_node *np, device_node *parent)
{
    started.push_back(np->full_name);
    EXPECT_EQ(parent, of_find_node_by_path("/intc@8000000"));
    return 0;
}

TEST_F(IrqTest, ControllersStartParentsFirst)
{
    const dt_match_entry table[] = {
        {"", "", "kovra,cascade-intc", reinterpret_cast<const void *>(cascade_init)},
        {"", "", "arm,gic-v3", reinterpret_cast<const void *>(root_init)},
        {"", "", "", nullptr},
    };
    started.clear();
    fail_root = 0;
    of_irq_init(table);
    EXPECT_EQ(started, (std::vector<std::string>{"intc@8000000", "interrupt-controller@9200000"}));
    EXPECT_TRUE(of_node_check_flag(node("/intc@8000000"), OF_POPULATED));

    of_env_unflatten(of_env_board_blob());
    started.clear();
    fail_root = 1;
    kovra_take_log();
    of_irq_init(table);
    EXPECT_EQ(started, (std::vector<std::string>{"intc@8000000"}));
    EXPECT_FALSE(of_node_check_flag(node("/intc@8000000"), OF_POPULATED));
    const std::string log = kovra_take_log();
    EXPECT_NE(log.find("Failed to init intc@8000000"), std::string::npos);
    EXPECT_NE(log.find("of_irq_init: children remain, but no parents"), std::string::npos);
}

} // namespace
