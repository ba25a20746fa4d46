// The driver model's device record: one per device, embedded in a bus- or
// class-specific record, published in /sys/devices and bound to drivers.
#pragma once

#include <kovra/atomic.h>
#include <kovra/fwnode.h>
#include <kovra/klist.h>
#include <kovra/kobject.h>
#include <kovra/list.h>
#include <kovra/printk.h>
#include <kovra/spinlock.h>
#include <kovra/sysfs.h>
#include <kovra/types.h>

#include <stdarg.h>

#ifdef KOVRA_HOST
#include <sys/types.h>
#else
typedef u32 dev_t;
#endif

struct device;
struct device_driver;
struct driver_state;
struct bus_type;
struct class_;
struct subsys_state;
struct device_node;
struct irq_domain;

// The per-device bookkeeping of the core, made by the first device_add.
struct device_core_part {
    klist klist_children;
    klist_node knode_parent;
    klist_node knode_driver;
    klist_node knode_bus;
    klist_node knode_class;
    list_head deferred_probe;
    device_driver *pending_async_driver;
    char *deferred_probe_reason;
    device *device;
    bool dead : 1;
};

struct device_type {
    const char *name;
    const sysfs_attr_set **groups;
    int (*uevent)(const device *dev, uevent_env_record *env);
    char *(*devnode)(const device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
    void (*release)(device *dev);
};

enum dl_dev_state {
    DL_DEV_NO_DRIVER = 0,
    DL_DEV_PROBING,
    DL_DEV_DRIVER_BOUND,
    DL_DEV_UNBINDING,
};

enum device_removable {
    DEVICE_REMOVABLE_NOT_SUPPORTED = 0,
    DEVICE_REMOVABLE_UNKNOWN,
    DEVICE_FIXED,
    DEVICE_REMOVABLE,
};

struct device {
    kobject kobj;
    device *parent;
    device_core_part *core_part;
    const char *initial_name;
    const device_type *type;
    const bus_type *bus;
    device_driver *driver;
    void *platform_data;
    void *driver_data;
    // The device lock: probe, remove, shutdown and uevent building.
    struct mutex mutex;
    list_head links_suppliers;
    list_head links_consumers;
    list_head links_defer_sync;
    u32 links_state;
    irq_domain *msi_domain;
    u64 *dma_mask;
    u64 coherent_dma_mask;
    void *dma_parms;
    device_node *of_node;
    fwnode_handle *fwnode;
    int numa_node;
    dev_t devt;
    u32 id;
    spinlock_t devres_lock;
    list_head devres_head;
    const class_ *class_;
    const sysfs_attr_set **groups;
    void (*release)(device *dev);
    u32 removable;
    bool offline_forbidden : 1;
    bool offline : 1;
    bool of_node_shared : 1;
    bool sync_state_done : 1;
    bool driver_matched : 1;
    bool dma_coherent : 1;
    // Bit 0: device_add has published the device and probing may start.
    atomic_t probe_ready;
};

static inline device *kobj_to_dev(const kobject *kobj)
{
    return container_of(const_cast<kobject *>(kobj), &device::kobj);
}

// A device attribute file.
struct dev_attr {
    attribute attr;
    ssize_t (*show)(device *dev, dev_attr *attr, char *buf);
    ssize_t (*store)(device *dev, dev_attr *attr, const char *buf, size_t count);
};

struct dev_ext_attr {
    dev_attr attr;
    void *var;
};

#define DEVICE_ATTR_RW(_name) dev_attr dev_attr_##_name = {{#_name, 0644}, _name##_show, _name##_store}
#define DEVICE_ATTR_RO(_name) dev_attr dev_attr_##_name = {{#_name, 0444}, _name##_show, nullptr}
#define DEVICE_ATTR_WO(_name) dev_attr dev_attr_##_name = {{#_name, 0200}, nullptr, _name##_store}

extern kset *devices_kset;
extern kobject *sysfs_dev_char_kobj;
extern kobject *sysfs_dev_block_kobj;

const char *dev_name(const device *dev);
__printf(2, 3) int dev_set_name(device *dev, const char *fmt, ...);
static inline void *dev_get_drvdata(const device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(device *dev, void *data) { dev->driver_data = data; }
static inline void *dev_get_platdata(const device *dev) { return dev->platform_data; }
static inline int dev_to_node(const device *dev) { return dev->numa_node; }
static inline void set_dev_node(device *dev, int node) { dev->numa_node = node; }
static inline bool device_is_registered(const device *dev) { return dev->kobj.state_in_sysfs; }
static inline void device_lock(device *dev) KOVRA_NO_TSA { mutex_lock(&dev->mutex); }
static inline void device_unlock(device *dev) KOVRA_NO_TSA { mutex_unlock(&dev->mutex); }
static inline bool device_trylock(device *dev) KOVRA_NO_TSA { return mutex_trylock(&dev->mutex); }
static inline void dev_set_uevent_suppress(device *dev, bool val) { dev->kobj.uevent_suppress = val; }

// Device messages carry the driver string and the device name.
#define dev_printk(level, dev, fmt, ...) \
    printk(level "%s %s: " fmt, dev_driver_string(dev), dev_name(dev), ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) dev_printk(KERN_ERR, dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) dev_printk(KERN_WARNING, dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) dev_printk(KERN_INFO, dev, fmt, ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...) dev_printk(KERN_CRIT, dev, fmt, ##__VA_ARGS__)
#define dev_dbg(dev, fmt, ...) ((void)(dev))

void device_initialize(device *dev);
int device_add(device *dev);
int device_register(device *dev);
void device_del(device *dev);
void device_unregister(device *dev);
device *get_device(device *dev);
void put_device(device *dev);
bool kill_device(device *dev);
int device_rename(device *dev, const char *new_name);
kobject *virtual_device_parent(device *dev);

device *__root_device_register(const char *name, void *owner);
static inline device *root_device_register(const char *name) { return __root_device_register(name, nullptr); }
void root_device_unregister(device *root);

__printf(5, 6) device *device_create(const class_ *cls, device *parent, dev_t devt, void *drvdata,
                                      const char *fmt, ...);
__printf(6, 7) device *device_create_with_groups(const class_ *cls, device *parent, dev_t devt, void *drvdata,
                                                  const sysfs_attr_set **groups, const char *fmt, ...);
void device_destroy(const class_ *cls, dev_t devt);

int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data));
int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data));
device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data));
device *device_find_child_by_name(device *parent, const char *name);
device *device_find_any_child(device *parent);

int device_match_name(device *dev, const void *name);
int device_match_of_node(device *dev, const void *np);
int device_match_fwnode(device *dev, const void *fwnode);
int device_match_devt(device *dev, const void *pdevt);
int device_match_any(device *dev, const void *unused);

const char *device_get_devnode(const device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp);
void device_set_node(device *dev, fwnode_handle *fwnode);

void lock_device_hotplug();
void unlock_device_hotplug();
int device_offline(device *dev);
int device_online(device *dev);
void devices_kset_move_last(device *dev);
void device_shutdown();

// Attribute files.
int device_create_file(device *dev, const dev_attr *attr);
void device_remove_file(device *dev, const dev_attr *attr);
bool device_remove_file_self(device *dev, const dev_attr *attr);
int device_create_bin_file(device *dev, const bin_attr *attr);
void device_remove_bin_file(device *dev, const bin_attr *attr);
int device_add_groups(device *dev, const sysfs_attr_set **groups);
void device_remove_groups(device *dev, const sysfs_attr_set **groups);
int device_add_group(device *dev, const sysfs_attr_set *grp);
void device_remove_group(device *dev, const sysfs_attr_set *grp);
ssize_t device_show_ulong(device *dev, dev_attr *attr, char *buf);
ssize_t device_store_ulong(device *dev, dev_attr *attr, const char *buf, size_t size);
ssize_t device_show_int(device *dev, dev_attr *attr, char *buf);
ssize_t device_store_int(device *dev, dev_attr *attr, const char *buf, size_t size);
ssize_t device_show_bool(device *dev, dev_attr *attr, char *buf);
ssize_t device_store_bool(device *dev, dev_attr *attr, const char *buf, size_t size);
const char *dev_driver_string(const device *dev);
__printf(3, 4) int dev_err_probe(const device *dev, int err, const char *fmt, ...);
__printf(3, 4) int dev_warn_probe(const device *dev, int err, const char *fmt, ...);

// Device links are not kept yet; sync_state pauses only count.
void device_links_supplier_sync_state_pause();
void device_links_supplier_sync_state_resume();

// Driver-model start-up.
void driver_init();
int devices_init();
int buses_init();
int classes_init();

#include <kovra/device/bus.h>
#include <kovra/device/class.h>
#include <kovra/device/driver.h>
