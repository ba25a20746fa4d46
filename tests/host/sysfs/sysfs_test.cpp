// Sysfs attribute files, binary files, sets, links and the formatting
// helpers, driven through the file operations of their nodes.
#include "sysfs_env.h"
#include "kernel_env.h"
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/slab.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// A kobject whose attributes answer with a scripted show result and record
// what store received.
struct probe_obj {
    kobject kobj;
    ssize_t show_result = 0;
    char show_fill = 'a';
    int stores = 0;
    std::string stored;
};

probe_obj *to_probe(kobject *k) { return container_of(k, &probe_obj::kobj); }

ssize_t probe_show(kobject *k, attribute *, char *buf)
{
    probe_obj *p = to_probe(k);
    if (p->show_result > 0)
        memset(buf, p->show_fill, static_cast<size_t>(std::min<ssize_t>(p->show_result, 4096)));
    return p->show_result;
}

ssize_t probe_store(kobject *k, attribute *, const char *buf, size_t count)
{
    probe_obj *p = to_probe(k);
    p->stores++;
    p->stored.assign(buf, count);
    EXPECT_EQ(buf[count], '\0') << "store gets a terminated copy";
    return static_cast<ssize_t>(count);
}

const sysfs_ops rw_ops = {probe_show, probe_store};
const sysfs_ops ro_ops = {probe_show, nullptr};
void probe_release(kobject *k) { delete to_probe(k); }
const kobj_type rw_type = {.release = probe_release, .sysfs_ops = &rw_ops};
const kobj_type ro_type = {.release = probe_release, .sysfs_ops = &ro_ops};

struct SysfsFiles : ::testing::Test {
    probe_obj *obj = nullptr;
    attribute attr = {"value", 0644};
    attribute big = {"big", 0644 | SYSFS_PREALLOC};

    void SetUp() override
    {
        sysfs_env_init();
        obj = make("obj", &rw_type);
        kovra_take_log();
    }
    void TearDown() override
    {
        kobject_del(&obj->kobj);
        kobject_put(&obj->kobj);
    }
    probe_obj *make(const char *name, const kobj_type *type)
    {
        auto *p = new probe_obj;
        memset(&p->kobj, 0, sizeof(p->kobj));
        EXPECT_EQ(kobject_init_and_add(&p->kobj, type, nullptr, "%s", name), 0);
        return p;
    }
    kernfs_node *node(kobject *k, const char *name) { return kernfs_find_and_get(k->sd, name); }
};

TEST_F(SysfsFiles, ShowIsBoundedToOnePage)
{
    ASSERT_EQ(sysfs_create_file(&obj->kobj, &attr), 0);
    ASSERT_EQ(sysfs_create_file(&obj->kobj, &big), 0);
    struct {
        const char *file;
        ssize_t show;
        size_t want_len;
        bool warns;
    } cases[] = {
        {"value", 5, 5, false},      {"value", 4095, 4095, false}, {"value", 5000, 4095, true},
        {"value", -EIO, 0, false},   {"big", 4096, 4095, true},     {"big", 7, 7, false},
    };
    for (auto &c : cases) {
        obj->show_result = c.show;
        kernfs_node *kn = node(&obj->kobj, c.file);
        env_open o;
        env_open_node(o, kn, true, false);
        ASSERT_EQ(o.open_error, 0);
        std::string out;
        const ssize_t n = env_read(o, out);
        if (c.show < 0)
            EXPECT_EQ(n, c.show);
        else
            EXPECT_EQ(out.size(), c.want_len) << c.file << " " << c.show;
        const bool warned = kovra_take_log().find("fill_read_buffer:") != std::string::npos;
        EXPECT_EQ(warned, c.warns) << c.file << " " << c.show;
        env_close(o);
        kernfs_put(kn);
    }
}

TEST_F(SysfsFiles, ReadsAtAnOffsetSeeTheRestOfTheContent)
{
    ASSERT_EQ(sysfs_create_file(&obj->kobj, &attr), 0);
    ASSERT_EQ(sysfs_create_file(&obj->kobj, &big), 0);
    obj->show_result = 10;
    for (const char *name : {"value", "big"}) {
        kernfs_node *kn = node(&obj->kobj, name);
        env_open o;
        env_open_node(o, kn, true, false);
        std::string out;
        EXPECT_EQ(env_read(o, out, 4, 8), 2) << name;
        EXPECT_EQ(env_read(o, out, 4, 10), 0) << name;
        EXPECT_EQ(env_read(o, out, 3, 0), 3) << name;
        env_close(o);
        kernfs_put(kn);
    }
}

TEST_F(SysfsFiles, WritesReachStoreTerminatedAndCut)
{
    ASSERT_EQ(sysfs_create_file(&obj->kobj, &attr), 0);
    kernfs_node *kn = node(&obj->kobj, "value");
    env_open o;
    env_open_node(o, kn, false, true);
    ASSERT_EQ(o.open_error, 0);
    EXPECT_EQ(env_write(o, ""), 0);
    EXPECT_EQ(obj->stores, 0) << "an empty write never calls store";
    EXPECT_EQ(env_write(o, "42\n"), 3);
    EXPECT_EQ(obj->stored, "42\n");
    EXPECT_EQ(env_write(o, std::string(10000, 'x')), 4096);
    EXPECT_EQ(obj->stored.size(), 4096u);
    env_close(o);
    kernfs_put(kn);
}

TEST_F(SysfsFiles, OpenChecksTheOperationsNotJustTheMode)
{
    probe_obj *ro = make("ro", &ro_type);
    attribute writable = {"w", 0644};
    ASSERT_EQ(sysfs_create_file(&ro->kobj, &writable), 0);
    kernfs_node *kn = node(&ro->kobj, "w");
    struct {
        bool read, write;
        int err;
    } cases[] = {{true, false, 0}, {false, true, -EACCES}, {true, true, -EACCES}};
    for (auto &c : cases) {
        env_open o;
        env_open_node(o, kn, c.read, c.write);
        EXPECT_EQ(o.open_error, c.err) << c.read << c.write;
        env_close(o);
    }
    kernfs_put(kn);
    kobject_del(&ro->kobj);
    kobject_put(&ro->kobj);
}

TEST_F(SysfsFiles, RemovedFilesRefuseReadsAndWrites)
{
    ASSERT_EQ(sysfs_create_file(&obj->kobj, &attr), 0);
    kernfs_node *kn = node(&obj->kobj, "value");
    env_open o;
    env_open_node(o, kn, true, true);
    ASSERT_EQ(o.open_error, 0);
    sysfs_remove_file(&obj->kobj, &attr);
    std::string out;
    EXPECT_EQ(env_read(o, out), -ENODEV);
    EXPECT_EQ(env_write(o, "1"), -ENODEV);
    EXPECT_EQ(obj->stores, 0);
    env_close(o);
    env_open again;
    env_open_node(again, kn, true, false);
    EXPECT_EQ(again.open_error, -ENODEV);
    env_close(again);
    kernfs_put(kn);
}

struct bin_store {
    char data[100];
};
bin_store blob;

ssize_t blob_read(file *, kobject *, bin_attr *, char *buf, loff_t off, size_t count)
{
    memcpy(buf, blob.data + off, count);
    return static_cast<ssize_t>(count);
}
ssize_t blob_write(file *, kobject *, bin_attr *, char *buf, loff_t off, size_t count)
{
    memcpy(blob.data + off, buf, count);
    return static_cast<ssize_t>(count);
}

TEST_F(SysfsFiles, BinaryFilesStayInsideTheirSize)
{
    bin_attr b = {{"blob", 0644}, sizeof(blob.data), nullptr, nullptr, blob_read, blob_write, nullptr};
    for (int i = 0; i < 100; i++)
        blob.data[i] = static_cast<char>(i);
    ASSERT_EQ(sysfs_create_bin_file(&obj->kobj, &b), 0);
    kernfs_node *kn = node(&obj->kobj, "blob");
    env_open o;
    env_open_node(o, kn, true, true);
    std::string out;
    EXPECT_EQ(env_read(o, out, 50, 80), 20);
    EXPECT_EQ(out[0], 80);
    EXPECT_EQ(env_read(o, out, 50, 100), 0);
    EXPECT_EQ(env_write(o, "abc", 100), -EFBIG);
    EXPECT_EQ(env_write(o, "abc", 98), 2);
    EXPECT_EQ(blob.data[99], 'b');
    env_close(o);
    kernfs_put(kn);
    sysfs_remove_bin_file(&obj->kobj, &b);
}

attribute g_one = {"one", 0644};
attribute g_two = {"two", 0777};
attribute *g_attrs[] = {&g_one, &g_two, nullptr};
bool hide_one;
umode_t g_visible(kobject *, attribute *a, int) { return hide_one && a == &g_one ? 0 : a->mode; }

TEST_F(SysfsFiles, AttributeSets)
{
    const sysfs_attr_set grp = {"grp", g_visible, nullptr, g_attrs, nullptr};
    hide_one = false;
    ASSERT_EQ(sysfs_create_group(&obj->kobj, &grp), 0);
    EXPECT_NE(kovra_take_log().find("Attribute two: Invalid permissions 0777"), std::string::npos);
    EXPECT_TRUE(sysfs_exists("obj/grp/one"));
    kernfs_node *two = sysfs_lookup("obj/grp/two");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->mode & 0777, 0664);
    kernfs_put(two);

    EXPECT_EQ(sysfs_create_group(&obj->kobj, &grp), -EEXIST);
    EXPECT_NE(kovra_take_log().find("cannot create duplicate filename '/obj/grp'"), std::string::npos);

    hide_one = true;
    ASSERT_EQ(sysfs_update_group(&obj->kobj, &grp), 0);
    EXPECT_FALSE(sysfs_exists("obj/grp/one"));
    EXPECT_TRUE(sysfs_exists("obj/grp/two"));

    sysfs_remove_group(&obj->kobj, &grp);
    EXPECT_FALSE(sysfs_exists("obj/grp"));
    const sysfs_attr_set none = {"none", nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(sysfs_create_group(&obj->kobj, &none), -EINVAL);
}

TEST_F(SysfsFiles, LinksNeedALiveTarget)
{
    probe_obj *target = make("target", &rw_type);
    ASSERT_EQ(sysfs_create_link(&obj->kobj, &target->kobj, "to"), 0);
    EXPECT_EQ(sysfs_link_target("obj/to"), "target");
    EXPECT_EQ(sysfs_create_link(&obj->kobj, &target->kobj, "to"), -EEXIST);
    kovra_take_log();
    EXPECT_EQ(sysfs_rename_link_ns(&obj->kobj, &target->kobj, "to", "renamed", nullptr), 0);
    EXPECT_TRUE(sysfs_exists("obj/renamed"));
    kobject_del(&target->kobj);
    EXPECT_EQ(sysfs_create_link(&obj->kobj, &target->kobj, "again"), -ENOENT);
    sysfs_remove_link(&obj->kobj, "renamed");
    EXPECT_FALSE(sysfs_exists("obj/renamed"));
    kobject_put(&target->kobj);
}

TEST(SysfsEmit, WritesWithinThePage)
{
    char *page = static_cast<char *>(aligned_alloc(4096, 4096));
    EXPECT_EQ(sysfs_emit(page, "%d\n", 42), 3);
    EXPECT_STREQ(page, "42\n");
    EXPECT_EQ(sysfs_emit_at(page, 3, "%s", "x"), 1);
    EXPECT_STREQ(page, "42\nx");
    EXPECT_EQ(sysfs_emit_at(page, 4094, "%s", "abc"), 1) << "truncated at the page end";
    kovra_take_log();
    struct {
        char *buf;
        int at;
        const char *warning;
    } bad[] = {
        {page, 4096, "invalid sysfs_emit_at"},
        {page, -1, "invalid sysfs_emit_at"},
        {page + 1, 0, "invalid sysfs_emit_at"},
    };
    for (auto &b : bad) {
        EXPECT_EQ(sysfs_emit_at(b.buf, b.at, "x"), 0) << b.at;
        EXPECT_NE(kovra_take_log().find(b.warning), std::string::npos) << b.at;
    }
    EXPECT_EQ(sysfs_emit(page + 8, "x"), 0);
    EXPECT_NE(kovra_take_log().find("invalid sysfs_emit:"), std::string::npos);
    free(page);
}

} // namespace
