// Kobjects and ksets on a stand-in sysfs; uevent environments; dynamic
// debug queries.

#include <kovra/dynamic_debug.h>
#include <kovra/errno.h>
#include <kovra/kobject.h>
#include <kovra/slab.h>

#include "iov_host.h"
#include "kernel_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

void kobj_ns_host_reset();

namespace {

std::vector<std::string> released;
std::vector<std::string> events; // "ACTION=... DEVPATH=..." of each event seen by the hook

struct thing {
    kobject kobj;
};
void thing_release(kobject *k)
{
    released.push_back(k->name ? k->name : "");
    delete container_of(k, &thing::kobj);
}
const kobj_type thing_ktype = {.release = thing_release};

int record_uevent(const kobject *, uevent_env_record *env)
{
    std::string s;
    for (int i = 0; i < env->envp_idx; i++)
        s += std::string(i ? " " : "") + env->envp[i];
    events.push_back(s);
    return 0;
}
const kset_uevent_hooks record_hooks = {.uevent = record_uevent};

class Kobj : public ::testing::Test {
protected:
    void SetUp() override
    {
        released.clear();
        events.clear();
        kovra_take_log();
    }
    thing *make(const char *name, kobject *parent, kset *k = nullptr, int *err = nullptr)
    {
        auto *t = new thing{};
        t->kobj.kset = k;
        kobject_init(&t->kobj, &thing_ktype);
        int e = kobject_add(&t->kobj, parent, "%s", name);
        if (err)
            *err = e;
        return t;
    }
};

TEST_F(Kobj, NamesPathsAndDirectories)
{
    thing *a = make("a", nullptr);
    thing *b = make("x/y", &a->kobj);
    EXPECT_STREQ(b->kobj.name, "x!y");
    char *path = kobject_get_path(&b->kobj, GFP_KERNEL);
    EXPECT_STREQ(path, "/a/x!y");
    kfree(path);
    path = kobject_get_path(&a->kobj, GFP_KERNEL);
    EXPECT_STREQ(path, "/a");
    kfree(path);
    auto dirs = iov_host_sysfs_dirs();
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/a/x!y"), dirs.end());

    // Same name in the same directory.
    int err;
    thing *dup = make("x/y", &a->kobj, nullptr, &err);
    EXPECT_EQ(err, -EEXIST);
    EXPECT_NE(kovra_take_log().find("kobject_add_internal failed for x!y with -EEXIST, don't try to register "
                                    "things with the same name in the same directory."),
              std::string::npos);
    EXPECT_FALSE(dup->kobj.state_in_sysfs);
    EXPECT_EQ(dup->kobj.parent, nullptr);
    EXPECT_EQ(refcount_read(&a->kobj.refcount), 2u); // only b holds a
    kobject_put(&dup->kobj);

    thing *empty = make("", &a->kobj, nullptr, &err);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_FALSE(empty->kobj.state_in_sysfs);
    kobject_put(&empty->kobj);

    EXPECT_EQ(kobject_rename(&b->kobj, "c"), 0);
    path = kobject_get_path(&b->kobj, GFP_KERNEL);
    EXPECT_STREQ(path, "/a/c");
    kfree(path);
    EXPECT_EQ(kobject_rename(&a->kobj, "top"), -EINVAL); // no parent

    // b's last put releases b, then drops its reference on a.
    kobject_put(&b->kobj);
    EXPECT_EQ(released, (std::vector<std::string>{"x!y", "", "c"}));
    EXPECT_EQ(refcount_read(&a->kobj.refcount), 1u);
    kobject_put(&a->kobj);
    EXPECT_EQ(released.back(), "a");
    EXPECT_TRUE(iov_host_sysfs_dirs().empty());
}

TEST_F(Kobj, KsetMembershipLookupAndEvents)
{
    kset *k = kset_create_and_add("devs", &record_hooks, nullptr);
    ASSERT_NE(k, nullptr);
    thing *m = make("m", nullptr, k);
    EXPECT_EQ(m->kobj.parent, &k->kobj);
    auto dirs = iov_host_sysfs_dirs();
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/devs/m"), dirs.end());

    kobject *found = kset_find_obj(k, "m");
    EXPECT_EQ(found, &m->kobj);
    kobject_put(found);
    EXPECT_EQ(kset_find_obj(k, "nope"), nullptr);

    u64 seq = uevent_seqnum;
    EXPECT_EQ(kobject_uevent(&m->kobj, KOBJ_ADD), 0);
    EXPECT_EQ(uevent_seqnum, seq + 1);
    // A top-level kset belongs to no kset: its own add event had nowhere to go.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "ACTION=add DEVPATH=/devs/m SUBSYSTEM=devs");

    // The last put of an announced kobject announces its removal first.
    kobject_put(&m->kobj);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "ACTION=remove DEVPATH=/devs/m SUBSYSTEM=devs");
    EXPECT_EQ(released, (std::vector<std::string>{"m"}));

    // A member whose count reached zero is not found, even if a later one
    // has the same name.
    thing *z = make("z", nullptr, k);
    thing *z2 = make("z2", nullptr, k);
    refcount_set(&z->kobj.refcount, 0);
    kobject_set_name(&z2->kobj, "z");
    EXPECT_EQ(kset_find_obj(k, "z"), nullptr);
    refcount_set(&z->kobj.refcount, 1);
    kobject_put(&z->kobj);
    kobject_put(&z2->kobj);
    kset_unregister(k);
    EXPECT_TRUE(iov_host_sysfs_dirs().empty());
}

TEST_F(Kobj, EventWithoutKsetOrSubsystem)
{
    thing *lone = make("lone", nullptr);
    EXPECT_EQ(kobject_uevent(&lone->kobj, KOBJ_CHANGE), -EINVAL);
    kset_uevent_hooks no_name = {.name = [](const kobject *) -> const char * { return nullptr; },
                                 .uevent = record_uevent};
    kset *k = kset_create_and_add("s", &no_name, nullptr);
    thing *m = make("m", nullptr, k);
    u64 seq = uevent_seqnum;
    EXPECT_EQ(kobject_uevent(&m->kobj, KOBJ_CHANGE), 0);
    EXPECT_EQ(uevent_seqnum, seq);
    EXPECT_TRUE(events.empty());
    kobject_put(&m->kobj);
    kset_unregister(k);
    kobject_put(&lone->kobj);
}

TEST_F(Kobj, UeventVariableLimits)
{
    auto *env = static_cast<uevent_env_record *>(kzalloc(sizeof(uevent_env_record), GFP_KERNEL));
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(add_uevent_var(env, "K%d=v", i), 0);
    EXPECT_EQ(add_uevent_var(env, "K=v"), -ENOMEM);
    EXPECT_NE(kovra_take_log().find("add_uevent_var: too many keys"), std::string::npos);
    memset(env, 0, sizeof(*env));
    std::string big(2046, 'x');
    EXPECT_EQ(add_uevent_var(env, "%s", big.c_str()), 0);
    EXPECT_EQ(env->buflen, 2047);
    EXPECT_EQ(add_uevent_var(env, "%s", "y"), -ENOMEM);
    EXPECT_EQ(env->envp_idx, 1);
    EXPECT_NE(kovra_take_log().find("add_uevent_var: buffer size too small"), std::string::npos);

    memset(env, 0, sizeof(*env));
    for (const char *v : {"A=1", "MODALIAS=x", "B=2", "MODALIAS=yy", "C=3"})
        add_uevent_var(env, "%s", v);
    zap_modalias_env(env);
    ASSERT_EQ(env->envp_idx, 3);
    EXPECT_STREQ(env->envp[0], "A=1");
    EXPECT_STREQ(env->envp[1], "B=2");
    EXPECT_STREQ(env->envp[2], "C=3");
    EXPECT_EQ(env->buflen, 12);
    kfree(env);
}

TEST_F(Kobj, SyntheticEvents)
{
    kset *k = kset_create_and_add("syn", &record_hooks, nullptr);
    thing *m = make("m", nullptr, k);
    events.clear();
    const std::string uuid = "12345678-1234-1234-1234-123456789abc";
    struct {
        std::string text;
        int ret;
        std::string event;
        const char *warning;
    } const cases[] = {
        {"add\n", 0, "ACTION=add DEVPATH=/syn/m SUBSYSTEM=syn SYNTH_UUID=0", nullptr},
        {"add " + uuid + " A=1 B=x", 0,
         "ACTION=add DEVPATH=/syn/m SUBSYSTEM=syn SYNTH_UUID=12345678-1234-1234-1234-123456789abc SYNTH_ARG_A=1 "
         "SYNTH_ARG_B=x",
         nullptr},
        {"change " + uuid + "\n", 0, "ACTION=change DEVPATH=/syn/m SUBSYSTEM=syn SYNTH_UUID=" + uuid, nullptr},
        {"add " + uuid + " ", -EINVAL, "", "incorrect uevent action arguments"},
        {"add " + uuid + " A=", -EINVAL, "", "incorrect uevent action arguments"},
        {"add " + uuid + " A-1=2", -EINVAL, "", "incorrect uevent action arguments"},
        {"add 12345678", -EINVAL, "", "incorrect uevent action arguments"},
        {"ad", -EINVAL, "", "unknown uevent action string"},
        {"\n", -EINVAL, "", "unknown uevent action string"},
    };
    for (auto &c : cases) {
        events.clear();
        EXPECT_EQ(kobject_synth_uevent(&m->kobj, c.text.data(), c.text.size()), c.ret) << c.text;
        if (!c.event.empty()) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0], c.event);
        }
        std::string log = kovra_take_log();
        if (c.warning)
            EXPECT_NE(log.find(std::string("synth uevent: /syn/m: ") + c.warning), std::string::npos) << log;
    }
    kobject_put(&m->kobj);
    kset_unregister(k);
}

TEST_F(Kobj, NamespaceTypeRegistry)
{
    kobj_ns_host_reset();
    kobj_ns_type net = {.type = KOBJ_NS_TYPE_NET};
    kobj_ns_type none = {.type = KOBJ_NS_TYPE_NONE}, two = {.type = KOBJ_NS_TYPES};
    EXPECT_EQ(kobj_ns_type_registered(KOBJ_NS_TYPE_NET), 0);
    EXPECT_EQ(kobj_ns_type_register(&net), 0);
    EXPECT_EQ(kobj_ns_type_register(&net), -EBUSY);
    EXPECT_EQ(kobj_ns_type_register(&none), -EINVAL);
    EXPECT_EQ(kobj_ns_type_register(&two), -EINVAL);
    EXPECT_EQ(kobj_ns_type_registered(KOBJ_NS_TYPE_NET), 1);
    EXPECT_EQ(kobj_ns_grab_current(KOBJ_NS_TYPE_NONE), nullptr);
    kobj_ns_host_reset();
}

// Dynamic debug.
dyndbg_site sites[] = {
    {"foo", "probe_one", "drivers/x.c", "open %d\n", 10, DYNDBG_CLASS_DFLT, 0},
    {"foo", "probe_two", "drivers/x.c", "reopen\n", 15, DYNDBG_CLASS_DFLT, 0},
    {"foo", "remove", "drivers/x.c", "open late\n", 25, DYNDBG_CLASS_DFLT, 0},
    {"foo", "remove", "drivers/x.c", "classed\n", 12, 0, 0},
    {"bar", "bar_fn", "lib/bar.c", "bar msg\n", 5, DYNDBG_CLASS_DFLT, 0},
};

class Dyndbg : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static dyndbg_info foo = {sites, nullptr, 4, 0}, bar = {sites + 4, nullptr, 1, 0};
        ASSERT_EQ(ddebug_add_module(&foo, "foo"), 0);
        ASSERT_EQ(ddebug_add_module(&bar, "bar"), 0);
    }
    int exec(const char *q, const char *mod = nullptr)
    {
        std::string s = q;
        return ddebug_exec_queries(s.data(), mod);
    }
    std::string flags()
    {
        std::string out;
        for (auto &s : sites)
            out += std::to_string(s.flags) + ",";
        return out;
    }
    void SetUp() override
    {
        for (auto &s : sites)
            s.flags = 0;
        kovra_take_log();
    }
};

TEST_F(Dyndbg, QueriesSelectSites)
{
    struct {
        const char *query;
        int matches;
        const char *flags;
    } const cases[] = {
        {"module foo +p", 3, "1,1,1,0,0,"},
        {"file drivers/x.c:10-20 +pf", 2, "5,5,0,0,0,"},
        {"file x.c:probe* +p", 2, "1,1,0,0,0,"},
        {"format ^open +p", 2, "1,0,1,0,0,"},
        {"format open +p", 3, "1,1,1,0,0,"},
        {"line 15- +l", 2, "0,8,8,0,0,"},
        {"line -12 +t", 2, "16,0,0,0,16,"},
        {"func bar_fn +m", 1, "0,0,0,0,2,"},
        {"+p ; module bar =pmflt", 5, "1,1,1,0,31,"},
        {"# just a comment\n", 0, "0,0,0,0,0,"},
        {"module nomatch +p", 0, "0,0,0,0,0,"},
    };
    for (auto c : cases) {
        SetUp();
        EXPECT_EQ(exec(c.query), c.matches) << c.query;
        EXPECT_EQ(flags(), c.flags) << c.query;
    }
    exec("+pfl");
    EXPECT_EQ(exec("module foo -p"), 3);
    EXPECT_EQ(flags(), "12,12,12,0,13,");
    EXPECT_EQ(exec("module foo =_"), 3);
    EXPECT_EQ(flags(), "0,0,0,0,13,");
    // The caller's module is the default.
    EXPECT_EQ(exec("+p", "bar"), 1);
}

TEST_F(Dyndbg, ParseErrors)
{
    struct {
        const char *query;
        const char *message;
    } const cases[] = {
        {"line 20-10 +p", "last-line:10 < 1st-line:20"},
        {"func a func b +p", "match-spec:func val:a overridden by b"},
        {"a b c d e f g h i +p", "too many words, legal max <=9"},
        {"module foo +x", "unknown flag 'x'"},
        {"module foo p", "bad flag-op p, at start of p"},
        {"module +p", "expecting pairs of match-spec <value>"},
        {"color red +p", "unknown keyword \"color\""},
        {"line x +p", "bad line-number: x"},
        {"line 1 line 2 +p", "match-spec: line used 2x"},
        {"format 'open +p", "unclosed quote: open +p"},
    };
    for (auto c : cases) {
        EXPECT_EQ(exec(c.query), -EINVAL) << c.query;
        std::string log = kovra_take_log();
        EXPECT_NE(log.find(c.message), std::string::npos) << c.query << ": " << log;
        EXPECT_EQ(flags(), "0,0,0,0,0,");
    }
    // A later failing query decides the result even after matches.
    EXPECT_EQ(exec("module foo +p; module foo +q"), -EINVAL);
    EXPECT_EQ(exec("format 'reopen' +p"), 1);
    EXPECT_EQ(ddebug_remove_module("foo-copy"), -ENOENT);
}

} // namespace
