// Character devices: a driver's operations attached to a run of device
// numbers, found again when a device inode is opened.
#pragma once

#include <kovra/fs.h>
#include <kovra/kobject.h>
#include <kovra/list.h>
#include <kovra/types.h>

struct cdev {
    kobject kobj;  // the reference count and the kind of release
    void *owner;
    const file_operations *ops;
    list_head list;  // inodes caching this cdev, through i_devices
    dev_t dev;
    unsigned int count;
};

void cdev_init(cdev *p, const file_operations *fops);
cdev *cdev_alloc();
int cdev_add(cdev *p, dev_t dev, unsigned int count);
void cdev_del(cdev *p);
kobject *cdev_get(cdev *p);
void cdev_put(cdev *p);
void cd_forget(inode *i_);
