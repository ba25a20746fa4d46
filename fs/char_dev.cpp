// Character devices: the table of reserved device-number ranges, the map
// from numbers to cdevs, and the open that hands a device inode's file to
// its driver.
#include <kovra/cdev.h>

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/kobj_map.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

static struct kobj_map *cdev_domain;

static DEFINE_MUTEX(chrdev_table_mutex);

constexpr unsigned CHRDEV_HASH_SIZE = 255;
constexpr unsigned CHRDEV_NAME_LEN = 64;

struct chrdev_region {
    chrdev_region *next;
    unsigned int major;
    unsigned int baseminor;
    int minorct;
    char name[CHRDEV_NAME_LEN];
    cdev *cdev;
};

static chrdev_region *chrdev_hash[CHRDEV_HASH_SIZE];

static unsigned major_to_index(unsigned major) { return major % CHRDEV_HASH_SIZE; }

static bool major_in_use(unsigned major)
{
    for (chrdev_region *cd = chrdev_hash[major_to_index(major)]; cd; cd = cd->next)
        if (cd->major == major)
            return true;
    return false;
}

static int find_dynamic_major()
{
    // Empty chains first, so a dynamic major shares its chain with nobody.
    for (unsigned i = CHRDEV_HASH_SIZE - 1; i >= CHRDEV_MAJOR_DYN_END; i--)
        if (!chrdev_hash[i])
            return static_cast<int>(i);
    for (unsigned i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--)
        if (!major_in_use(i))
            return static_cast<int>(i);
    return -EBUSY;
}

static chrdev_region *__register_chrdev_region(unsigned int major, unsigned int baseminor, int minorct,
                                               const char *name)
{
    if (major >= CHRDEV_MAJOR_MAX) {
        pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
               CHRDEV_MAJOR_MAX - 1);
        return ERR_PTR<chrdev_region>(-EINVAL);
    }
    // Compared in unsigned arithmetic so a base minor past the mask cannot
    // wrap the bound.
    if (baseminor > MINORMASK || static_cast<unsigned>(minorct) > MINORMASK + 1 - baseminor) {
        pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a "
               "single major\n",
               name, baseminor, baseminor + minorct - 1, 0, MINORMASK);
        return ERR_PTR<chrdev_region>(-EINVAL);
    }
    auto *cd = static_cast<chrdev_region *>(kzalloc(sizeof(chrdev_region), GFP_KERNEL));
    if (!cd)
        return ERR_PTR<chrdev_region>(-ENOMEM);

    mutex_lock(&chrdev_table_mutex);
    int ret = 0;
    if (major == 0) {
        ret = find_dynamic_major();
        if (ret < 0) {
            pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
            goto out;
        }
        major = static_cast<unsigned>(ret);
    }
    {
        chrdev_region **cp = &chrdev_hash[major_to_index(major)];
        unsigned int end = baseminor + minorct;
        for (; *cp; cp = &(*cp)->next) {
            chrdev_region *cur = *cp;
            if (cur->major < major)
                continue;
            if (cur->major > major)
                break;
            if (cur->baseminor + cur->minorct <= baseminor)
                continue;
            if (cur->baseminor >= end)
                break;
            ret = -EBUSY;
            goto out;
        }
        cd->major = major;
        cd->baseminor = baseminor;
        cd->minorct = minorct;
        strscpy(cd->name, name, sizeof(cd->name));
        cd->next = *cp;
        *cp = cd;
    }
    mutex_unlock(&chrdev_table_mutex);
    return cd;
out:
    mutex_unlock(&chrdev_table_mutex);
    kfree(cd);
    return ERR_PTR<chrdev_region>(ret);
}

static chrdev_region *__unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct)
{
    chrdev_region *ret = nullptr;
    mutex_lock(&chrdev_table_mutex);
    for (chrdev_region **cp = &chrdev_hash[major_to_index(major)]; *cp; cp = &(*cp)->next) {
        chrdev_region *cd = *cp;
        if (cd->major == major && cd->baseminor == baseminor && cd->minorct == minorct) {
            ret = cd;
            *cp = cd->next;
            break;
        }
    }
    mutex_unlock(&chrdev_table_mutex);
    return ret;
}

// The number where the run starting at n ends: the next major's minor 0,
// or the end of the whole range.
static dev_t run_end(dev_t n, dev_t to)
{
    dev_t next = MKDEV(MAJOR(n) + 1, 0);
    return next > to || next <= n ? to : next;
}

int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
    dev_t to = from + count;
    for (dev_t n = from; n < to;) {
        dev_t next = run_end(n, to);
        chrdev_region *cd = __register_chrdev_region(MAJOR(n), MINOR(n), static_cast<int>(next - n), name);
        if (IS_ERR(cd)) {
            // Give back the runs reserved so far.
            for (dev_t m = from; m < n;) {
                dev_t mnext = run_end(m, to);
                kfree(__unregister_chrdev_region(MAJOR(m), MINOR(m), static_cast<int>(mnext - m)));
                m = mnext;
            }
            return static_cast<int>(PTR_ERR(cd));
        }
        n = next;
    }
    return 0;
}

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
    chrdev_region *cd = __register_chrdev_region(0, baseminor, static_cast<int>(count), name);
    if (IS_ERR(cd))
        return static_cast<int>(PTR_ERR(cd));
    *dev = MKDEV(cd->major, cd->baseminor);
    return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
    dev_t to = from + count;
    for (dev_t n = from; n < to;) {
        dev_t next = run_end(n, to);
        kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), static_cast<int>(next - n)));
        n = next;
    }
}

static void cdev_kobj_put(cdev *p);

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const file_operations *fops)
{
    chrdev_region *cd = __register_chrdev_region(major, baseminor, static_cast<int>(count), name);
    if (IS_ERR(cd))
        return static_cast<int>(PTR_ERR(cd));

    int err = -ENOMEM;
    cdev *c = cdev_alloc();
    if (!c)
        goto out2;
    c->owner = fops->owner;
    c->ops = fops;
    err = cdev_add(c, MKDEV(cd->major, baseminor), count);
    if (err)
        goto out;
    cd->cdev = c;
    return major ? 0 : static_cast<int>(cd->major);
out:
    cdev_kobj_put(c);
out2:
    kfree(__unregister_chrdev_region(cd->major, baseminor, static_cast<int>(count)));
    return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *)
{
    chrdev_region *cd = __unregister_chrdev_region(major, baseminor, static_cast<int>(count));
    if (cd && cd->cdev)
        cdev_del(cd->cdev);
    kfree(cd);
}

static DEFINE_SPINLOCK(cdev_cache_lock);

// A cdev's kobject only counts references here: with no device tree of
// kobjects yet it is never named, parented or shown, so the count is kept
// directly and the last put runs the kind's release.
static void cdev_kobj_init(cdev *p, const kobj_type *ktype)
{
    p->kobj.ktype = ktype;
    refcount_set(&p->kobj.refcount, 1);
    p->kobj.state_initialized = 1;
}

static void cdev_kobj_put(cdev *p)
{
    if (refcount_dec_and_test(&p->kobj.refcount))
        p->kobj.ktype->release(&p->kobj);
}

// Modules are not loadable, so a driver's code cannot go away under an
// open file: pinning the owner always succeeds.
kobject *cdev_get(cdev *p)
{
    return refcount_inc_not_zero(&p->kobj.refcount) ? &p->kobj : nullptr;
}

void cdev_put(cdev *p)
{
    if (p)
        cdev_kobj_put(p);
}

int chrdev_open(inode *inode, file *filp)
{
    cdev *p;
    cdev *new_ = nullptr;
    int ret = 0;

    spin_lock(&cdev_cache_lock);
    p = static_cast<cdev *>(inode->i_cdev);
    if (!p) {
        spin_unlock(&cdev_cache_lock);
        int idx;
        kobject *kobj = kobj_lookup(cdev_domain, inode->i_rdev, &idx);
        if (!kobj)
            return -ENXIO;
        new_ = container_of(kobj, &cdev::kobj);
        spin_lock(&cdev_cache_lock);
        // Another open may have cached a cdev while the lock was dropped.
        p = static_cast<cdev *>(inode->i_cdev);
        if (!p) {
            inode->i_cdev = p = new_;
            list_add(&inode->i_devices, &p->list);
            new_ = nullptr;
        } else if (!cdev_get(p)) {
            ret = -ENXIO;
        }
    } else if (!cdev_get(p)) {
        ret = -ENXIO;
    }
    spin_unlock(&cdev_cache_lock);
    cdev_put(new_);
    if (ret)
        return ret;

    const file_operations *fops = p->ops;
    if (!fops) {
        cdev_put(p);
        return -ENXIO;
    }
    filp->f_op = fops;
    if (filp->f_op->open) {
        ret = filp->f_op->open(inode, filp);
        if (ret) {
            cdev_put(p);
            return ret;
        }
    }
    return 0;
}

void cd_forget(inode *inode)
{
    spin_lock(&cdev_cache_lock);
    list_del_init(&inode->i_devices);
    inode->i_cdev = nullptr;
    inode->i_mapping = &inode->i_data;
    spin_unlock(&cdev_cache_lock);
}

static void cdev_purge(cdev *cdev)
{
    spin_lock(&cdev_cache_lock);
    while (!list_empty(&cdev->list)) {
        inode *inode = container_of(cdev->list.next, &inode::i_devices);
        list_del_init(&inode->i_devices);
        inode->i_cdev = nullptr;
    }
    spin_unlock(&cdev_cache_lock);
}

// The fs-side view of a device inode: its open finds the driver.
const file_operations def_chr_fops = {
    .open = chrdev_open,
};

static kobject *exact_match(dev_t, int *, void *data)
{
    return &static_cast<cdev *>(data)->kobj;
}

static int exact_lock(dev_t, void *data)
{
    return cdev_get(static_cast<cdev *>(data)) ? 0 : -1;
}

int cdev_add(cdev *p, dev_t dev, unsigned count)
{
    p->dev = dev;
    p->count = count;
    if (WARN_ON(dev == MKDEV(0, 0)))
        return -EBUSY;
    int error = kobj_map(cdev_domain, dev, count, nullptr, exact_match, exact_lock, p);
    return error;
}

static void cdev_unmap(dev_t dev, unsigned count) { kobj_unmap(cdev_domain, dev, count); }

void cdev_del(cdev *p)
{
    cdev_unmap(p->dev, p->count);
    cdev_kobj_put(p);
}

static void cdev_default_release(kobject *kobj)
{
    cdev_purge(container_of(kobj, &cdev::kobj));
}

static void cdev_dynamic_release(kobject *kobj)
{
    cdev *p = container_of(kobj, &cdev::kobj);
    cdev_purge(p);
    kfree(p);
}

static const kobj_type cdev_default_ktype = {
    .release = cdev_default_release,
};

static const kobj_type cdev_dynamic_ktype = {
    .release = cdev_dynamic_release,
};

cdev *cdev_alloc()
{
    auto *p = static_cast<cdev *>(kzalloc(sizeof(cdev), GFP_KERNEL));
    if (p) {
        INIT_LIST_HEAD(&p->list);
        cdev_kobj_init(p, &cdev_dynamic_ktype);
    }
    return p;
}

void cdev_init(cdev *p, const file_operations *fops)
{
    memset(p, 0, sizeof *p);
    INIT_LIST_HEAD(&p->list);
    cdev_kobj_init(p, &cdev_default_ktype);
    p->ops = fops;
}

// Nothing can be loaded on demand, so the probe for an unclaimed number has
// nothing to ask for; the lookup then reports the number as absent.
static kobject *base_probe(dev_t, int *, void *) { return nullptr; }

void chrdev_init()
{
    cdev_domain = kobj_map_init(base_probe, &chrdev_table_mutex);
    if (!cdev_domain)
        panic("chrdev_init: cannot allocate the device map");
}
