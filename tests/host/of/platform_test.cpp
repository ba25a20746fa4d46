#include <gtest/gtest.h>

#include <kovra/of_platform.h>

#include <algorithm>
#include <string>
#include <vector>

#include "of_env.h"

namespace {

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        of_env_reset_devices();
        ASSERT_NE(of_env_unflatten(of_env_board_blob()), nullptr);
    }
    void TearDown() override { of_env_reset_devices(); }
    static device_node *node(const char *path)
    {
        device_node *np = of_find_node_by_path(path);
        EXPECT_NE(np, nullptr) << path;
        return np;
    }
    static bool has(const std::vector<std::string> &names, const char *name)
    {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};

TEST_F(PlatformTest, DefaultPopulation)
{
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(of_env_sync_state_paused, 0);
    const std::vector<std::string> names = of_env_device_names();
    const struct {
        const char *name;
        bool present;
    } cases[] = {
        {"soc", true},
        {"40001000.serial", true},
        {"40002000.4.ethernet", true},      // "mask" 0x10
        {"40004000.unknown-bus", true},     // unknown compatible: a device ...
        {"4000.child", false},              // ... whose children are not walked
        {"9030000.gpio", false},            // disabled
        {"9000000.uart", false},            // AMBA
        {"9010000.rtc", true},
        {"psci", true},
        {"nowhere", true},
        {"passthrough", true},
        {"9500000.dev", true},
        {"timer", true},
        {"memory", false},                  // no compatible
        {"40003000.dots", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(has(names, c.name), c.present) << c.name;
    for (const std::string &n : names) {
        EXPECT_EQ(n.find("opp"), std::string::npos) << n;
        EXPECT_EQ(n.find("codec"), std::string::npos) << n; // "plain" has no compatible
    }

    platform_device *serial = of_find_device_by_node(node("/soc/serial@1000"));
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(serial->num_resources, 2u);
    EXPECT_EQ(serial->resource[1].start, 0x40001100u);
    EXPECT_EQ(serial->dev.parent, &of_find_device_by_node(node("/soc"))->dev);
    EXPECT_EQ(serial->dev.bus, &platform_bus_type);
    EXPECT_EQ(serial->dev.coherent_dma_mask, 0xFFFFFFFFu);
    EXPECT_EQ(serial->dev.dma_mask, &serial->dev.coherent_dma_mask);
    EXPECT_EQ(serial->id, PLATFORM_DEVID_NONE);
    EXPECT_EQ(of_find_device_by_node(node("/soc"))->dev.parent, &platform_bus);
    EXPECT_TRUE(of_node_check_flag(of_root, OF_POPULATED_BUS));
}

TEST_F(PlatformTest, RepopulationMakesNoDuplicates)
{
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    const std::vector<std::string> first = of_env_device_names();
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(of_env_device_names(), first);

    platform_device *soc = of_find_device_by_node(node("/soc"));
    ASSERT_NE(soc, nullptr);
    const size_t before = of_env_devices().size();
    of_platform_depopulate(&soc->dev);
    EXPECT_EQ(of_env_devices().size(), before - 4); // serial, ethernet, dots, unknown-bus
    EXPECT_FALSE(of_node_check_flag(node("/soc/serial@1000"), OF_POPULATED));
    EXPECT_EQ(of_platform_populate(node("/soc"), of_default_bus_match_table, nullptr, &soc->dev), 0);
    EXPECT_EQ(of_env_device_names().size(), first.size());
    EXPECT_TRUE(has(of_env_device_names(), "40001000.serial"));
}

TEST_F(PlatformTest, BusProbeIsNotStrict)
{
    const dt_match_entry buses[] = {
        {"", "", "simple-bus", nullptr},
        {"", "", "", nullptr},
    };
    ASSERT_EQ(of_platform_bus_probe(nullptr, buses, nullptr), 0);
    const std::vector<std::string> names = of_env_device_names();
    EXPECT_TRUE(has(names, "soc"));
    EXPECT_TRUE(has(names, "soc:plain"));       // no compatible, still created
    EXPECT_FALSE(has(names, "9010000.rtc"));    // not a bus below the root
}

TEST_F(PlatformTest, AuxiliaryDataNamesDevices)
{
    int pdata;
    const of_dev_auxdata lookup[] = {
        {"ns16550a", 0x40001000, "uart-a", &pdata},
        {"vendor,chip", 0, nullptr, nullptr},
        {nullptr, 0, nullptr, nullptr},
    };
    ASSERT_EQ(of_platform_default_populate(nullptr, lookup, nullptr), 0);
    platform_device *serial = of_find_device_by_node(node("/soc/serial@1000"));
    ASSERT_NE(serial, nullptr);
    EXPECT_STREQ(serial->name, "uart-a");
    EXPECT_EQ(serial->dev.platform_data, &pdata);
    EXPECT_STREQ(of_find_device_by_node(node("/soc/ethernet@2000"))->name, "40002000.4.ethernet");
}

TEST_F(PlatformTest, NamesFromAddressOrPath)
{
    platform_device *uart = of_platform_device_create(node("/uart@9000000"), nullptr, nullptr);
    ASSERT_NE(uart, nullptr);
    EXPECT_STREQ(uart->name, "9000000.uart");
    EXPECT_EQ(of_platform_device_create(node("/uart@9000000"), nullptr, nullptr), nullptr); // already populated
    platform_device *codec = of_platform_device_create(node("/soc/plain/port/codec"), nullptr, nullptr);
    ASSERT_NE(codec, nullptr);
    EXPECT_STREQ(codec->name, "soc:plain:port:codec");
    EXPECT_EQ(of_platform_device_create(node("/gpio@9030000"), nullptr, nullptr), nullptr);
    EXPECT_FALSE(of_node_check_flag(node("/gpio@9030000"), OF_POPULATED));
}

TEST_F(PlatformTest, StartUpPopulation)
{
    ASSERT_EQ(of_platform_default_populate_init(), 0);
    EXPECT_EQ(of_env_sync_state_paused, 1);
    EXPECT_TRUE(has(of_env_device_names(), "50000000.ramoops"));
    of_platform_sync_state_init();
    EXPECT_EQ(of_env_sync_state_paused, 0);
}

TEST_F(PlatformTest, Modalias)
{
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    platform_device *serial = of_find_device_by_node(node("/soc/serial@1000"));
    ASSERT_NE(serial, nullptr);
    char buf[128];
    const char *want = "of:NserialT(null)Cns16550aCkovra,serial_with_space";
    EXPECT_EQ(of_device_get_modalias(&serial->dev, buf, sizeof(buf)), static_cast<ssize_t>(strlen(want)));
    EXPECT_STREQ(buf, want);
    EXPECT_EQ(of_device_modalias(&serial->dev, buf, sizeof(buf)), static_cast<ssize_t>(strlen(want)) + 1);
    EXPECT_EQ(std::string(buf), std::string(want) + "\n");
    // Too small for the second string: it is left out but still counted.
    char small[32];
    EXPECT_EQ(of_device_get_modalias(&serial->dev, small, sizeof(small)), static_cast<ssize_t>(strlen(want)));
    EXPECT_STREQ(small, "of:NserialT(null)Cns16550a");
    EXPECT_EQ(of_device_modalias(&serial->dev, small, sizeof(small)), -ENOMEM);
}

} // namespace
