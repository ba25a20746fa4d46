// A caller with chosen credentials and a small inode fixture for the access
// and attribute-change rules.
#pragma once

#include <kovra/fs.h>

#include <set>

struct fake_caller {
    kuid_t fsuid = 0;
    kgid_t fsgid = 0;
    std::set<kgid_t> groups;
    std::set<int> caps;
};
extern fake_caller g_caller;
// Calls that reached the file system's setattr slot.
extern int g_setattr_calls;

struct inode_fixture {
    super_block sb{};
    inode ino{};
    dentry d{};
    explicit inode_fixture(umode_t mode, kuid_t uid = 0, kgid_t gid = 0);
};
