// Major 10: one minor per registered device, fixed or handed out from
// 127 downwards, with opens routed to the registered device's operations.
#include <kovra/miscdevice.h>

#include <kovra/bitmap.h>
#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/device.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/init.h>
#include <kovra/printk.h>
#include <kovra/slab.h>

constexpr unsigned DYNAMIC_MINORS = 128;

// Newest first, so a later registration of a minor wins in lookups.
static LIST_HEAD(misc_list);
static DEFINE_MUTEX(misc_mtx);
// Bit i stands for minor 127 - i.
static DECLARE_BITMAP(misc_minors, DYNAMIC_MINORS);

static class_ *misc_class;

static bool minor_has_bit(int minor) { return minor >= 0 && minor < static_cast<int>(DYNAMIC_MINORS); }
static unsigned minor_bit(int minor) { return DYNAMIC_MINORS - 1 - static_cast<unsigned>(minor); }

static misc_device *misc_find(int minor)
{
    list_head *pos;
    list_for_each(pos, &misc_list) {
        misc_device *c = list_entry(pos, misc_device, list);
        if (c->minor == minor)
            return c;
    }
    return nullptr;
}

int misc_register(misc_device *misc)
{
    INIT_LIST_HEAD(&misc->list);
    mutex_lock(&misc_mtx);
    const bool was_dynamic = misc->minor == MISC_DYNAMIC_MINOR;
    if (was_dynamic) {
        unsigned long i = find_first_zero_bit(misc_minors, DYNAMIC_MINORS);
        if (i >= DYNAMIC_MINORS) {
            mutex_unlock(&misc_mtx);
            return -EBUSY;
        }
        misc->minor = static_cast<int>(DYNAMIC_MINORS - 1 - i);
        __set_bit(i, misc_minors);
    } else {
        if (misc_find(misc->minor)) {
            mutex_unlock(&misc_mtx);
            return -EBUSY;
        }
        // A fixed minor in the dynamic range is marked taken too, so no
        // dynamic registration is handed a minor that is already served.
        if (minor_has_bit(misc->minor))
            __set_bit(minor_bit(misc->minor), misc_minors);
    }
    misc->this_device = device_create_with_groups(misc_class, misc->parent, MKDEV(MISC_MAJOR, misc->minor), misc,
                                                  misc->groups, "%s", misc->name);
    if (IS_ERR(misc->this_device)) {
        const int err = static_cast<int>(PTR_ERR(misc->this_device));
        if (was_dynamic) {
            __clear_bit(minor_bit(misc->minor), misc_minors);
            misc->minor = MISC_DYNAMIC_MINOR;
        }
        misc->this_device = nullptr;
        mutex_unlock(&misc_mtx);
        return err;
    }
    list_add(&misc->list, &misc_list);
    mutex_unlock(&misc_mtx);
    return 0;
}

void misc_deregister(misc_device *misc)
{
    if (WARN_ON(list_empty(&misc->list)))
        return;
    mutex_lock(&misc_mtx);
    // Left empty so a second deregistration is caught by the check above
    // rather than unlinking a stale entry.
    list_del_init(&misc->list);
    device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
    if (minor_has_bit(misc->minor))
        __clear_bit(minor_bit(misc->minor), misc_minors);
    mutex_unlock(&misc_mtx);
}

static int misc_open(inode *inode, file *file)
{
    int minor = static_cast<int>(MINOR(inode->i_rdev));
    int err = -ENODEV;
    mutex_lock(&misc_mtx);
    misc_device *c = misc_find(minor);
    if (c && c->fops) {
        // The driver's open runs under the registry lock, so it may
        // assume its registration stays put while it runs.
        file->private_data = c;
        file->f_op = c->fops;
        err = file->f_op->open ? file->f_op->open(inode, file) : 0;
    }
    mutex_unlock(&misc_mtx);
    return err;
}

static const file_operations misc_fops = {
    .llseek = noop_llseek,
    .open = misc_open,
};

static char *misc_devnode(const device *dev, umode_t *mode)
{
    auto *c = static_cast<const misc_device *>(dev_get_drvdata(dev));
    if (mode && c->mode)
        *mode = c->mode;
    if (c->nodename)
        return kstrdup(c->nodename, GFP_KERNEL);
    return nullptr;
}

extern "C" int misc_init()
{
    misc_class = class_create("misc");
    if (IS_ERR(misc_class)) {
        const int err = static_cast<int>(PTR_ERR(misc_class));
        misc_class = nullptr;
        return err;
    }
    if (register_chrdev(MISC_MAJOR, "misc", &misc_fops)) {
        pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
        class_destroy(misc_class);
        misc_class = nullptr;
        return -EIO;
    }
    misc_class->devnode_name = misc_devnode;
    return 0;
}
subsys_initcall(misc_init);
