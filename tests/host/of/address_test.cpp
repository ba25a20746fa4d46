#include <gtest/gtest.h>

#include <kovra/of_address.h>

#include <cstring>

#include "of_env.h"

namespace {

class AddressTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(of_env_unflatten(of_env_board_blob()), nullptr); }
    static device_node *node(const char *path)
    {
        device_node *np = of_find_node_by_path(path);
        EXPECT_NE(np, nullptr) << path;
        return np;
    }
    static u64 first_reg(const char *path)
    {
        device_node *np = node(path);
        return of_translate_address(np, static_cast<const __be32 *>(of_get_property(np, "reg", nullptr)));
    }
};

TEST_F(AddressTest, TranslationThroughRanges)
{
    const struct {
        const char *path;
        u64 addr;
    } cases[] = {
        {"/uart@9000000", 0x9000000},
        {"/soc/serial@1000", 0x40001000},          // simple-bus mapping 0 -> 1 GiB
        {"/soc/unknown-bus@4000/child@0", DT_ADDR_INVALID}, // unknown-bus has no "ranges"
        {"/nowhere/dev@100", DT_ADDR_INVALID},       // bus without "ranges"
        {"/passthrough/dev@9500000", 0x9500000},     // empty "ranges"
        {"/wide/dev@0", DT_ADDR_INVALID},            // five address cells
        {"/intc@8000000/its@8080000", 0x8080000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(first_reg(c.path), c.addr) << c.path;
    const __be32 outside[] = {__builtin_bswap32(0x1000000)};
    EXPECT_EQ(of_translate_address(node("/soc/serial@1000"), outside), DT_ADDR_INVALID);
}

TEST_F(AddressTest, ResourcesFromReg)
{
    device_node *serial = node("/soc/serial@1000");
    resource r;
    ASSERT_EQ(of_address_to_resource(serial, 0, &r), 0);
    EXPECT_EQ(r.start, 0x40001000u);
    EXPECT_EQ(r.end, 0x400010ffu);
    EXPECT_EQ(r.flags, RES_TYPE_MEM);
    EXPECT_STREQ(r.name, "regs");
    ASSERT_EQ(of_address_to_resource(serial, 1, &r), 0);
    EXPECT_EQ(r.start, 0x40001100u);
    EXPECT_STREQ(r.name, "extra");
    EXPECT_EQ(of_address_to_resource(serial, 2, &r), -EINVAL);
    ASSERT_EQ(of_address_to_resource(node("/uart@9000000"), 0, &r), 0);
    EXPECT_STREQ(r.name, "uart@9000000");

    of_env_ioremaps.clear();
    EXPECT_NE(of_iomap(node("/intc@8000000"), 1), nullptr);
    ASSERT_EQ(of_env_ioremaps.size(), 1u);
    EXPECT_EQ(of_env_ioremaps[0], std::make_pair(u64{0x80a0000}, u64{0xf60000}));
    EXPECT_EQ(of_iomap(node("/nowhere/dev@100"), 0), nullptr);
}

TEST_F(AddressTest, PciAndIsaEntries)
{
    device_node *dev = node("/pcie@10000000/pci-dev@1,0");
    const struct {
        int bar;
        unsigned int flags;
    } bars[] = {
        {0, RES_TYPE_MEM},
        {2, RES_TYPE_MEM | RES_MEM_64 | RES_PREFETCH},
        {1, RES_TYPE_IO},
    };
    for (const auto &b : bars) {
        u64 size = 0;
        unsigned int flags = 0;
        EXPECT_NE(__of_get_address(dev, -1, b.bar, &size, &flags), nullptr) << b.bar;
        EXPECT_EQ(flags, b.flags) << b.bar;
    }
    EXPECT_EQ(__of_get_address(dev, -1, 3, nullptr, nullptr), nullptr);
    resource r;
    ASSERT_EQ(of_pci_address_to_resource(dev, 0, &r), 0);
    EXPECT_EQ(r.start, 0x10000000u);
    EXPECT_EQ(r.end, 0x10000fffu);
    // No PCI I/O ranges are registered, so an I/O BAR has no port.
    EXPECT_EQ(of_pci_address_to_resource(dev, 1, &r), -EINVAL);
    // BAR numbers only make sense below a PCI bus.
    EXPECT_EQ(__of_get_address(node("/soc/serial@1000"), -1, 0, nullptr, nullptr), nullptr);

    unsigned int flags = 0;
    EXPECT_NE(of_get_address(node("/isa/serial@3f8"), 0, nullptr, &flags), nullptr);
    EXPECT_EQ(flags, RES_TYPE_IO);
}

TEST_F(AddressTest, ContiguousRangesMerge)
{
    of_pci_range_parser parser;
    ASSERT_EQ(of_pci_range_parser_init(&parser, node("/pcie@10000000")), 0);
    of_pci_range range;
    std::vector<of_pci_range> got;
    for_each_of_range(&parser, &range)
        got.push_back(range);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].flags, RES_TYPE_IO);
    EXPECT_EQ(got[0].cpu_addr, 0x3eff0000u);
    EXPECT_EQ(got[1].flags, RES_TYPE_MEM);
    EXPECT_EQ(got[1].bus_addr, 0x10000000u);
    EXPECT_EQ(got[1].cpu_addr, 0x10000000u);
    EXPECT_EQ(got[1].size, 0x3000000u);
    EXPECT_EQ(got[2].flags, RES_TYPE_MEM | RES_MEM_64);
    EXPECT_EQ(got[2].cpu_addr, 0x8000000000u);
    EXPECT_EQ(of_pci_dma_range_parser_init(&parser, node("/pcie@10000000")), -ENOENT);
}

TEST_F(AddressTest, DmaTranslationAndCoherency)
{
    // No "dma-ranges" anywhere on the path: DMA addresses pass unchanged.
    device_node *serial = node("/soc/serial@1000");
    const __be32 addr[] = {__builtin_bswap32(0x1234)};
    EXPECT_EQ(of_translate_dma_address(serial, addr), 0x1234u);
    EXPECT_FALSE(of_dma_is_coherent(serial));
    property coherent = {"dma-coherent", 0, "", nullptr, nullptr};
    ASSERT_EQ(of_add_property(node("/soc"), &coherent), 0);
    EXPECT_TRUE(of_dma_is_coherent(serial));
}

} // namespace
