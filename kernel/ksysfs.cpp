// /sys/kernel: the directory other subsystems hang their own directories
// under; made early enough for every later initcall level.

#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kobject.h>

kobject *kernel_kobj;

extern "C" int ksysfs_init()
{
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    return kernel_kobj ? 0 : -ENOMEM;
}
core_initcall(ksysfs_init);
