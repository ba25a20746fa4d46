// Who may do what to an inode: the mode test and its capability overrides,
// the sticky rule, hard-link protection and attribute changes, for callers
// with chosen ids, groups and capabilities.

#include "perm_env.h"

#include "../../../fs/cred_view.h"

#include <kovra/errno.h>

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

void be(kuid_t uid, kgid_t gid, std::set<int> caps = {}, std::set<kgid_t> groups = {})
{
    g_caller = {uid, gid, groups, caps};
}

struct PermCase {
    const char *what;
    umode_t mode;
    kuid_t owner;
    kgid_t group;
    fake_caller caller;
    int mask;
    int want;
};

TEST(Permission, ModeAndCapabilities)
{
    const fake_caller user{1000, 100, {}, {}};
    const fake_caller member{1001, 100, {}, {}};
    const fake_caller other{1002, 200, {}, {}};
    const fake_caller searcher{0, 0, {}, {CAP_DAC_READ_SEARCH}};
    const fake_caller overrider{0, 0, {}, {CAP_DAC_OVERRIDE}};
    for (const PermCase &c : std::initializer_list<PermCase>{
             {"owner of 0o077 reads", S_IFREG | 0077, 1000, 100, user, MAY_READ, -EACCES},
             {"group member of 0o077 reads", S_IFREG | 0077, 1000, 100, member, MAY_READ, 0},
             {"group member of 0o604 reads", S_IFREG | 0604, 1000, 100, member, MAY_READ, -EACCES},
             {"other of 0o604 reads", S_IFREG | 0604, 1000, 100, other, MAY_READ, 0},
             {"supplementary group counts", S_IFREG | 0640, 1000, 300, {1002, 200, {300}, {}}, MAY_READ, 0},
             {"search cap lists a closed dir", S_IFDIR | 0700, 1000, 100, searcher, MAY_READ | MAY_EXEC, 0},
             {"search cap cannot create", S_IFDIR | 0700, 1000, 100, searcher, MAY_WRITE | MAY_EXEC, -EACCES},
             {"search cap reads a file", S_IFREG | 0600, 1000, 100, searcher, MAY_READ, 0},
             {"search cap does not write", S_IFREG | 0600, 1000, 100, searcher, MAY_WRITE, -EACCES},
             {"override writes a closed dir", S_IFDIR | 0700, 1000, 100, overrider, MAY_WRITE | MAY_EXEC, 0},
             {"override without any x bit", S_IFREG | 0644, 1000, 100, overrider, MAY_EXEC, -EACCES},
             {"override with one x bit", S_IFREG | 0604 | 0010, 1000, 100, overrider, MAY_EXEC, 0},
             {"override reads and writes", S_IFREG | 0000, 1000, 100, overrider, MAY_READ | MAY_WRITE, 0},
             {"unmapped owner is not writable", S_IFREG | 0666, INVALID_UID, 100, other, MAY_WRITE, -EACCES},
             {"unmapped owner still readable", S_IFREG | 0666, INVALID_UID, 100, other, MAY_READ, 0},
         }) {
        g_caller = c.caller;
        inode_fixture f(c.mode, c.owner, c.group);
        EXPECT_EQ(inode_permission(&nop_mnt_idmap, &f.ino, c.mask), c.want) << c.what;
    }
}

TEST(Permission, WriteToReadOnlyOrImmutable)
{
    be(0, 0, {CAP_DAC_OVERRIDE});
    inode_fixture reg(S_IFREG | 0666), chr(S_IFCHR | 0666);
    reg.sb.s_flags = chr.sb.s_flags = SBF_RDONLY;
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, &reg.ino, MAY_WRITE), -EROFS);
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, &chr.ino, MAY_WRITE), 0) << "devices stay writable";
    inode_fixture imm(S_IFREG | 0666);
    imm.ino.i_flags = IFLAG_IMMUTABLE;
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, &imm.ino, MAY_WRITE), -EPERM);
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, &imm.ino, MAY_READ), 0);
}

TEST(Permission, StickyDirectory)
{
    inode_fixture dir(S_IFDIR | 01777, 1000), file(S_IFREG | 0644, 1001);
    be(1001, 100);
    EXPECT_EQ(__check_sticky(&nop_mnt_idmap, &dir.ino, &file.ino), 0) << "file owner";
    be(1000, 100);
    EXPECT_EQ(__check_sticky(&nop_mnt_idmap, &dir.ino, &file.ino), 0) << "directory owner";
    be(1002, 100);
    EXPECT_EQ(__check_sticky(&nop_mnt_idmap, &dir.ino, &file.ino), 1) << "neither";
    be(1002, 100, {CAP_FOWNER});
    EXPECT_EQ(__check_sticky(&nop_mnt_idmap, &dir.ino, &file.ino), 0) << "CAP_FOWNER";
}

TEST(Permission, ProtectedHardlinks)
{
    struct LinkCase {
        const char *what;
        umode_t mode;
        kuid_t owner;
        int sysctl;
        int want;
    };
    be(1002, 200);
    for (const LinkCase &c : std::initializer_list<LinkCase>{
             {"another user's set-user-id file", S_IFREG | 04755, 1000, 1, -EPERM},
             {"the same with protection off", S_IFREG | 04755, 1000, 0, 0},
             {"set-group-id and group-executable", S_IFREG | 02775 | 0006, 1000, 1, -EPERM},
             {"a file the caller may read and write", S_IFREG | 0666, 1000, 1, 0},
             {"a file the caller may only read", S_IFREG | 0644, 1000, 1, -EPERM},
             {"the caller's own set-user-id file", S_IFREG | 04755, 1002, 1, 0},
             {"an unmapped owner", S_IFREG | 0666, INVALID_UID, 0, -EOVERFLOW},
         }) {
        inode_fixture f(c.mode, c.owner, 100);
        path p{nullptr, &f.d};
        sysctl_protected_hardlinks = c.sysctl;
        EXPECT_EQ(may_linkat(&nop_mnt_idmap, &p), c.want) << c.what;
    }
    sysctl_protected_hardlinks = 1;
}

int change(inode_fixture &f, attr_change a)
{
    return notify_change(&nop_mnt_idmap, &f.d, &a, nullptr);
}

TEST(AttrChange, OwnerAndGroup)
{
    inode_fixture f(S_IFREG | 0644, 1000, 100);
    be(1000, 100, {}, {101});
    EXPECT_EQ(change(f, {.ia_valid = CHG_UID | CHG_CTIME, .ia_uid = 1000}), 0) << "chown to oneself";
    EXPECT_EQ(change(f, {.ia_valid = CHG_UID | CHG_CTIME, .ia_uid = 1001}), -EPERM) << "give away";
    EXPECT_EQ(change(f, {.ia_valid = CHG_GID | CHG_CTIME, .ia_gid = 101}), 0) << "to one's own group";
    EXPECT_EQ(f.ino.i_gid, 101u);
    EXPECT_EQ(change(f, {.ia_valid = CHG_GID | CHG_CTIME, .ia_gid = 300}), -EPERM) << "to a foreign group";
    be(1002, 200, {CAP_CHOWN});
    EXPECT_EQ(change(f, {.ia_valid = CHG_UID | CHG_CTIME, .ia_uid = 7}), 0) << "with CAP_CHOWN";
    EXPECT_EQ(f.ino.i_uid, 7u);
    EXPECT_EQ(change(f, {.ia_valid = CHG_UID | CHG_CTIME, .ia_uid = INVALID_UID}), -EOVERFLOW);
}

TEST(AttrChange, ModeRules)
{
    inode_fixture f(S_IFREG | 0644, 1000, 300);
    be(1000, 100);
    EXPECT_EQ(change(f, {.ia_valid = CHG_MODE | CHG_CTIME, .ia_mode = S_IFREG | 02755}), 0);
    EXPECT_EQ(f.ino.i_mode, S_IFREG | 0755) << "set-group-id dropped for a non-member";
    be(1001, 100);
    EXPECT_EQ(change(f, {.ia_valid = CHG_MODE | CHG_CTIME, .ia_mode = S_IFREG | 0777}), -EPERM) << "not owner";
    inode_fixture link(S_IFLNK | 0777, 1001, 100);
    EXPECT_EQ(change(link, {.ia_valid = CHG_MODE | CHG_CTIME, .ia_mode = S_IFLNK | 0700}), -EOPNOTSUPP);
}

TEST(AttrChange, PrivilegeStrip)
{
    be(0, 0);
    inode_fixture plain(S_IFREG | 0755);
    g_setattr_calls = 0;
    EXPECT_EQ(change(plain, {.ia_valid = CHG_KILL_SUID | CHG_KILL_SGID}), 0);
    EXPECT_EQ(g_setattr_calls, 0) << "nothing to strip, nothing called";
    inode_fixture suid(S_IFREG | 06755, 1000, 100);
    be(1000, 100);
    EXPECT_EQ(change(suid, {.ia_valid = CHG_KILL_SUID | CHG_KILL_SGID | CHG_CTIME}), 0);
    EXPECT_EQ(suid.ino.i_mode, S_IFREG | 0755);
    // A stranger's strip needs the force bit that truncation adds.
    inode_fixture other(S_IFREG | 04755, 1000, 100);
    be(1002, 200);
    EXPECT_EQ(change(other, {.ia_valid = CHG_KILL_SUID | CHG_CTIME}), -EPERM);
    EXPECT_EQ(change(other, {.ia_valid = CHG_KILL_SUID | CHG_CTIME | CHG_FORCE}), 0);
    EXPECT_EQ(other.ino.i_mode, S_IFREG | 0755);
    // Without CAP_FSETID a write-side strip is asked for; with it, none.
    be(0, 0);
    inode_fixture sgid(S_IFREG | 02755, 1000, 100);
    EXPECT_EQ(setattr_should_drop_suidgid(&nop_mnt_idmap, &sgid.ino), CHG_KILL_SGID);
    be(0, 0, {CAP_FSETID});
    EXPECT_EQ(setattr_should_drop_suidgid(&nop_mnt_idmap, &sgid.ino), 0);
}

TEST(AttrChange, TimesAndSize)
{
    inode_fixture f(S_IFREG | 0666, 1000, 100);
    be(1002, 200);
    EXPECT_EQ(change(f, {.ia_valid = CHG_ATIME | CHG_MTIME | CHG_CTIME | CHG_TOUCH}), 0) << "touch with write access";
    EXPECT_EQ(change(f, {.ia_valid = CHG_MTIME | CHG_CTIME | CHG_MTIME_SET | CHG_TIMES_SET, .ia_mtime = {5, 0}}),
              -EPERM)
        << "explicit times need ownership";
    f.ino.i_flags = IFLAG_IMMUTABLE;
    EXPECT_EQ(change(f, {.ia_valid = CHG_ATIME | CHG_MTIME | CHG_CTIME | CHG_TOUCH}), -EPERM) << "immutable";
    f.ino.i_flags = 0;
    be(1000, 100);
    EXPECT_EQ(change(f, {.ia_valid = CHG_MTIME | CHG_CTIME | CHG_MTIME_SET | CHG_TIMES_SET, .ia_mtime = {5, 7}}), 0);
    EXPECT_EQ(f.ino.i_mtime.tv_sec, 5);
    EXPECT_EQ(f.ino.i_ctime.tv_sec, 1000) << "change time is now";
    EXPECT_EQ(inode_newsize_ok(&f.ino, -1), -EINVAL);
    EXPECT_EQ(inode_newsize_ok(&f.ino, (1 << 20) + 1), -EFBIG);
    f.ino.i_size = 100;
    f.ino.i_flags = IFLAG_SWAPFILE;
    EXPECT_EQ(inode_newsize_ok(&f.ino, 50), -ETXTBSY);
}

} // namespace
