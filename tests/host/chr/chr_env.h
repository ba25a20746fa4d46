// Device inodes and open files for the character-device tests, built on
// zeroed storage the way the inode and file caches hand them out.
#pragma once

#include <kovra/fs.h>

#include <memory>

struct chr_inode {
    alignas(inode) unsigned char storage[sizeof(inode)] = {};
    chr_inode(dev_t rdev);
    inode *get() { return reinterpret_cast<inode *>(storage); }
};

struct chr_file {
    alignas(file) unsigned char storage[sizeof(file)] = {};
    file *get() { return reinterpret_cast<file *>(storage); }
};

// Opens the device inode through the operations every character-device
// inode starts with.
int chr_open(chr_inode &ino, chr_file &f);
void chr_env_init();

// What the memory and port devices find: a RAM range, a small mapped range
// that is not RAM, and ports backed by a window up to ports_backed.
struct chr_machine {
    bool privileged = true;
    u64 ram_start = 0x40000000, ram_size = 0x100000;
    // Only the window has a linear mapping (the host's stand-in physical
    // memory): the RAM range is never allowed, so nothing of it is touched.
    u64 window_start = 0x9000000, window_size = 2 * 4096;
    unsigned char *window = nullptr;
    unsigned long ports_backed = 0x10000;
    unsigned char ports[0x10000] = {};
};
extern chr_machine g_machine;
