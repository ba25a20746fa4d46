// The capability rules: capset limits, what exec does to the sets, the
// capability prctl options, and who may trace or re-prioritise whom.
#include <gtest/gtest.h>

#include <cstring>

#include "security_env.h"

#include <kovra/binfmts.h>
#include <kovra/errno.h>
#include <kovra/security.h>

namespace {

constexpr kernel_cap_t B(int cap) { return 1ULL << cap; }
constexpr kernel_cap_t ALL = CAP_VALID_MASK;

struct CurrentCred {
    cred c;
    explicit CurrentCred(const cred &init) : c(init) { set_current_cred(&c); }
    ~CurrentCred() { set_current_cred(&init_cred); }
};

TEST(Capset, Limits)
{
    struct Case {
        const char *what;
        kernel_cap_t caller_eff, oldI, oldP, bset, E, I, P;
        int err;
    };
    const kernel_cap_t k = B(CAP_KILL), n = B(CAP_SYS_NICE), t = B(CAP_SYS_TIME);
    for (const Case &c : std::initializer_list<Case>{
             {"drop everything", 0, k, k | n, ALL, 0, 0, 0, 0},
             {"keep within permitted", 0, 0, k | n, ALL, k, k, k | n, 0},
             {"inheritable beyond I+P needs SETPCAP", 0, 0, k, ALL, 0, t, k, -EPERM},
             {"SETPCAP allows inheritable beyond P", B(CAP_SETPCAP), 0, k, ALL, 0, t, k, 0},
             {"never beyond the bounding set", B(CAP_SETPCAP), 0, k, k, 0, t, k, -EPERM},
             {"permitted cannot grow", 0, 0, k, ALL, 0, 0, k | n, -EPERM},
             {"effective within new permitted", 0, 0, k | n, ALL, n, 0, k, -EPERM},
         }) {
        cred caller = make_cred(1000, 0, c.caller_eff);
        CurrentCred cur(caller);
        cred old = make_cred(1000, c.oldP, 0, c.oldI, c.bset);
        cred nw = old;
        nw.cap_ambient = k | n;
        EXPECT_EQ(cap_capset(&nw, &old, &c.E, &c.I, &c.P), c.err) << c.what;
        if (c.err == 0) {
            EXPECT_EQ(nw.cap_effective, c.E) << c.what;
            EXPECT_EQ(nw.cap_permitted, c.P) << c.what;
            EXPECT_EQ(nw.cap_ambient, (k | n) & c.P & c.I) << c.what;
        }
    }
}

// What exec of a program does: the set-user-id bit has already put the
// file's owner in euid (set-id), and no file carries capabilities.
TEST(ExecCreds, Transitions)
{
    struct Case {
        const char *what;
        kuid_t uid, new_euid;
        kernel_cap_t oldP, oldI, bset, ambient;
        unsigned securebits;
        int unsafe;
        kernel_cap_t P, E;
        kuid_t euid;
        bool secure, pers_clear;
    };
    const kernel_cap_t k = B(CAP_KILL);
    for (const Case &c : std::initializer_list<Case>{
             {"root runs a program", 0, 0, ALL, 0, ALL, 0, 0, 0, ALL, ALL, 0, false, false},
             {"root, bounding set shrunk", 0, 0, ALL, 0, k, 0, 0, 0, k, k, 0, false, false},
             {"user runs a plain program", 1000, 1000, 0, 0, ALL, 0, 0, 0, 0, 0, 1000, false, false},
             {"user runs set-uid root", 1000, 0, 0, 0, ALL, 0, 0, 0, ALL, ALL, 0, true, true},
             {"set-uid root with noroot", 1000, 0, 0, 0, ALL, 0, SECBIT_NOROOT, 0, 0, 0, 0, true,
              false},
             {"set-uid root while shared", 1000, 0, 0, 0, ALL, 0, 0, LSM_UNSAFE_SHARE, 0, 0, 1000,
              true, true},
             {"set-uid root under no_new_privs", 1000, 0, 0, 0, ALL, 0, 0, LSM_UNSAFE_NO_NEW_PRIVS,
              0, 0, 1000, true, true},
             {"set-uid to another user drops ambient", 1000, 1001, k, k, ALL, k, 0, 0, 0, 0, 1001,
              true, false},
             {"ambient survives a plain exec", 1000, 1000, k, k, ALL, k, 0, 0, k, k, 1000, false,
              false},
             {"root keeping caps as non-root uid", 1000, 1000, ALL, 0, ALL, 0, 0, 0, 0, 0, 1000,
              false, false},
         }) {
        cred old = make_cred(c.uid, c.oldP, c.oldP, c.oldI, c.bset);
        old.cap_ambient = c.ambient;
        old.securebits = c.securebits | SECBIT_KEEP_CAPS;
        CurrentCred cur(old);
        cred nw = old;
        nw.euid = c.new_euid;
        bprm b{};
        b.new_cred = &nw;
        b.unsafe_mask = c.unsafe;
        EXPECT_EQ(cap_bprm_creds_from_file(&b, nullptr), 0) << c.what;
        EXPECT_EQ(nw.cap_permitted, c.P) << c.what;
        EXPECT_EQ(nw.cap_effective, c.E) << c.what;
        EXPECT_EQ(nw.euid, c.euid) << c.what;
        EXPECT_EQ(nw.suid, c.euid) << c.what;
        EXPECT_EQ(nw.fsuid, c.euid) << c.what;
        EXPECT_EQ(bool(b.secure_exec), c.secure) << c.what;
        EXPECT_EQ(b.personality_clear == PER_CLEAR_ON_SETID, c.pers_clear) << c.what;
        EXPECT_EQ(nw.securebits & SECBIT_KEEP_CAPS, 0u) << c.what;
    }
}

TEST(CapPrctl, Options)
{
    struct Case {
        const char *what;
        kernel_cap_t eff, P, I;
        unsigned securebits;
        int option;
        unsigned long a2, a3, a4, a5;
        int ret;
    };
    const int K = CAP_KILL;
    for (const Case &c : std::initializer_list<Case>{
             {"unknown option", ALL, ALL, 0, 0, 99, 0, 0, 0, 0, -ENOSYS},
             {"keep-caps argument checked first", 0, 0, 0, SECBIT_KEEP_CAPS_LOCKED, PR_SET_KEEPCAPS,
              2, 0, 0, 0, -EINVAL},
             {"keep-caps locked", 0, 0, 0, SECBIT_KEEP_CAPS_LOCKED, PR_SET_KEEPCAPS, 1, 0, 0, 0,
              -EPERM},
             {"keep-caps set", 0, 0, 0, 0, PR_SET_KEEPCAPS, 1, 0, 0, 0, 0},
             {"bounding read", 0, 0, 0, 0, PR_CAPBSET_READ, CAP_KILL, 0, 0, 0, 1},
             {"bounding read past the last", 0, 0, 0, 0, PR_CAPBSET_READ, 41, 0, 0, 0, -EINVAL},
             {"bounding drop needs SETPCAP", 0, 0, 0, 0, PR_CAPBSET_DROP, K, 0, 0, 0, -EPERM},
             {"bounding drop", B(CAP_SETPCAP), 0, 0, 0, PR_CAPBSET_DROP, K, 0, 0, 0, 0},
             {"secure bits: bit 8", ALL, 0, 0, 0, PR_SET_SECUREBITS, 0x100, 0, 0, 0, -EPERM},
             {"secure bits: locked bit changes", ALL, 0, 0, 0x3, PR_SET_SECUREBITS, 0x2, 0, 0, 0,
              -EPERM},
             {"secure bits: lock released", ALL, 0, 0, 0x2, PR_SET_SECUREBITS, 0x0, 0, 0, 0, -EPERM},
             {"secure bits need SETPCAP", 0, 0, 0, 0, PR_SET_SECUREBITS, 0x10, 0, 0, 0, -EPERM},
             {"secure bits set", B(CAP_SETPCAP), 0, 0, 0, PR_SET_SECUREBITS, 0x30, 0, 0, 0, 0},
             {"ambient raise, not inheritable", 0, B(K), 0, 0, PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE,
              K, 0, 0, -EPERM},
             {"ambient raise forbidden by bit", 0, B(K), B(K), SECBIT_NO_CAP_AMBIENT_RAISE,
              PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, K, 0, 0, -EPERM},
             {"ambient raise", 0, B(K), B(K), 0, PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, K, 0, 0, 0},
             {"ambient bad cap", 0, 0, 0, 0, PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, 41, 0, 0,
              -EINVAL},
             {"ambient clear with junk", 0, 0, 0, 0, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 1, 0,
              0, -EINVAL},
             {"ambient bad op", 0, 0, 0, 0, PR_CAP_AMBIENT, 9, K, 0, 0, -EINVAL},
         }) {
        cred base = make_cred(1000, c.P, c.eff, c.I);
        base.securebits = c.securebits;
        CurrentCred cur(base);
        EXPECT_EQ(cap_task_prctl(c.option, c.a2, c.a3, c.a4, c.a5), c.ret) << c.what;
        if (c.ret == -EPERM || c.ret == -EINVAL)
            EXPECT_EQ(0, std::memcmp(&cur.c, &base, sizeof(base))) << c.what << ": changed on failure";
    }
}

TEST(CapPrctl, ChangesCommitted)
{
    cred base = make_cred(1000, B(CAP_KILL), B(CAP_SETPCAP), B(CAP_KILL));
    CurrentCred cur(base);
    EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, CAP_KILL, 0, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, CAP_KILL, 0, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_KILL, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_KILL, 0, 0), 1);
    EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_KILL, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_KILL, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);
    EXPECT_EQ(cap_task_prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), static_cast<int>(SECBIT_KEEP_CAPS));
}

TEST(CapTasks, TraceAndNice)
{
    struct Case {
        const char *what;
        kernel_cap_t callerP, callerE, targetP;
        unsigned mode;
        int trace, nice;
    };
    const kernel_cap_t k = B(CAP_KILL);
    for (const Case &c : std::initializer_list<Case>{
             {"target holds nothing more", k, 0, k, PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS, 0, 0},
             {"target holds more", 0, 0, k, PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS, -EPERM,
              -EPERM},
             {"fs credentials use effective", k, 0, k, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS,
              -EPERM, 0},
             {"SYS_PTRACE and SYS_NICE override", 0, B(CAP_SYS_PTRACE) | B(CAP_SYS_NICE), ALL,
              PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS, 0, 0},
         }) {
        CurrentCred cur(make_cred(1000, c.callerP, c.callerE));
        cred target_cred = make_cred(1000, c.targetP, 0);
        task_struct *target = task_with_cred(&target_cred);
        EXPECT_EQ(cap_ptrace_access_check(target, c.mode), c.trace) << c.what;
        EXPECT_EQ(cap_task_setnice(target, 5), c.nice) << c.what;
        free_task_with_cred(target);
    }
}

TEST(CapMisc, LowMappingsAndReserve)
{
    cred user = make_cred(1000, 0, 0);
    CurrentCred cur(user);
    forget_used_privilege();
    EXPECT_EQ(cap_mmap_addr(dac_mmap_min_addr), 0);
    EXPECT_EQ(cap_mmap_addr(0), -EPERM);
    EXPECT_EQ(cap_vm_enough_memory(nullptr, 1), 0);
    EXPECT_FALSE(used_privilege());
    cur.c.cap_effective = B(CAP_SYS_RAWIO) | B(CAP_SYS_ADMIN);
    EXPECT_EQ(cap_mmap_addr(0), 0);
    EXPECT_TRUE(used_privilege());
    EXPECT_EQ(cap_vm_enough_memory(nullptr, 1), 1);
    EXPECT_EQ(cap_inode_getsecurity(nullptr, "sekovra", nullptr, false), -EOPNOTSUPP);
}

// The capability module registered first decides through the dispatchers.
TEST(CapModule, ThroughTheHooks)
{
    registry_reset();
    registry_boot("", nullptr);
    cred user = make_cred(1000, B(CAP_KILL), B(CAP_KILL));
    CurrentCred cur(user);
    EXPECT_EQ(security_capable(&cur.c, nullptr, CAP_KILL, CAP_OPT_NONE), 0);
    EXPECT_EQ(security_capable(&cur.c, nullptr, CAP_SYS_ADMIN, CAP_OPT_NONE), -EPERM);
    EXPECT_EQ(security_task_prctl(PR_CAPBSET_READ, CAP_KILL, 0, 0, 0), 1);
    EXPECT_FALSE(security_vm_enough_memory_admin(nullptr, 1));

    cred root = make_cred(0, ALL, ALL);
    cred nw = root;
    nw.uid = nw.euid = nw.suid = 1000;
    EXPECT_EQ(security_task_fix_setuid(&nw, &root, LSM_SETID_RES), 0);
    EXPECT_EQ(nw.cap_permitted, 0u);
    registry_reset();
}

} // namespace
