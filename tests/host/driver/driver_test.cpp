// Driver binding on a scripted bus: probe order, fall-through, deferral,
// unbinding, and the sysfs tree the core builds for devices and classes.
#include "sysfs_env.h"
#include "kernel_env.h"
#include <kovra/device.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/slab.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int deferred_probe_initcall();

namespace {

// Devices and drivers of the bus carry a kind; a device matches the drivers
// of its kind. Probe results come from a per-driver script.
struct fake_dev {
    device dev;
    std::string kind;
};
struct fake_drv {
    device_driver drv;
    std::string kind;
};

fake_dev *to_fake(device *d) { return container_of(d, &fake_dev::dev); }
fake_drv *to_fake(const device_driver *d) { return container_of(const_cast<device_driver *>(d), &fake_drv::drv); }

std::vector<std::string> events;
std::map<std::string, int (*)(device *)> probe_fns;
bool supplier_ready;

int fbus_match(device *dev, const device_driver *drv) { return to_fake(dev)->kind == to_fake(drv)->kind; }

int fbus_probe(device *dev)
{
    events.push_back("probe " + std::string(dev->driver->name) + " " + dev_name(dev));
    auto it = probe_fns.find(dev->driver->name);
    return it == probe_fns.end() ? 0 : it->second(dev);
}

void fbus_remove(device *dev) { events.push_back("remove " + std::string(dev->driver->name) + " " + dev_name(dev)); }

bus_type fbus = {.name = "fbus", .match = fbus_match, .probe = fbus_probe, .remove = fbus_remove};
bus_type other_bus = {.name = "obus", .match = fbus_match};

void release_fake(device *d) { delete to_fake(d); }

struct DriverCore : ::testing::Test {
    std::vector<fake_dev *> devs;
    std::vector<fake_drv *> drvs;

    static void SetUpTestSuite()
    {
        sysfs_env_init();
        ASSERT_EQ(devices_init(), 0);
        ASSERT_EQ(buses_init(), 0);
        ASSERT_EQ(classes_init(), 0);
        ASSERT_EQ(bus_register(&fbus), 0);
        ASSERT_EQ(bus_register(&other_bus), 0);
        deferred_probe_initcall();
    }
    void SetUp() override
    {
        events.clear();
        probe_fns.clear();
        supplier_ready = false;
        kovra_take_log();
    }
    void TearDown() override
    {
        for (fake_drv *d : drvs)
            if (d->drv.p)
                driver_unregister(&d->drv);
        for (fake_dev *d : devs)
            device_unregister(&d->dev);
        for (fake_drv *d : drvs)
            delete d;
    }

    fake_dev *add_dev(const char *name, const char *kind, const bus_type *bus = &fbus)
    {
        auto *d = new fake_dev{};
        d->kind = kind;
        device_initialize(&d->dev);
        d->dev.bus = bus;
        d->dev.release = release_fake;
        dev_set_name(&d->dev, "%s", name);
        EXPECT_EQ(device_add(&d->dev), 0) << name;
        devs.push_back(d);
        return d;
    }
    fake_drv *new_drv(const char *name, const char *kind, const bus_type *bus = &fbus)
    {
        auto *d = new fake_drv{};
        d->kind = kind;
        d->drv.name = name;
        d->drv.bus = bus;
        drvs.push_back(d);
        return d;
    }
    int add_drv(fake_drv *d) { return driver_register(&d->drv); }
};

TEST_F(DriverCore, EachMatchIsProbedOnce)
{
    add_dev("a0", "a");
    add_drv(new_drv("drv-a", "a"));
    add_dev("a1", "a");
    add_dev("b0", "b");
    EXPECT_EQ(bus_rescan_devices(&fbus), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"probe drv-a a0", "probe drv-a a1"}));
    EXPECT_EQ(devs[0]->dev.driver, &drvs[0]->drv);
    EXPECT_EQ(devs[2]->dev.driver, nullptr);
}

TEST_F(DriverCore, AFailedProbeLetsTheNextDriverBind)
{
    probe_fns["first"] = [](device *) { return -ENODEV; };
    probe_fns["second"] = [](device *) { return 0; };
    add_drv(new_drv("first", "c"));
    add_drv(new_drv("second", "c"));
    fake_dev *d = add_dev("c0", "c");
    EXPECT_EQ(events, (std::vector<std::string>{"probe first c0", "probe second c0"}));
    EXPECT_EQ(d->dev.driver, &drvs[1]->drv);
    EXPECT_EQ(kovra_take_log().find("failed with error"), std::string::npos) << "-ENODEV is only a debug message";
}

TEST_F(DriverCore, DeferredProbeIsRetriedAfterAnotherDriverBinds)
{
    probe_fns["consumer"] = [](device *) { return supplier_ready ? 0 : -EPROBE_DEFER; };
    probe_fns["supplier"] = [](device *) {
        supplier_ready = true;
        return 0;
    };
    add_drv(new_drv("consumer", "cons"));
    fake_dev *c = add_dev("cons0", "cons");
    EXPECT_EQ(c->dev.driver, nullptr);
    EXPECT_EQ(events.size(), 1u);
    add_dev("sup0", "sup");
    add_drv(new_drv("supplier", "sup"));
    EXPECT_EQ(c->dev.driver, &drvs[0]->drv);
    EXPECT_EQ(events, (std::vector<std::string>{"probe consumer cons0", "probe supplier sup0",
                                                "probe consumer cons0"}));
}

TEST_F(DriverCore, UnregisteringADriverRemovesInReverseOrderOfBinding)
{
    add_drv(new_drv("r", "r"));
    add_dev("r0", "r");
    add_dev("r1", "r");
    add_dev("r2", "r");
    events.clear();
    driver_unregister(&drvs[0]->drv);
    EXPECT_EQ(events, (std::vector<std::string>{"remove r r2", "remove r r1", "remove r r0"}));
    for (fake_dev *d : devs)
        EXPECT_EQ(d->dev.driver, nullptr);
}

TEST_F(DriverCore, DriverNamesAreUniquePerBus)
{
    EXPECT_EQ(add_drv(new_drv("dup", "x")), 0);
    EXPECT_EQ(add_drv(new_drv("dup", "x")), -EBUSY);
    EXPECT_NE(kovra_take_log().find("Error: Driver 'dup' is already registered, aborting..."), std::string::npos);
    EXPECT_EQ(add_drv(new_drv("dup", "x", &other_bus)), 0);
    bus_type unregistered = {.name = "nobus"};
    EXPECT_EQ(add_drv(new_drv("lost", "x", &unregistered)), -EINVAL);
}

TEST_F(DriverCore, SysfsShowsBusDriverAndDeviceLinks)
{
    add_drv(new_drv("linker", "l"));
    add_dev("l0", "l");
    EXPECT_EQ(sysfs_link_target("bus/fbus/devices/l0"), "devices/l0");
    EXPECT_EQ(sysfs_link_target("bus/fbus/drivers/linker/l0"), "devices/l0");
    EXPECT_EQ(sysfs_link_target("devices/l0/driver"), "bus/fbus/drivers/linker");
    EXPECT_EQ(sysfs_link_target("devices/l0/subsystem"), "bus/fbus");
    EXPECT_TRUE(sysfs_exists("devices/l0/uevent"));
    EXPECT_TRUE(sysfs_exists("bus/fbus/drivers_autoprobe"));
    device_driver_detach(&devs[0]->dev);
    EXPECT_FALSE(sysfs_exists("devices/l0/driver"));
    EXPECT_FALSE(sysfs_exists("bus/fbus/drivers/linker/l0"));
}

TEST_F(DriverCore, BindFilesFindDevicesByName)
{
    fake_drv *d = new_drv("binder", "bd");
    add_drv(d);
    fake_dev *dev = add_dev("bd0", "bd");
    struct {
        const char *file, *text;
        ssize_t result;
    } cases[] = {
        {"bus/fbus/drivers/binder/unbind", "nosuch\n", -ENODEV},
        {"bus/fbus/drivers/binder/unbind", "bd0\n", 4},
        {"bus/fbus/drivers/binder/bind", "nosuch", -ENODEV},
        {"bus/fbus/drivers/binder/bind", "bd0\n", 4},
    };
    for (auto &c : cases) {
        kernfs_node *kn = sysfs_lookup(c.file);
        ASSERT_NE(kn, nullptr) << c.file;
        env_open o;
        env_open_node(o, kn, false, true);
        EXPECT_EQ(env_write(o, c.text), c.result) << c.file << " " << c.text;
        env_close(o);
        kernfs_put(kn);
    }
    EXPECT_EQ(dev->dev.driver, &d->drv);
}

TEST_F(DriverCore, NamesComeFromTheInitialNameOrNowhere)
{
    auto *d = new fake_dev{};
    device_initialize(&d->dev);
    d->dev.release = release_fake;
    d->dev.initial_name = "early";
    ASSERT_EQ(device_add(&d->dev), 0);
    EXPECT_EQ(d->dev.initial_name, nullptr);
    EXPECT_STREQ(dev_name(&d->dev), "early");
    EXPECT_TRUE(sysfs_exists("devices/early"));
    devs.push_back(d);

    device anonymous{};
    device_initialize(&anonymous);
    EXPECT_EQ(device_add(&anonymous), -EINVAL);
}

TEST_F(DriverCore, ClassDevicesShareGlueDirectories)
{
    class_ *cls = class_create("cls");
    ASSERT_FALSE(IS_ERR(cls));
    fake_dev *parent = add_dev("parent", "none");
    device *c0 = device_create(cls, &parent->dev, MKDEV(5, 1), nullptr, "c0");
    device *c1 = device_create(cls, &parent->dev, MKDEV(5, 2), nullptr, "c1");
    device *v0 = device_create(cls, nullptr, 0, nullptr, "v0");
    ASSERT_FALSE(IS_ERR(c0));
    ASSERT_FALSE(IS_ERR(c1));
    ASSERT_FALSE(IS_ERR(v0));
    EXPECT_TRUE(sysfs_exists("devices/parent/cls/c0"));
    EXPECT_TRUE(sysfs_exists("devices/parent/cls/c1"));
    EXPECT_TRUE(sysfs_exists("devices/virtual/cls/v0"));
    EXPECT_EQ(sysfs_link_target("class/cls/c0"), "devices/parent/cls/c0");
    EXPECT_EQ(sysfs_link_target("dev/char/5:1"), "devices/parent/cls/c0");
    EXPECT_EQ(sysfs_link_target("devices/parent/cls/c0/device"), "devices/parent");
    EXPECT_TRUE(sysfs_exists("devices/parent/cls/c0/dev"));
    EXPECT_FALSE(sysfs_exists("devices/virtual/cls/v0/dev")) << "major 0 gets no dev file";

    env_open o;
    kernfs_node *kn = sysfs_lookup("devices/parent/cls/c0/dev");
    env_open_node(o, kn, true, false);
    std::string text;
    env_read(o, text);
    EXPECT_EQ(text, "5:1\n");
    env_close(o);
    kernfs_put(kn);

    device_destroy(cls, MKDEV(5, 1));
    EXPECT_FALSE(sysfs_exists("devices/parent/cls/c0"));
    EXPECT_FALSE(sysfs_exists("dev/char/5:1"));
    EXPECT_TRUE(sysfs_exists("devices/parent/cls"));
    device_destroy(cls, MKDEV(5, 2));
    EXPECT_FALSE(sysfs_exists("devices/parent/cls")) << "the last device takes the glue directory along";
    device_unregister(v0);
    class_destroy(cls);
    EXPECT_FALSE(sysfs_exists("class/cls"));
    class_destroy(ERR_PTR<class_>(-ENOMEM));
}

TEST_F(DriverCore, DriverOverrideStrings)
{
    fake_dev *d = add_dev("ov0", "none");
    const char *override = nullptr;
    struct {
        const char *input;
        size_t len;
        int err;
        const char *want;
    } cases[] = {
        {"drv\n", 4, 0, "drv"}, {"other", 5, 0, "other"}, {"\n", 1, 0, nullptr},
        {"x", 1, 0, "x"},      {"", 0, 0, nullptr},      {"x", 4095, -EINVAL, nullptr},
    };
    for (auto &c : cases) {
        EXPECT_EQ(driver_set_override(&d->dev, &override, c.input, c.len), c.err) << c.input;
        if (c.err)
            continue;
        if (c.want)
            EXPECT_STREQ(override, c.want);
        else
            EXPECT_EQ(override, nullptr) << c.input;
    }
    kfree(override);
}

TEST(DeviceAttrHelpers, StoreIntChecksTheRange)
{
    int value = 7;
    dev_ext_attr ea = {{{"v", 0644}, device_show_int, device_store_int}, &value};
    struct {
        const char *text;
        ssize_t result;
        int value;
    } cases[] = {{"0x80000000", -EINVAL, 7}, {"-0x80000000", 11, INT_MIN}, {"12", 2, 12}, {"zz", -EINVAL, 12}};
    for (auto &c : cases) {
        EXPECT_EQ(device_store_int(nullptr, &ea.attr, c.text, strlen(c.text)), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

} // namespace
