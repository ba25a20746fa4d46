// Managed device resources: release order across groups, partial group
// ranges, the managed allocators and the driver core's release on unbind.
#include "kernel_env.h"
#include "sysfs_env.h"
#include <kovra/device.h>
#include <kovra/device/devres.h>
#include <kovra/errno.h>
#include <kovra/slab.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" char __start_rodata[];

namespace {

std::vector<int> released;

void record_release(device *, void *res) { released.push_back(*static_cast<int *>(res)); }

int match_value(device *, void *res, void *data) { return *static_cast<int *>(res) == *static_cast<int *>(data); }

struct Devres : ::testing::Test {
    device dev{};

    void SetUp() override
    {
        released.clear();
        kovra_take_log();
        spin_lock_init(&dev.devres_lock);
        INIT_LIST_HEAD(&dev.devres_head);
    }
    void TearDown() override { devres_release_all(&dev); }

    void add(int tag)
    {
        auto *p = static_cast<int *>(devres_alloc(record_release, sizeof(int), GFP_KERNEL));
        ASSERT_NE(p, nullptr);
        *p = tag;
        devres_add(&dev, p);
    }
    static bool warned() { return kovra_take_log().find("WARNING") != std::string::npos; }
};

// Each script builds a list with add(n), open/close of groups and one
// release; the expected order is what the release must undo, newest first.
TEST_F(Devres, ReleaseOrderAcrossGroups)
{
    add(1);
    void *g1 = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add(2);
    void *g2 = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add(3);
    devres_close_group(&dev, g2);
    add(4);
    devres_close_group(&dev, g1);
    add(5);
    EXPECT_EQ(devres_release_all(&dev), 5);
    EXPECT_EQ(released, (std::vector<int>{5, 4, 3, 2, 1}));
    EXPECT_TRUE(list_empty(&dev.devres_head));
}

TEST_F(Devres, ReleaseGroupRanges)
{
    struct Case {
        const char *what;
        bool close_outer, close_inner;
        bool release_outer; // else the inner group
        std::vector<int> first, rest;
    };
    // outer = {2, inner = {3}, 4}; nodes 1 before and 5 after both groups.
    for (const Case &c : std::initializer_list<Case>{
             {"closed outer", true, true, true, {4, 3, 2}, {5, 1}},
             {"closed inner", true, true, false, {3}, {5, 4, 2, 1}},
             {"open outer reaches the end", false, true, true, {5, 4, 3, 2}, {1}},
             {"open inner reaches the end, overlapping outer keeps its markers", true, false, false,
              {5, 4, 3}, {2, 1}},
         }) {
        released.clear();
        add(1);
        void *outer = devres_open_group(&dev, nullptr, GFP_KERNEL);
        add(2);
        void *inner = devres_open_group(&dev, nullptr, GFP_KERNEL);
        add(3);
        if (c.close_inner)
            devres_close_group(&dev, inner);
        add(4);
        if (c.close_outer)
            devres_close_group(&dev, outer);
        add(5);
        EXPECT_EQ(devres_release_group(&dev, c.release_outer ? outer : inner), static_cast<int>(c.first.size()))
            << c.what;
        EXPECT_EQ(released, c.first) << c.what;
        released.clear();
        devres_release_all(&dev);
        EXPECT_EQ(released, c.rest) << c.what;
        EXPECT_FALSE(warned()) << c.what;
    }
}

TEST_F(Devres, GroupsWithoutIdAndUnknownGroups)
{
    int tag = 0;
    void *g = devres_open_group(&dev, &tag, GFP_KERNEL);
    EXPECT_EQ(g, &tag);
    add(1);
    devres_close_group(&dev, nullptr);
    EXPECT_FALSE(warned());
    // Every group is closed: the newest open group does not exist.
    EXPECT_EQ(devres_release_group(&dev, nullptr), 0);
    EXPECT_TRUE(warned());
    devres_close_group(&dev, &released);
    EXPECT_TRUE(warned());
    devres_remove_group(&dev, &released);
    EXPECT_TRUE(warned());
    EXPECT_TRUE(released.empty());
}

TEST_F(Devres, RemovedGroupMembersJoinTheEnclosingScope)
{
    add(1);
    void *g = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add(2);
    add(3);
    devres_close_group(&dev, g);
    add(4);
    devres_remove_group(&dev, g);
    EXPECT_EQ(devres_release_group(&dev, g), 0);
    EXPECT_TRUE(warned());
    EXPECT_EQ(devres_release_all(&dev), 4);
    EXPECT_EQ(released, (std::vector<int>{4, 3, 2, 1}));
}

TEST_F(Devres, FindGetRemoveDestroy)
{
    add(1);
    add(2);
    add(1);
    int one = 1, nine = 9;
    auto *newest = static_cast<int *>(devres_find(&dev, record_release, nullptr, nullptr));
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(*newest, 1);
    EXPECT_EQ(devres_find(&dev, record_release, match_value, &nine), nullptr);

    auto *fresh = static_cast<int *>(devres_alloc(record_release, sizeof(int), GFP_KERNEL));
    *fresh = 2;
    int two = 2;
    auto *got = static_cast<int *>(devres_get(&dev, fresh, match_value, &two));
    EXPECT_NE(got, fresh); // the existing node wins, the new one is freed
    EXPECT_EQ(*got, 2);

    EXPECT_EQ(devres_destroy(&dev, record_release, match_value, &one), 0);
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(devres_release(&dev, record_release, match_value, &one), 0);
    EXPECT_EQ(released, (std::vector<int>{1}));
    EXPECT_EQ(devres_release(&dev, record_release, match_value, &one), -ENOENT);
    EXPECT_EQ(devres_destroy(&dev, record_release, match_value, &nine), -ENOENT);

    auto *kept = static_cast<int *>(devres_remove(&dev, record_release, nullptr, nullptr));
    ASSERT_NE(kept, nullptr);
    devres_free(kept);
    EXPECT_TRUE(list_empty(&dev.devres_head));
}

TEST_F(Devres, PayloadIsAlignedAndSizeOverflowFails)
{
    void *p = devres_alloc(record_release, 24, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    devres_free(p);
    EXPECT_EQ(devres_alloc(record_release, SIZE_MAX - 64, GFP_KERNEL), nullptr);
}

TEST(DevresUninitialised, ReleaseAllRefuses)
{
    device dev{};
    kovra_take_log();
    EXPECT_EQ(devres_release_all(&dev), -ENODEV);
    EXPECT_NE(kovra_take_log().find("WARNING"), std::string::npos);
}

TEST_F(Devres, ManagedMemory)
{
    EXPECT_EQ(devm_kmalloc(&dev, 0, GFP_KERNEL), ZERO_SIZE_PTR);
    devm_kfree(&dev, ZERO_SIZE_PTR);
    devm_kfree(&dev, nullptr);
    EXPECT_FALSE(warned());
    EXPECT_TRUE(list_empty(&dev.devres_head));

    // A constant string is handed back as it is and never freed.
    EXPECT_EQ(devm_kstrdup_const(&dev, __start_rodata, GFP_KERNEL), __start_rodata);
    devm_kfree(&dev, __start_rodata);
    EXPECT_FALSE(warned());
    char local[] = "heap copy";
    const char *copy = devm_kstrdup_const(&dev, local, GFP_KERNEL);
    EXPECT_NE(copy, local);
    EXPECT_STREQ(copy, "heap copy");
    EXPECT_EQ(devm_kstrdup(&dev, nullptr, GFP_KERNEL), nullptr);

    char *s = devm_kasprintf(&dev, GFP_KERNEL, "%s-%d", "dev", 42);
    EXPECT_STREQ(s, "dev-42");
    devm_kfree(&dev, s);
    devm_kfree(&dev, s + 1);
    EXPECT_TRUE(warned());
    devm_kfree(&dev, local);
    EXPECT_TRUE(warned());
}

TEST_F(Devres, KreallocKeepsThePlaceInTheReleaseOrder)
{
    add(1);
    void *g = devres_open_group(&dev, nullptr, GFP_KERNEL);
    auto *buf = static_cast<char *>(devm_kzalloc(&dev, 8, GFP_KERNEL));
    ASSERT_NE(buf, nullptr);
    strcpy(buf, "abcdefg");
    devres_close_group(&dev, g);
    add(3);
    EXPECT_EQ(devm_krealloc(&dev, buf, 4, GFP_KERNEL), buf);
    auto *grown = static_cast<char *>(devm_krealloc(&dev, buf, 4096, GFP_KERNEL | __GFP_ZERO));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "abcdefg");
    EXPECT_EQ(grown[4000], 0);

    EXPECT_EQ(devm_krealloc(&dev, ZERO_SIZE_PTR, 0, GFP_KERNEL), ZERO_SIZE_PTR);
    void *stranger = kmalloc(256, GFP_KERNEL);
    EXPECT_EQ(devm_krealloc(&dev, static_cast<char *>(stranger) + DEVRES_HEADER_SIZE, 4096, GFP_KERNEL), nullptr);
    EXPECT_TRUE(warned());
    kfree(stranger);

    // The grown copy is still inside the group it was allocated in.
    EXPECT_EQ(devres_release_group(&dev, g), 1);
    EXPECT_EQ(devres_release_all(&dev), 2);
    EXPECT_EQ(released, (std::vector<int>{3, 1}));
}

TEST_F(Devres, ActionsRunOnceInReverseOrder)
{
    static std::vector<int> ran;
    ran.clear();
    auto act = [](void *p) { ran.push_back(*static_cast<int *>(p)); };
    int a = 1, b = 2, c = 3;
    ASSERT_EQ(devm_add_action(&dev, act, &a), 0);
    ASSERT_EQ(devm_add_action(&dev, act, &b), 0);
    ASSERT_EQ(devm_add_action(&dev, act, &c), 0);
    devm_remove_action(&dev, act, &b);
    EXPECT_TRUE(ran.empty());
    devm_release_action(&dev, act, &c);
    EXPECT_EQ(ran, (std::vector<int>{3}));
    devm_release_action(&dev, act, &c);
    EXPECT_TRUE(warned());
    EXPECT_EQ(devres_release_all(&dev), 1);
    EXPECT_EQ(ran, (std::vector<int>{3, 1}));
}

TEST_F(Devres, PercpuAreasAreFreedOnRelease)
{
    void *kept = __devm_alloc_percpu(&dev, 32, 8);
    void *freed = __devm_alloc_percpu(&dev, 32, 8);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(freed, nullptr);
    devm_free_percpu(&dev, freed);
    devm_free_percpu(&dev, freed);
    EXPECT_TRUE(warned());
    // ASan reports a leak if the release did not free the remaining area.
    EXPECT_EQ(devres_release_all(&dev), 1);
}

// The driver core undoes a failed probe's resources and a bound driver's
// resources at unbind, newest first.
std::vector<int> ran;
int probe_result;

void note(void *p) { ran.push_back(*static_cast<int *>(p)); }

int one = 1, two = 2;

int dvbus_match(device *, const device_driver *) { return 1; }

int dvbus_probe(device *dev)
{
    EXPECT_EQ(devm_add_action(dev, note, &one), 0);
    EXPECT_EQ(devm_add_action(dev, note, &two), 0);
    return probe_result;
}

bus_type dvbus = {.name = "dvbus", .match = dvbus_match, .probe = dvbus_probe};

void release_nothing(device *) {}

TEST(DevresDriverCore, ProbeFailureAndUnbindReleaseResources)
{
    if (!devices_kset) {
        sysfs_env_init();
        ASSERT_EQ(devices_init(), 0);
        ASSERT_EQ(buses_init(), 0);
        ASSERT_EQ(classes_init(), 0);
    }
    ASSERT_EQ(bus_register(&dvbus), 0);
    device_driver drv{};
    drv.name = "dvdrv";
    drv.bus = &dvbus;
    ASSERT_EQ(driver_register(&drv), 0);

    for (int result : {-ENODEV, 0}) {
        ran.clear();
        probe_result = result;
        device dev{};
        device_initialize(&dev);
        dev.bus = &dvbus;
        dev.release = release_nothing;
        dev_set_name(&dev, "dv%d", -result);
        ASSERT_EQ(device_add(&dev), 0);
        if (result) {
            EXPECT_EQ(dev.driver, nullptr);
            EXPECT_EQ(ran, (std::vector<int>{2, 1}));
        } else {
            EXPECT_EQ(dev.driver, &drv);
            EXPECT_TRUE(ran.empty());
        }
        EXPECT_EQ(list_empty(&dev.devres_head), result != 0);
        device_unregister(&dev);
        EXPECT_EQ(ran, (std::vector<int>{2, 1})) << result;
    }
    driver_unregister(&drv);
    bus_unregister(&dvbus);
}

} // namespace
