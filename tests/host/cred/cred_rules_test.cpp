// Who may become whom, what leaving root costs, which limit changes are
// allowed, and which getrandom flags are.
#include <gtest/gtest.h>

#include <kovra/cred.h>
#include <kovra/errno.h>

#include "../../../drivers/char/random_getrandom.h"
#include "../../../kernel/setid_rules.h"

namespace {

constexpr u32 N = ID_UNCHANGED;

bool privileged, asked;
bool probe(int)
{
    asked = true;
    return privileged;
}

enum class Call { set, re, res };

struct SetidCase {
    const char *what;
    Call call;
    id_quad old;
    u32 a, b, c;
    bool priv;
    int err;
    id_quad after;
    bool asks; // whether privilege had to be consulted
};

TEST(SetidRules, Table)
{
    const id_quad user = {1000, 1000, 1000, 1000};
    const id_quad setuid_prog = {1000, 0, 0, 0};   // real user, effective root
    const id_quad dropped = {1000, 1000, 0, 1000}; // root kept in the saved id
    for (const SetidCase &c : std::initializer_list<SetidCase>{
             {"setuid to own id", Call::set, user, 1000, 0, 0, false, 0, user, false},
             {"setuid to another id", Call::set, user, 2000, 0, 0, false, -EPERM, {}, true},
             {"setuid as root sets all", Call::set, {0, 0, 0, 0}, 5, 0, 0, true, 0, {5, 5, 5, 5}, true},
             {"setuid back to saved", Call::set, dropped, 0, 0, 0, false, 0, {1000, 0, 0, 0}, true},
             {"setreuid swap", Call::re, setuid_prog, 0, 1000, 0, false, 0, {0, 1000, 1000, 1000}, false},
             {"setreuid euid to saved", Call::re, dropped, N, 0, 0, false, 0, {1000, 0, 0, 0}, false},
             {"setreuid ruid to saved", Call::re, dropped, 0, N, 0, false, -EPERM, {}, true},
             {"setreuid euid only, same as real", Call::re, setuid_prog, N, 1000, 0, false, 0, {1000, 1000, 0, 1000}, false},
             {"setresuid nothing", Call::res, user, N, N, N, false, 0, user, false},
             {"setresuid permute", Call::res, setuid_prog, 0, 1000, 1000, false, 0, {0, 1000, 1000, 1000}, false},
             {"setresuid foreign", Call::res, user, N, 7, N, false, -EPERM, {}, true},
             {"setresuid foreign as root", Call::res, user, N, 7, N, true, 0, {1000, 7, 1000, 7}, true},
         }) {
        privileged = c.priv;
        asked = false;
        id_quad nw = c.old;
        int err;
        switch (c.call) {
        case Call::set: err = set_id_rule(c.old, nw, c.a, CAP_SETUID, probe); break;
        case Call::re: err = set_re_id_rule(c.old, nw, c.a, c.b, CAP_SETUID, probe); break;
        default: err = set_res_id_rule(c.old, nw, c.a, c.b, c.c, CAP_SETUID, probe); break;
        }
        EXPECT_EQ(err, c.err) << c.what;
        if (!err) {
            EXPECT_EQ(nw.r, c.after.r) << c.what;
            EXPECT_EQ(nw.e, c.after.e) << c.what;
            EXPECT_EQ(nw.s, c.after.s) << c.what;
            EXPECT_EQ(nw.fs, c.after.fs) << c.what;
        }
        if (c.call != Call::set)
            EXPECT_EQ(asked, c.asks) << c.what;
    }
}

TEST(SetidRules, SetresShortcutAndFsid)
{
    const id_quad q = {1, 2, 3, 4};
    EXPECT_TRUE(set_res_id_noop(q, N, N, N));
    EXPECT_TRUE(set_res_id_noop(q, 1, N, 3));
    // The effective id also has to match the file-system id to be a no-op.
    EXPECT_FALSE(set_res_id_noop(q, N, 2, N));
    privileged = false;
    for (u32 id : {1u, 2u, 3u, 4u})
        EXPECT_TRUE(set_fs_id_allowed(q, id, CAP_SETUID, probe)) << id;
    EXPECT_FALSE(set_fs_id_allowed(q, 5, CAP_SETUID, probe));
}

cred with_ids(kuid_t r, kuid_t e, kuid_t s, kuid_t fs)
{
    cred c{};
    c.uid = r;
    c.euid = e;
    c.suid = s;
    c.fsuid = fs;
    c.cap_permitted = c.cap_effective = CAP_VALID_MASK;
    return c;
}

TEST(CapFixSetuid, LeavingRootDropsCapabilities)
{
    const cred root = with_ids(0, 0, 0, 0);
    cred nw = with_ids(1000, 1000, 1000, 1000);
    nw.cap_ambient = 1;
    EXPECT_EQ(cap_task_fix_setuid(&nw, &root, LSM_SETID_RES), 0);
    EXPECT_EQ(nw.cap_permitted, 0u);
    EXPECT_EQ(nw.cap_effective, 0u);
    EXPECT_EQ(nw.cap_ambient, 0u);

    // Root kept as the saved id: permitted stays, effective goes and comes
    // back with the effective id.
    cred keep = with_ids(1000, 1000, 0, 1000);
    EXPECT_EQ(cap_task_fix_setuid(&keep, &root, LSM_SETID_RES), 0);
    EXPECT_EQ(keep.cap_permitted, CAP_VALID_MASK);
    EXPECT_EQ(keep.cap_effective, 0u);
    cred back = keep;
    back.euid = back.fsuid = 0;
    EXPECT_EQ(cap_task_fix_setuid(&back, &keep, LSM_SETID_RE), 0);
    EXPECT_EQ(back.cap_effective, CAP_VALID_MASK);

    cred fs = root;
    fs.fsuid = 1000;
    EXPECT_EQ(cap_task_fix_setuid(&fs, &root, LSM_SETID_FS), 0);
    EXPECT_EQ(fs.cap_effective, CAP_VALID_MASK & ~CAP_FS_MASK);
    EXPECT_EQ(cap_task_fix_setuid(&fs, &root, 3), -EINVAL);

    cred kept = with_ids(1000, 1000, 1000, 1000);
    cred root_keepcaps = root;
    root_keepcaps.securebits = SECBIT_KEEP_CAPS;
    EXPECT_EQ(cap_task_fix_setuid(&kept, &root_keepcaps, LSM_SETID_RES), 0);
    EXPECT_EQ(kept.cap_permitted, CAP_VALID_MASK);
    EXPECT_EQ(kept.cap_effective, 0u);
}

TEST(RlimitCheck, Bounds)
{
    constexpr u64 cur_max = 4096, nr_open = 1024 * 1024, inf = ~0ULL;
    struct Case {
        unsigned int resource;
        u64 soft, hard;
        bool may_raise;
        int err;
    };
    for (const Case &c : std::initializer_list<Case>{
             {7, 100, 200, false, 0},
             {7, 4096, 4096, false, 0},
             {7, 300, 200, true, -EINVAL},
             {7, 100, 8192, false, -EPERM},
             {7, 100, 8192, true, 0},
             {7, 100, 2 * 1024 * 1024, true, -EPERM},
             {3, inf, inf, true, 0},
             {3, inf, inf, false, -EPERM},
             {16, 1, 1, true, -EINVAL},
         }) {
        EXPECT_EQ(rlimit_check(c.resource, c.soft, c.hard, cur_max, c.may_raise, nr_open), c.err)
            << c.resource << " " << c.soft << "/" << c.hard;
    }
}

TEST(GetrandomFlags, Table)
{
    struct Case {
        unsigned int flags;
        bool ready;
        int result;
    };
    for (const Case &c : std::initializer_list<Case>{
             {0, true, GETRANDOM_READ},
             {0, false, GETRANDOM_WAIT},
             {GRND_RANDOM, false, GETRANDOM_WAIT},
             {GRND_NONBLOCK, false, -EAGAIN},
             {GRND_NONBLOCK, true, GETRANDOM_READ},
             {GRND_INSECURE, false, GETRANDOM_READ},
             {GRND_INSECURE | GRND_NONBLOCK, false, GETRANDOM_READ},
             {GRND_INSECURE | GRND_RANDOM, true, -EINVAL},
             {0x8, true, -EINVAL},
         })
        EXPECT_EQ(getrandom_check(c.flags, c.ready), c.result) << c.flags << " " << c.ready;
}

} // namespace
