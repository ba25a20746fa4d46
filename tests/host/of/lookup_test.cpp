#include <gtest/gtest.h>

#include <kovra/of.h>

#include <cstring>
#include <string>

#include "of_env.h"
#include "kernel_env.h"

namespace {

class LookupTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(of_env_unflatten(of_env_board_blob()), nullptr); }
    static device_node *node(const char *path)
    {
        device_node *np = of_find_node_by_path(path);
        EXPECT_NE(np, nullptr) << path;
        return np;
    }
};

TEST_F(LookupTest, Paths)
{
    const struct {
        const char *path;
        const char *found; // unit name, or null
        const char *opts;
    } cases[] = {
        {"/", "", nullptr},
        {"/soc/serial@1000", "serial@1000", nullptr},
        {"/soc/serial@1000:115200", "serial@1000", "115200"},
        {"/soc/serial", nullptr, nullptr},
        {"/soc//serial@1000", nullptr, nullptr},
        {"serial0:9600n8", "uart@9000000", "9600n8"},
        {"serial10", "serial@1000", nullptr},
        {"soc/dots@3000", "dots@3000", nullptr},
        {"soc:x/y", "soc", "x/y"},
        {"nosuch", nullptr, nullptr},
        {"loop", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        const char *opts = "unset";
        device_node *np = of_find_node_opts_by_path(c.path, &opts);
        if (!c.found) {
            EXPECT_EQ(np, nullptr) << c.path;
            continue;
        }
        ASSERT_NE(np, nullptr) << c.path;
        EXPECT_STREQ(np->full_name, c.found) << c.path;
        if (c.opts)
            EXPECT_STREQ(opts, c.opts) << c.path;
        else
            EXPECT_EQ(opts, nullptr) << c.path;
    }
}

TEST_F(LookupTest, AliasesChosenAndStdout)
{
    EXPECT_EQ(of_chosen, node("/chosen"));
    EXPECT_EQ(of_aliases_node, node("/aliases"));
    EXPECT_EQ(of_stdout_node, node("/uart@9000000"));
    EXPECT_STREQ(of_stdout_opts, "115200n8");
    EXPECT_TRUE(of_stdout_node->fwnode.flags & FWNODE_FLAG_BEST_EFFORT);

    EXPECT_EQ(of_alias_get_id(node("/uart@9000000"), "serial"), 0);
    EXPECT_EQ(of_alias_get_id(node("/soc/serial@1000"), "serial"), 10);
    EXPECT_EQ(of_alias_get_id(node("/soc/ethernet@2000"), "ethernet"), -ENODEV);
    EXPECT_EQ(of_alias_get_highest_id("serial"), 10);
    EXPECT_EQ(of_alias_get_highest_id("ethernet"), -ENODEV);
    int n = 0;
    for (of_alias_entry &e : list_entries(&of_alias_list, &of_alias_entry::link)) {
        EXPECT_TRUE(!strcmp(e.alias, "serial0") || !strcmp(e.alias, "serial10")) << e.alias;
        n++;
    }
    EXPECT_EQ(n, 2);
}

TEST_F(LookupTest, CompatibleScores)
{
    device_node *eth = node("/soc/ethernet@2000");
    EXPECT_EQ(of_device_is_compatible(eth, "vendor,chip-v2"), 0x3FFFFFFF);
    EXPECT_EQ(of_device_is_compatible(eth, "vendor,chip"), 0x3FFFFFFF - 4);
    EXPECT_EQ(of_device_is_compatible(eth, "Vendor,Chip-V2"), 0x3FFFFFFF);
    EXPECT_EQ(of_device_is_compatible(eth, "vendor,chi"), 0);
    EXPECT_EQ(of_machine_is_compatible("kovra,virt"), 0x3FFFFFFF - 4);

    const dt_match_entry table[] = {
        {"", "", "vendor,chip", nullptr},
        {"", "", "vendor,chip-v2", nullptr},
        {"", "", "", nullptr},
    };
    EXPECT_EQ(of_match_node(table, eth), &table[1]);
    const dt_match_entry by_type[] = {
        {"", "network", "", nullptr},
        {"ethernet", "", "", nullptr},
        {"", "network", "", nullptr},
        {"", "", "", nullptr},
    };
    EXPECT_EQ(of_match_node(by_type, eth), &by_type[0]);
    const dt_match_entry *m = nullptr;
    EXPECT_EQ(of_find_matching_node_and_match(nullptr, table, &m), eth);
    EXPECT_EQ(m, &table[1]);
    EXPECT_EQ(of_find_matching_node_and_match(eth, table, &m), nullptr);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(of_match_node(nullptr, eth), nullptr);
}

TEST_F(LookupTest, Availability)
{
    const struct {
        const char *path;
        bool available;
    } cases[] = {
        {"/soc/ethernet@2000", true}, // "okay"
        {"/soc/dots@3000", true},     // "ok"
        {"/gpio@9030000", false},     // "disabled"
        {"/cpus/cpu@200", false},     // "fail-broken"
        {"/soc/serial@1000", true},   // no status
    };
    for (const auto &c : cases)
        EXPECT_EQ(of_device_is_available(node(c.path)), c.available) << c.path;
    EXPECT_FALSE(of_device_is_available(nullptr));

    // An empty status is not available either.
    device_node *dots = node("/soc/dots@3000");
    property empty_status = {"status", 0, "", nullptr, nullptr};
    ASSERT_EQ(of_update_property(dots, &empty_status), 0);
    EXPECT_FALSE(of_device_is_available(dots));
}

TEST_F(LookupTest, FindersWalkInTreeOrder)
{
    EXPECT_EQ(of_find_node_by_name(nullptr, "serial"), node("/soc/serial@1000"));
    EXPECT_EQ(of_find_node_by_name(node("/soc/serial@1000"), "serial"), node("/isa/serial@3f8"));
    EXPECT_EQ(of_find_node_by_type(nullptr, "memory"), node("/memory@40000000"));
    EXPECT_EQ(of_find_compatible_node(nullptr, nullptr, "ns16550a"), node("/soc/serial@1000"));
    EXPECT_EQ(of_find_compatible_node(nullptr, "cpu", "arm,cortex-a57"), node("/cpus/cpu@0"));
    EXPECT_EQ(of_find_node_with_property(nullptr, "always-on"), node("/timer"));
    EXPECT_EQ(of_get_child_by_name(node("/soc"), "ethernet"), node("/soc/ethernet@2000"));
    EXPECT_EQ(of_get_compatible_child(node("/soc"), "kovra,dots"), node("/soc/dots@3000"));
    EXPECT_TRUE(of_node_name_eq(node("/soc/serial@1000"), "serial"));
    EXPECT_FALSE(of_node_name_eq(node("/soc/serial@1000"), "seria"));
    EXPECT_TRUE(of_node_name_prefix(node("/soc/serial@1000"), "serial@1"));

    int n = 0;
    device_node *child;
    for_each_available_child_of_node(of_root, child) {
        EXPECT_NE(child, node("/gpio@9030000"));
        n++;
    }
    int all = 0;
    for_each_child_of_node(of_root, child)
        all++;
    EXPECT_EQ(all, n + 2); // gpio and intc-off are disabled
}

TEST_F(LookupTest, TypedReaders)
{
    device_node *dots = node("/soc/dots@3000");
    u32 v32 = 0;
    u64 v64 = 0;
    EXPECT_EQ(of_property_read_u32_index(dots, "bytes", 0, &v32), 0);
    EXPECT_EQ(v32, 0x01020304u);
    EXPECT_EQ(of_property_read_u32_index(dots, "bytes", 1, &v32), -EOVERFLOW);
    EXPECT_EQ(of_property_read_u32(dots, "missing", &v32), -EINVAL);
    EXPECT_EQ(of_property_read_u64(dots, "quads", &v64), 0);
    EXPECT_EQ(v64, 0x1122334455667788ULL);
    EXPECT_EQ(of_property_read_u64_index(dots, "quads", 1, &v64), 0);
    EXPECT_EQ(v64, 0x99aabbccddeeff00ULL);

    u16 shorts[4] = {};
    EXPECT_EQ(of_property_read_variable_u16_array(dots, "shorts", shorts, 1, 4), 2);
    EXPECT_EQ(shorts[1], 0x5678);
    u8 bytes[8] = {};
    EXPECT_EQ(of_property_read_variable_u8_array(dots, "bytes", bytes, 2, 0), 2);
    EXPECT_EQ(of_property_read_variable_u8_array(dots, "bytes", bytes, 7, 0), -EOVERFLOW);
    EXPECT_EQ(of_property_read_variable_u8_array(dots, "bytes", bytes, 1, 5), -EOVERFLOW);
    EXPECT_EQ(bytes[5], 0);
    u64 quads[2] = {};
    EXPECT_EQ(of_property_read_variable_u64_array(dots, "quads", quads, 2, 2), 2);
    EXPECT_EQ(quads[1], 0x99aabbccddeeff00ULL);

    EXPECT_EQ(of_property_count_elems_of_size(dots, "bytes", 4), -EINVAL);
    EXPECT_EQ(of_property_count_u32_elems(dots, "shorts"), 1);
    EXPECT_EQ(of_property_count_elems_of_size(dots, "empty", 4), 0);
    EXPECT_TRUE(of_property_read_bool(dots, "empty"));
    EXPECT_FALSE(of_property_read_bool(dots, "Empty"));
}

TEST_F(LookupTest, StringReaders)
{
    device_node *dots = node("/soc/dots@3000");
    const char *s = nullptr;
    EXPECT_EQ(of_property_read_string(dots, "strings", &s), 0);
    EXPECT_STREQ(s, "alpha");
    EXPECT_EQ(of_property_read_string(dots, "unterminated", &s), -EILSEQ);
    EXPECT_EQ(of_property_read_string(dots, "empty", &s), -ENODATA);
    EXPECT_EQ(of_property_read_string(dots, "missing", &s), -EINVAL);
    EXPECT_EQ(of_property_count_strings(dots, "strings"), 3);
    EXPECT_EQ(of_property_count_strings(dots, "unterminated"), -EILSEQ);
    EXPECT_EQ(of_property_read_string_index(dots, "strings", 2, &s), 0);
    EXPECT_STREQ(s, "gamma");
    EXPECT_EQ(of_property_read_string_index(dots, "strings", 3, &s), -ENODATA);
    const char *two[2] = {};
    EXPECT_EQ(of_property_read_string_helper(dots, "strings", two, 2, 1), 2);
    EXPECT_STREQ(two[0], "beta");
    EXPECT_EQ(of_property_match_string(dots, "strings", "gamma"), 2);
    EXPECT_EQ(of_property_match_string(dots, "strings", "delta"), -ENODATA);

    const property *prop;
    const char *it;
    std::string joined;
    of_property_for_each_string(dots, "strings", prop, it)
        joined += std::string(it) + ";";
    EXPECT_EQ(joined, "alpha;beta;gamma;");
    int n = 0;
    of_property_for_each_string(dots, "unterminated", prop, it)
        n++;
    EXPECT_EQ(n, 0);
    u32 cell;
    const __be32 *p;
    n = 0;
    of_property_for_each_u32(dots, "bytes", prop, p, cell)
        n++;
    EXPECT_EQ(n, 1); // the trailing two bytes are no cell

    char modalias[16];
    EXPECT_EQ(of_modalias_node(node("/soc/serial@1000"), modalias, sizeof(modalias)), 0);
    EXPECT_STREQ(modalias, "ns16550a");
    EXPECT_EQ(of_modalias_node(node("/soc/ethernet@2000"), modalias, sizeof(modalias)), 0);
    EXPECT_STREQ(modalias, "chip-v2");
}

TEST_F(LookupTest, PropertyChanges)
{
    device_node *dots = node("/soc/dots@3000");
    property dup = {"strings", 4, "abc", nullptr, nullptr};
    EXPECT_EQ(of_add_property(dots, &dup), -EEXIST);
    const char *s;
    ASSERT_EQ(of_property_read_string(dots, "strings", &s), 0);
    EXPECT_STREQ(s, "alpha");

    property added = {"added", 4, "new", nullptr, nullptr};
    EXPECT_EQ(of_add_property(dots, &added), 0);
    ASSERT_EQ(of_property_read_string(dots, "added", &s), 0);
    EXPECT_STREQ(s, "new");

    property replacement = {"strings", 4, "xyz", nullptr, nullptr};
    property *old = of_find_property(dots, "strings", nullptr);
    EXPECT_EQ(of_update_property(dots, &replacement), 0);
    EXPECT_EQ(of_find_property(dots, "strings", nullptr), &replacement);
    EXPECT_EQ(dots->deadprops, old);

    EXPECT_EQ(of_remove_property(dots, &added), 0);
    EXPECT_EQ(of_find_property(dots, "added", nullptr), nullptr);
    EXPECT_EQ(dots->deadprops, &added);
    EXPECT_EQ(of_remove_property(dots, &added), -ENODEV);
    EXPECT_EQ(of_remove_property(dots, nullptr), -ENODEV);
    property unnamed = {nullptr, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(of_update_property(dots, &unnamed), -EINVAL);
}

TEST_F(LookupTest, CellsCpusAndCaches)
{
    EXPECT_EQ(of_n_addr_cells(node("/soc/serial@1000")), 1);
    EXPECT_EQ(of_n_addr_cells(node("/soc")), 2);
    EXPECT_EQ(of_n_size_cells(node("/cpus/cpu@0")), 0);
    EXPECT_EQ(of_bus_n_addr_cells(node("/soc/plain/port")), 1);

    std::string cpus;
    device_node *cpu;
    for_each_of_cpu_node(cpu)
        cpus += std::string(cpu->full_name) + ";";
    EXPECT_EQ(cpus, "cpu@0;cpu@100;"); // the failed cpu and the cache are skipped

    device_node *two = node("/cpus/cpu@100");
    EXPECT_EQ(of_get_cpu_hwid(two, 0), 0x100u);
    EXPECT_EQ(of_get_cpu_hwid(two, 1), 0x101u);
    EXPECT_EQ(of_get_cpu_hwid(two, 2), ~0ULL);
    EXPECT_EQ(of_find_next_cache_node(node("/cpus/cpu@0")), node("/cpus/l2-cache"));
    EXPECT_EQ(of_find_next_cache_node(two), nullptr);
}

TEST_F(LookupTest, PhandleLists)
{
    device_node *rtc = node("/rtc@9010000");
    of_phandle_args args;
    ASSERT_EQ(of_parse_phandle_with_args(rtc, "clocks", "#clock-cells", 0, &args), 0);
    EXPECT_EQ(args.np, node("/apb-pclk"));
    EXPECT_EQ(args.args_count, 0);
    ASSERT_EQ(of_parse_phandle_with_args(rtc, "clocks", "#clock-cells", 1, &args), 0);
    EXPECT_EQ(args.np, node("/clock-controller@9100000"));
    ASSERT_EQ(args.args_count, 2);
    EXPECT_EQ(args.args[0], 2u);
    EXPECT_EQ(args.args[1], 3u);
    EXPECT_EQ(of_parse_phandle_with_args(rtc, "clocks", "#clock-cells", 2, &args), -ENOENT);
    ASSERT_EQ(of_parse_phandle_with_args(rtc, "clocks", "#clock-cells", 3, &args), 0);
    EXPECT_EQ(args.args[1], 8u);
    EXPECT_EQ(of_parse_phandle_with_args(rtc, "clocks", "#clock-cells", 4, &args), -ENOENT);
    EXPECT_EQ(of_parse_phandle_with_args(rtc, "clocks", "#clock-cells", -1, &args), -EINVAL);
    EXPECT_EQ(of_count_phandle_with_args(rtc, "clocks", "#clock-cells"), 4);
    EXPECT_EQ(of_count_phandle_with_args(rtc, "clocks", nullptr), 8);
    EXPECT_EQ(of_count_phandle_with_args(rtc, "nothing", "#clock-cells"), -ENOENT);

    // A provider without the cells property: a fixed count applies, else
    // the entry is malformed.
    device_node *uart = node("/uart@9000000");
    kovra_take_log();
    EXPECT_EQ(__of_parse_phandle_with_args(uart, "clocks", "#foo-cells", 0, 1, &args), 0);
    EXPECT_EQ(args.args_count, 0);
    EXPECT_EQ(__of_parse_phandle_with_args(uart, "clocks", "#foo-cells", -1, 0, &args), -EINVAL);
    EXPECT_NE(kovra_take_log().find("could not get #foo-cells"), std::string::npos);
    EXPECT_EQ(of_parse_phandle(uart, "clocks", 1), node("/apb-pclk"));
}

TEST_F(LookupTest, OversizedArgumentListsAreCut)
{
    of_phandle_args args;
    kovra_take_log();
    ASSERT_EQ(of_parse_phandle_with_args(node("/handles/uses-huge"), "clocks", "#clock-cells", 0, &args), 0);
    EXPECT_EQ(args.args_count, MAX_PHANDLE_ARGS);
    EXPECT_EQ(args.args[15], 16u);
    EXPECT_FALSE(kovra_take_log().empty());
}

} // namespace
