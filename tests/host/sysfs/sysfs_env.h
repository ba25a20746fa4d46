// Kernfs and sysfs on the host: open files made from nodes, and reads and
// writes through the file operations the VFS would call.
#pragma once

// The kernel's headers come first (the host's define some of the same
// macros differently); the kernel's `current` would break the standard ones.
#include <kovra/fs.h>
#include <kovra/kernfs.h>
#include <kovra/kobject.h>
#include <kovra/sysfs.h>
#undef current

#include <string>

// Creates the sysfs root once per process.
void sysfs_env_init();

// An open of a kernfs file node, as the VFS would make it; closing drops the
// node reference the open took.
struct env_open {
    inode ino{};
    file f{};
    int open_error = 0;
};
void env_open_node(env_open &o, kernfs_node *kn, bool read, bool write);
void env_close(env_open &o);
// Read of up to `max` bytes at `pos`: the bytes, or the error as a number.
ssize_t env_read(env_open &o, std::string &out, size_t max = 65536, loff_t pos = 0);
ssize_t env_write(env_open &o, const std::string &data, loff_t pos = 0);

// The node at a path below the sysfs root, with a reference, or null.
kernfs_node *sysfs_lookup(const char *path);
bool sysfs_exists(const char *path);
// The target path of a link node, relative to the root ("devices/x").
std::string sysfs_link_target(const char *path);
