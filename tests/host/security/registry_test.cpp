// Which modules run, in which order, with which blob offsets, and how the
// hook lists combine the modules' answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "security_env.h"
#include "support/kernel_env.h"

#include <kovra/errno.h>
#include <kovra/security.h>
#include <kovra/slab.h>

namespace {

std::vector<std::string> getprocattr_order()
{
    std::vector<std::string> names;
    for (hlist_node *n = lsm_hook_heads[LSM_HOOK_getprocattr].first; n; n = n->next)
        names.emplace_back(container_of(n, &lsm_hook_entry::list)->lsm);
    return names;
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        registry_reset();
        kovra_take_log();
    }
    void TearDown() override { registry_reset(); }
};

TEST_F(Registry, BuiltinOrderBlobsAndNames)
{
    registry_boot(nullptr, nullptr);
    EXPECT_EQ(init_calls, (std::vector<std::string>{"lockdown", "capability", "landlock", "yama",
                                                    "integrity", "apparmor", "tomoyo", "bpf"}));
    EXPECT_EQ(getprocattr_order(), (std::vector<std::string>{"lockdown", "landlock", "yama",
                                                             "integrity", "apparmor", "tomoyo",
                                                             "bpf"}));
    EXPECT_STREQ(lsm_names, "lockdown,capability,landlock,yama,integrity,apparmor,tomoyo,bpf");
    EXPECT_EQ(sekovra_enabled, 0);

    // apparmor, exclusive, was prepared first: sekovra's demands stay unsummed.
    const lsm_blob_sizes want{16, 48, 32, 16, 8, 0, 0, 48};
    EXPECT_EQ(0, std::memcmp(&blob_sizes, &want, sizeof(want)));
    const lsm_blob_sizes landlock{0, 0, 16, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(find_module("landlock")->blobs, &landlock, sizeof(landlock)));
    EXPECT_EQ(find_module("apparmor")->blobs->lbs_cred, 8);
    EXPECT_EQ(find_module("tomoyo")->blobs->lbs_task, 32);
    EXPECT_EQ(find_module("bpf")->blobs->lbs_inode, 24);
    EXPECT_EQ(find_module("sekovra")->blobs->lbs_cred, 24);
    EXPECT_NE(kovra_take_log().find("LSM: Security Framework initializing"), std::string::npos);
}

struct OrderCase {
    const char *lsm, *security;
    std::vector<std::string> inits; // after lockdown
    std::vector<std::string> log;   // lines expected with lsm.debug
};

TEST_F(Registry, OrderOptions)
{
    const std::vector<OrderCase> cases = {
        {"yama", nullptr, {"capability", "yama"},
         {"LSM: cmdline disabled: apparmor", "LSM: cmdline disabled: landlock"}},
        {"landlock,landlock", nullptr, {"capability", "landlock"}, {}},
        {"yama,,bpf,", nullptr, {"capability", "yama", "bpf"}, {"LSM: cmdline ignored: \n"}},
        {"capability,bpf", nullptr, {"capability", "bpf"}, {"LSM: cmdline ignored: capability"}},
        {"bpf,yama", "apparmor", {"capability", "bpf", "yama"},
         {"LSM: security= is ignored because it is superseded by lsm="}},
        {nullptr, "apparmor", {"capability", "landlock", "yama", "integrity", "apparmor", "bpf"},
         {"LSM: security=apparmor disabled: sekovra", "LSM: security=apparmor disabled: tomoyo"}},
        {nullptr, "tomoyo", {"capability", "landlock", "yama", "integrity", "tomoyo", "bpf"}, {}},
        {"sekovra,apparmor", nullptr, {"capability", "sekovra"},
         {"LSM: exclusive chosen: sekovra", "LSM: exclusive disabled: apparmor"}},
        {"nosuch", nullptr, {"capability"}, {"LSM: cmdline ignored: nosuch"}},
    };
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(std::string(c.lsm ? c.lsm : "-") + " / " + (c.security ? c.security : "-"));
        registry_reset();
        registry_boot(c.lsm, c.security, true);
        std::vector<std::string> want{"lockdown"};
        want.insert(want.end(), c.inits.begin(), c.inits.end());
        EXPECT_EQ(init_calls, want);
        const std::string log = kovra_take_log();
        for (const std::string &line : c.log)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST(LsmAppend, NamesList)
{
    struct Case {
        const char *list, *name, *want;
    };
    for (const Case &c : std::initializer_list<Case>{{nullptr, "a", "a"},
                                                     {"a", "a", "a"},
                                                     {"a,b", "b", "a,b"},
                                                     {"a,b", "a", "a,b,a"},
                                                     {"ab", "b", "ab,b"}}) {
        char *list = nullptr;
        if (c.list) {
            list = static_cast<char *>(kmalloc(std::strlen(c.list) + 1, GFP_KERNEL));
            std::strcpy(list, c.list);
        }
        EXPECT_EQ(lsm_append(c.name, &list), 0);
        EXPECT_STREQ(list, c.want) << (c.list ? c.list : "(null)") << " + " << c.name;
        kfree(list);
    }
}

// Dispatch, against hand-made entries.
int calls;
int refuse_acces(const cred *, user_namespace *, int, unsigned int) { ++calls; return -EACCES; }
int allow(const cred *, user_namespace *, int, unsigned int) { ++calls; return 0; }
int prctl_nosys(int, unsigned long, unsigned long, unsigned long, unsigned long) { ++calls; return -ENOSYS; }
int prctl_zero(int, unsigned long, unsigned long, unsigned long, unsigned long) { ++calls; return 0; }
int prctl_perm(int, unsigned long, unsigned long, unsigned long, unsigned long) { ++calls; return -EPERM; }
int param_used(fs_context *, fs_parameter *) { ++calls; return 0; }
int param_unknown(fs_context *, fs_parameter *) { ++calls; return -ENOPARAM; }
int param_bad(fs_context *, fs_parameter *) { ++calls; return -EINVAL; }
int getsec_no(inode *, const char *, void **, bool) { ++calls; return -EOPNOTSUPP; }
int getsec_size(inode *, const char *, void **, bool) { ++calls; return 20; }
int vm_yes(mm_struct *, long) { return 1; }
int vm_no(mm_struct *, long) { return 0; }

TEST_F(Registry, EmptyListsGiveDefaults)
{
    char *value = nullptr;
    EXPECT_EQ(security_capable(&init_cred, nullptr, CAP_SYS_ADMIN, CAP_OPT_NONE), 0);
    EXPECT_EQ(security_task_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), -ENOSYS);
    EXPECT_EQ(security_fs_context_parse_param(nullptr, nullptr), -ENOPARAM);
    EXPECT_EQ(security_inode_getsecurity(nullptr, "capability", nullptr, false), -EOPNOTSUPP);
    EXPECT_EQ(security_getprocattr(nullptr, nullptr, "current", &value), -EINVAL);
    EXPECT_TRUE(security_vm_enough_memory_admin(nullptr, 1));
}

TEST_F(Registry, CombiningRules)
{
    static lsm_hook_entry a[] = {LSM_HOOK_INIT(capable, refuse_acces),
                                 LSM_HOOK_INIT(task_prctl, prctl_nosys),
                                 LSM_HOOK_INIT(fs_context_parse_param, param_used),
                                 LSM_HOOK_INIT(inode_getsecurity, getsec_no),
                                 LSM_HOOK_INIT(vm_enough_memory, vm_no)};
    static lsm_hook_entry b[] = {LSM_HOOK_INIT(capable, allow),
                                 LSM_HOOK_INIT(task_prctl, prctl_zero),
                                 LSM_HOOK_INIT(fs_context_parse_param, param_unknown),
                                 LSM_HOOK_INIT(inode_getsecurity, getsec_size),
                                 LSM_HOOK_INIT(vm_enough_memory, vm_yes)};
    static lsm_hook_entry c[] = {LSM_HOOK_INIT(task_prctl, prctl_perm),
                                 LSM_HOOK_INIT(fs_context_parse_param, param_bad)};
    security_add_hooks(a, 5, "a");
    security_add_hooks(b, 5, "b");

    calls = 0;
    EXPECT_EQ(security_capable(&init_cred, nullptr, 0, 0), -EACCES);
    EXPECT_EQ(calls, 1) << "the walk stops at the first refusal";
    EXPECT_EQ(security_task_prctl(1, 0, 0, 0, 0), 0);
    EXPECT_EQ(security_fs_context_parse_param(nullptr, nullptr), 0);
    EXPECT_EQ(security_inode_getsecurity(nullptr, "x", nullptr, false), 20);
    EXPECT_FALSE(security_vm_enough_memory_admin(nullptr, 1));

    security_add_hooks(c, 2, "c");
    calls = 0;
    EXPECT_EQ(security_task_prctl(1, 0, 0, 0, 0), -EPERM);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(security_fs_context_parse_param(nullptr, nullptr), -EINVAL);
}

TEST_F(Registry, ProcattrByModuleName)
{
    registry_boot("bpf,yama", nullptr);
    char *value = nullptr;
    EXPECT_EQ(security_getprocattr(nullptr, "yama", "current", &value), 0);
    EXPECT_STREQ(value, "yama");
    EXPECT_EQ(security_getprocattr(nullptr, nullptr, "current", &value), 0);
    EXPECT_STREQ(value, "lockdown");
    EXPECT_EQ(security_getprocattr(nullptr, "apparmor", "current", &value), -EINVAL);
    EXPECT_EQ(getprocattr_order(), (std::vector<std::string>{"lockdown", "bpf", "yama"}));
}

TEST_F(Registry, NamesListAfterRepeatedRegistration)
{
    registry_boot("yama", nullptr);
    static lsm_hook_entry x[] = {LSM_HOOK_INIT(capable, allow)};
    security_add_hooks(x, 1, "yama");
    EXPECT_STREQ(lsm_names, "lockdown,capability,yama");
    security_add_hooks(x, 0, "other");
    security_add_hooks(x, 0, "yama");
    EXPECT_STREQ(lsm_names, "lockdown,capability,yama,other,yama");
}

} // namespace
