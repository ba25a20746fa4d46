#include <gtest/gtest.h>

#include <kovra/of.h>
#include <kovra/slab.h>

#include <cstring>
#include <string>
#include <vector>

#include "of_env.h"
#include "kernel_env.h"

namespace {

class UnflattenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kovra_take_log();
        ASSERT_NE(of_env_unflatten(of_env_board_blob()), nullptr);
    }
};

std::vector<std::string> child_names(const device_node *parent)
{
    std::vector<std::string> out;
    for (const device_node *c = parent->child; c; c = c->sibling)
        out.push_back(c->full_name);
    return out;
}

TEST_F(UnflattenTest, NamesComeFromUnitNamesWhenMissing)
{
    EXPECT_STREQ(of_root->full_name, "");
    EXPECT_STREQ(of_root->name, "");
    const struct {
        const char *path;
        const char *name;
    } cases[] = {
        {"/uart@9000000", "uart"},
        {"/cpus", "cpus"},
        {"/pcie@10000000/pci-dev@1,0", "pci-dev"},
        {"/soc/serial@1000", "serial"},
    };
    for (const auto &c : cases) {
        device_node *np = of_find_node_by_path(c.path);
        ASSERT_NE(np, nullptr) << c.path;
        EXPECT_STREQ(np->name, c.name) << c.path;
        int len = 0;
        const char *value = static_cast<const char *>(of_get_property(np, "name", &len));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(len, static_cast<int>(strlen(c.name)) + 1);
    }
}

TEST_F(UnflattenTest, ChildrenKeepBlobOrderAndDisabledNodesStay)
{
    device_node *cpus = of_find_node_by_path("/cpus");
    ASSERT_NE(cpus, nullptr);
    EXPECT_EQ(child_names(cpus), (std::vector<std::string>{"cpu@0", "cpu@100", "cpu@200", "l2-cache"}));
    device_node *gpio = of_find_node_by_path("/gpio@9030000");
    ASSERT_NE(gpio, nullptr);
    EXPECT_FALSE(of_device_is_available(gpio));
    EXPECT_EQ(gpio->parent, of_root);
}

TEST_F(UnflattenTest, PhandlePropertiesInPrecedence)
{
    const struct {
        const char *path;
        u32 phandle;
    } cases[] = {
        {"/handles/both", 0x100},
        {"/handles/both-reversed", 0x300},
        {"/handles/ibm", 0x600},
    };
    for (const auto &c : cases) {
        device_node *np = of_find_node_by_path(c.path);
        ASSERT_NE(np, nullptr);
        EXPECT_EQ(np->phandle, c.phandle) << c.path;
        EXPECT_EQ(of_find_node_by_phandle(c.phandle), np);
    }
}

TEST_F(UnflattenTest, ValuesPointIntoTheBlob)
{
    const auto *blob = static_cast<const char *>(of_env_board_blob());
    const char *model = static_cast<const char *>(of_get_property(of_root, "model", nullptr));
    ASSERT_NE(model, nullptr);
    EXPECT_GT(model, blob);
    EXPECT_LT(model, blob + __builtin_bswap32(reinterpret_cast<const u32 *>(blob)[1]));
    EXPECT_EQ(of_root->fwnode.ops, &of_fwnode_ops);
    EXPECT_EQ(to_of_node(of_fwnode_handle(of_root)), of_root);
}

TEST_F(UnflattenTest, MeasuringPassMatchesFillingPass)
{
    const void *blob = of_env_board_blob();
    const int size = unflatten_dt_nodes(blob, nullptr, nullptr, nullptr);
    ASSERT_GT(size, 0);
    std::vector<u64> mem((size + 7) / 8 + 1, 0);
    device_node *first = nullptr;
    EXPECT_EQ(unflatten_dt_nodes(blob, mem.data(), nullptr, &first), size);
    EXPECT_EQ(first, reinterpret_cast<device_node *>(mem.data()));
}

TEST(Unflatten, BadHeaderYieldsNoTree)
{
    kovra_take_log();
    std::vector<u64> junk(64, 0x1234567812345678ULL);
    device_node *root = reinterpret_cast<device_node *>(1);
    EXPECT_EQ(__unflatten_device_tree(junk.data(), nullptr, &root, [](u64 s, u64) -> void * { return calloc(1, s); },
                                      false),
              nullptr);
    EXPECT_EQ(root, nullptr);
    EXPECT_NE(kovra_take_log().find("OF: fdt: Invalid device tree blob header"), std::string::npos);
}

TEST(Unflatten, DeepNodesAreLeftOutWithOneWarning)
{
    kovra_take_log();
    std::vector<u64> blob = of_env_nested_blob(70);
    device_node *root = of_env_unflatten(blob.data());
    ASSERT_NE(root, nullptr);
    int depth = 0;
    for (device_node *np = root; np->child; np = np->child)
        depth++;
    EXPECT_EQ(depth, 62);
    const std::string log = kovra_take_log();
    const size_t first = log.find("left out");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("left out", first + 1), std::string::npos);
}

TEST(Unflatten, DetachedTreesDoNotResolvePhandles)
{
    of_env_unflatten(of_env_board_blob());
    std::vector<u64> copy(4096);
    // A second blob: the board itself, unflattened at run time.
    const auto *board = static_cast<const u8 *>(of_env_board_blob());
    const u32 size = __builtin_bswap32(reinterpret_cast<const u32 *>(board)[1]);
    ASSERT_LE(size, copy.size() * 8);
    memcpy(copy.data(), board, size);
    device_node *first = nullptr;
    void *mem = of_fdt_unflatten_tree(copy.data(), nullptr, &first);
    ASSERT_NE(mem, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(of_node_check_flag(first, OF_DETACHED));
    // Hide the boot tree's copy: only the detached tree has the phandle now.
    device_node *both = of_find_node_by_path("/handles/both");
    both->phandle = 0;
    memset(of_phandle_slots, 0, sizeof(of_phandle_slots));
    EXPECT_EQ(of_find_node_by_phandle(0x100), nullptr);
    EXPECT_EQ(of_find_node_by_phandle(0), nullptr);
    kfree(mem);
}

} // namespace
