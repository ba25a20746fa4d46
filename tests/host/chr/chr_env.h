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
