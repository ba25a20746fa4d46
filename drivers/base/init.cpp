// Driver-model start-up: the fixed roots of /sys, in the order later code
// relies on.
#include "base.h"

#include <kovra/errno.h>
#include <kovra/kernfs.h>
#include <kovra/platform_device.h>

kobject *firmware_kobj;
kobject *hypervisor_kobj;

static int firmware_init()
{
    firmware_kobj = kobject_create_and_add("firmware", nullptr);
    return firmware_kobj ? 0 : -ENOMEM;
}

static int hypervisor_init()
{
    hypervisor_kobj = kobject_create_and_add("hypervisor", nullptr);
    return hypervisor_kobj ? 0 : -ENOMEM;
}

void driver_init()
{
    // The sysfs tree must exist before its first directory; the file-system
    // start-up normally makes it, this only covers its absence.
    if (!sysfs_root_kn) {
        kernfs_init();
        sysfs_init();
    }
    devices_init();
    buses_init();
    classes_init();
    firmware_init();
    hypervisor_init();
    platform_bus_init();
}
