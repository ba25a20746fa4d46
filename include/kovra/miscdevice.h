// Single-node character devices sharing major 10, each with its own minor.
#pragma once

#include <kovra/fs.h>
#include <kovra/list.h>
#include <kovra/types.h>

#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255

struct device;
struct sysfs_attr_set;

struct misc_device {
    int minor;
    const char *name;
    const file_operations *fops;
    list_head list;
    device *parent;
    device *this_device;
    const sysfs_attr_set **groups;
    const char *nodename;
    umode_t mode;
};

int misc_register(misc_device *misc);
void misc_deregister(misc_device *misc);
