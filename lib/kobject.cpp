// Kobject and kset life cycle: naming, insertion with the sysfs directory,
// reference counting and release, renaming and moving, paths, lookup.

#include <kovra/bug.h>
#include <kovra/dump_stack.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kobject.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

const void *kobject_namespace(const kobject *kobj)
{
    const kobj_ns_type *ns_ops = kobj_ns_ops(kobj);
    if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
        return nullptr;
    return kobj->ktype->namespace_ ? kobj->ktype->namespace_(kobj) : nullptr;
}

void kobject_get_ownership(const kobject *kobj, u32 *uid, u32 *gid)
{
    *uid = 0;
    *gid = 0;
    if (kobj->ktype && kobj->ktype->get_ownership)
        kobj->ktype->get_ownership(kobj, uid, gid);
}

static int create_dir(kobject *kobj)
{
    const kobj_type *ktype = get_ktype(kobj);
    int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
    if (error)
        return error;
    if (ktype) {
        error = sysfs_create_groups(kobj, ktype->default_attr_groups);
        if (error) {
            sysfs_remove_dir(kobj);
            return error;
        }
    }
    // The directory node outlives an ancestor's removal until we drop it.
    kernfs_get(kobj->sd);
    if (const kobj_ns_type *ops = kobj_child_ns_ops(kobj)) {
        BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE || ops->type >= KOBJ_NS_TYPES);
        BUG_ON(!kobj_ns_type_registered(ops->type));
        sysfs_enable_ns(kobj->sd);
    }
    return 0;
}

static void kobj_kset_join(kobject *kobj)
{
    if (!kobj->kset)
        return;
    kset_get(kobj->kset);
    mutex_guard g(&kobj->kset->list_lock);
    list_add_tail(&kobj->entry, &kobj->kset->list);
}

static void kobj_kset_leave(kobject *kobj)
{
    if (!kobj->kset)
        return;
    {
        mutex_guard g(&kobj->kset->list_lock);
        list_del_init(&kobj->entry);
    }
    kset_put(kobj->kset);
}

static void kobject_init_internal(kobject *kobj)
{
    if (!kobj)
        return;
    refcount_set(&kobj->refcount, 1);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_in_sysfs = 0;
    kobj->state_add_uevent_sent = 0;
    kobj->state_remove_uevent_sent = 0;
    kobj->state_initialized = 1;
}

static int kobject_add_internal(kobject *kobj)
{
    if (!kobj)
        return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
        return -EINVAL;
    }
    kobject *parent = kobject_get(kobj->parent);
    if (kobj->kset) {
        if (!parent)
            parent = kobject_get(&kobj->kset->kobj);
        kobj_kset_join(kobj);
        kobj->parent = parent;
    }
    pr_debug("kobject: '%s' (%p): %s: parent: '%s', set: '%s'\n", kobject_name(kobj), kobj, __func__,
             parent ? kobject_name(parent) : "<NULL>", kobj->kset ? kobject_name(&kobj->kset->kobj) : "<NULL>");
    int error = create_dir(kobj);
    if (error) {
        kobj_kset_leave(kobj);
        kobject_put(parent);
        kobj->parent = nullptr;
        if (error == -EEXIST)
            pr_err("%s failed for %s with -EEXIST, don't try to register things with the same name in the same "
                   "directory.\n",
                   __func__, kobject_name(kobj));
        else
            pr_err("%s failed for %s (error: %d parent: %s)\n", __func__, kobject_name(kobj), error,
                   parent ? kobject_name(parent) : "'none'");
        return error;
    }
    kobj->state_in_sysfs = 1;
    return 0;
}

int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs)
{
    if (kobj->name && !fmt)
        return 0;
    const char *s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
    if (!s)
        return -ENOMEM;
    // A '/' would make a path component of its own.
    if (strchr(s, '/')) {
        size_t len = strlen(s) + 1;
        auto *t = static_cast<char *>(kmalloc(len, GFP_KERNEL));
        if (t)
            memcpy(t, s, len);
        kfree_const(s);
        if (!t)
            return -ENOMEM;
        for (char *p = t; (p = strchr(p, '/'));)
            *p = '!';
        s = t;
    }
    kfree_const(kobj->name);
    kobj->name = s;
    return 0;
}

int kobject_set_name(kobject *kobj, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    va_end(vargs);
    return retval;
}

void kobject_init(kobject *kobj, const kobj_type *ktype)
{
    const char *err_str;
    if (!kobj) {
        err_str = "invalid kobject pointer!";
        goto error;
    }
    if (!ktype) {
        err_str = "must have a ktype to be initialized properly!\n";
        goto error;
    }
    if (kobj->state_initialized) {
        pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n", kobj);
        dump_stack();
    }
    kobject_init_internal(kobj);
    kobj->ktype = ktype;
    return;
error:
    pr_err("kobject (%p): %s\n", kobj, err_str);
    dump_stack();
}

static __printf(3, 0) int kobject_add_varg(kobject *kobj, kobject *parent, const char *fmt, va_list vargs)
{
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    if (retval) {
        pr_err("kobject: can not set name properly!\n");
        return retval;
    }
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...)
{
    if (!kobj)
        return -EINVAL;
    if (!kobj->state_initialized) {
        pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
               kobject_name(kobj), kobj);
        dump_stack();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *parent, const char *fmt, ...)
{
    kobject_init(kobj, ktype);
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

kobject *kobject_get(kobject *kobj)
{
    if (kobj) {
        if (!kobj->state_initialized)
            WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
                 kobject_name(kobj), kobj);
        refcount_inc(&kobj->refcount);
    }
    return kobj;
}

kobject *kobject_get_unless_zero(kobject *kobj)
{
    if (!kobj)
        return nullptr;
    if (!refcount_inc_not_zero(&kobj->refcount))
        kobj = nullptr;
    return kobj;
}

static void __kobject_del(kobject *kobj)
{
    const kobj_type *ktype = get_ktype(kobj);
    kernfs_node *sd = kobj->sd;
    if (ktype)
        sysfs_remove_groups(kobj, ktype->default_attr_groups);
    // A kobject announced to user space is also announced gone.
    if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) {
        pr_debug("kobject: '%s' (%p): auto cleanup 'remove' event\n", kobject_name(kobj), kobj);
        kobject_uevent(kobj, KOBJ_REMOVE);
    }
    sysfs_remove_dir(kobj);
    kernfs_put(sd);
    kobj->state_in_sysfs = 0;
    kobj_kset_leave(kobj);
    kobj->parent = nullptr;
}

void kobject_del(kobject *kobj)
{
    if (!kobj)
        return;
    kobject *parent = kobj->parent;
    __kobject_del(kobj);
    kobject_put(parent);
}

static void kobject_cleanup(kobject *kobj)
{
    kobject *parent = kobj->parent;
    const kobj_type *t = get_ktype(kobj);
    pr_debug("kobject: '%s' (%p): %s, parent %p\n", kobject_name(kobj), kobj, __func__, kobj->parent);
    if (t && !t->release)
        pr_debug("kobject: '%s' (%p): does not have a release() function, it is broken and must be fixed. See "
                 "Documentation/core-api/kobject.rst.\n",
                 kobject_name(kobj), kobj);
    if (kobj->state_in_sysfs) {
        pr_debug("kobject: '%s' (%p): auto cleanup kobject_del\n", kobject_name(kobj), kobj);
        __kobject_del(kobj);
    } else {
        parent = nullptr;
    }
    // The release may free the kobject together with its name pointer.
    const char *name = kobj->name;
    if (t && t->release) {
        pr_debug("kobject: '%s' (%p): calling ktype release\n", kobject_name(kobj), kobj);
        t->release(kobj);
    }
    if (name) {
        pr_debug("kobject: '%s': free name\n", name);
        kfree_const(name);
    }
    kobject_put(parent);
}

void kobject_put(kobject *kobj)
{
    if (!kobj)
        return;
    if (!kobj->state_initialized)
        WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n", kobject_name(kobj),
             kobj);
    if (refcount_dec_and_test(&kobj->refcount))
        kobject_cleanup(kobj);
}

static void dynamic_kobj_release(kobject *kobj)
{
    pr_debug("kobject: (%p): %s\n", kobj, __func__);
    kfree(kobj);
}

static ssize_t kobj_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    kobj_attr *a = container_of(attr, &kobj_attr::attr);
    return a->show ? a->show(kobj, a, buf) : -EIO;
}

static ssize_t kobj_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    kobj_attr *a = container_of(attr, &kobj_attr::attr);
    return a->store ? a->store(kobj, a, buf, count) : -EIO;
}

const sysfs_ops kobj_sysfs_ops = {
    .show = kobj_attr_show,
    .store = kobj_attr_store,
};

static const kobj_type dynamic_kobj_ktype = {
    .release = dynamic_kobj_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

kobject *kobject_create_and_add(const char *name, kobject *parent)
{
    auto *kobj = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &dynamic_kobj_ktype);
    int retval = kobject_add(kobj, parent, "%s", name);
    if (retval) {
        pr_warn("%s: kobject_add error: %d\n", __func__, retval);
        kobject_put(kobj);
        kobj = nullptr;
    }
    return kobj;
}

static int get_kobj_path_length(const kobject *kobj)
{
    int length = 1;
    do {
        if (!kobject_name(kobj))
            return 0;
        length += static_cast<int>(strlen(kobject_name(kobj))) + 1;
        kobj = kobj->parent;
    } while (kobj);
    return length;
}

static int fill_kobj_path(const kobject *kobj, char *path, int length)
{
    --length; // the terminator
    for (const kobject *parent = kobj; parent; parent = parent->parent) {
        int cur = static_cast<int>(strlen(kobject_name(parent)));
        length -= cur;
        if (length <= 0)
            return -EINVAL;
        memcpy(path + length, kobject_name(parent), static_cast<size_t>(cur));
        *(path + --length) = '/';
    }
    return 0;
}

char *kobject_get_path(const kobject *kobj, gfp_t gfp_mask)
{
    char *path;
    int len;
retry:
    len = get_kobj_path_length(kobj);
    if (!len)
        return nullptr;
    path = static_cast<char *>(kzalloc(static_cast<size_t>(len), gfp_mask));
    if (!path)
        return nullptr;
    if (fill_kobj_path(kobj, path, len)) {
        kfree(path);
        goto retry;
    }
    pr_debug("kobject: '%s' (%p): %s: path = '%s'\n", kobject_name(kobj), kobj, __func__, path);
    return path;
}

// The old path as the single extra variable of the "move" event.
static char *devpath_old_string(kobject *kobj)
{
    char *devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath)
        return nullptr;
    size_t len = strlen(devpath) + 15;
    auto *s = static_cast<char *>(kmalloc(len, GFP_KERNEL));
    if (s)
        snprintf(s, len, "DEVPATH_OLD=%s", devpath);
    kfree(devpath);
    return s;
}

int kobject_rename(kobject *kobj, const char *new_name)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    if (!kobj->parent) {
        kobject_put(kobj);
        return -EINVAL;
    }
    int error = -ENOMEM;
    char *devpath_string = devpath_old_string(kobj);
    const char *name = devpath_string ? kstrdup_const(new_name, GFP_KERNEL) : nullptr;
    if (name) {
        error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
        if (!error) {
            const char *old = kobj->name;
            kobj->name = name;
            name = old;
            char *envp[] = {devpath_string, nullptr};
            kobject_uevent_env(kobj, KOBJ_MOVE, envp);
        }
    }
    kfree_const(name);
    kfree(devpath_string);
    kobject_put(kobj);
    return error;
}

int kobject_move(kobject *kobj, kobject *new_parent)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    new_parent = kobject_get(new_parent);
    if (!new_parent && kobj->kset)
        new_parent = kobject_get(&kobj->kset->kobj);
    int error = -ENOMEM;
    char *devpath_string = devpath_old_string(kobj);
    if (devpath_string) {
        error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
        if (!error) {
            kobject *old_parent = kobj->parent;
            kobj->parent = new_parent;
            new_parent = old_parent;
            char *envp[] = {devpath_string, nullptr};
            kobject_uevent_env(kobj, KOBJ_MOVE, envp);
        }
    }
    kobject_put(new_parent);
    kobject_put(kobj);
    kfree(devpath_string);
    return error;
}

void kset_init(kset *k)
{
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->list);
    mutex_init(&k->list_lock);
}

int kset_register(kset *k)
{
    if (!k)
        return -EINVAL;
    if (!k->kobj.ktype) {
        pr_err("must have a ktype to be initialized properly!\n");
        return -EINVAL;
    }
    kset_init(k);
    int err = kobject_add_internal(&k->kobj);
    if (err)
        return err;
    kobject_uevent(&k->kobj, KOBJ_ADD);
    return 0;
}

void kset_unregister(kset *k)
{
    if (!k)
        return;
    kobject_del(&k->kobj);
    kobject_put(&k->kobj);
}

kobject *kset_find_obj(kset *k, const char *name)
{
    mutex_guard g(&k->list_lock);
    list_head *pos;
    list_for_each(pos, &k->list) {
        kobject *kobj = list_entry(pos, kobject, entry);
        if (kobject_name(kobj) && !strcmp(kobject_name(kobj), name))
            return kobject_get_unless_zero(kobj);
    }
    return nullptr;
}

static void kset_release(kobject *kobj)
{
    pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);
    kfree(to_kset(kobj));
}

static void kset_get_ownership(const kobject *kobj, u32 *uid, u32 *gid)
{
    if (kobj->parent)
        kobject_get_ownership(kobj->parent, uid, gid);
}

static const kobj_type kset_ktype = {
    .release = kset_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .get_ownership = kset_get_ownership,
};

kset *kset_create_and_add(const char *name, const kset_uevent_hooks *uevent_ops, kobject *parent_kobj)
{
    auto *k = static_cast<kset *>(kzalloc(sizeof(kset), GFP_KERNEL));
    if (!k)
        return nullptr;
    if (kobject_set_name(&k->kobj, "%s", name)) {
        kfree(k);
        return nullptr;
    }
    k->uevent_ops = uevent_ops;
    k->kobj.parent = parent_kobj;
    k->kobj.ktype = &kset_ktype;
    k->kobj.kset = nullptr;
    if (kset_register(k)) {
        kfree_const(k->kobj.name);
        kfree(k);
        return nullptr;
    }
    return k;
}

static DEFINE_SPINLOCK(ns_type_registry_lock);
static const kobj_ns_type *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

static bool kobj_ns_type_is_valid(enum kobj_ns_type_id type)
{
    return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES;
}

int kobj_ns_type_register(const kobj_ns_type *ops)
{
    enum kobj_ns_type_id type = ops->type;
    spin_guard g(&ns_type_registry_lock);
    if (!kobj_ns_type_is_valid(type))
        return -EINVAL;
    if (kobj_ns_ops_tbl[type])
        return -EBUSY;
    kobj_ns_ops_tbl[type] = ops;
    return 0;
}

int kobj_ns_type_registered(enum kobj_ns_type_id type)
{
    spin_guard g(&ns_type_registry_lock);
    return kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] != nullptr;
}

const kobj_ns_type *kobj_child_ns_ops(const kobject *parent)
{
    if (parent && parent->ktype && parent->ktype->child_namespace_type)
        return parent->ktype->child_namespace_type(parent);
    return nullptr;
}

const kobj_ns_type *kobj_ns_ops(const kobject *kobj) { return kobj_child_ns_ops(kobj->parent); }

bool kobj_ns_current_may_mount(enum kobj_ns_type_id type)
{
    spin_guard g(&ns_type_registry_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
        return kobj_ns_ops_tbl[type]->current_may_mount();
    return true;
}

void *kobj_ns_grab_current(enum kobj_ns_type_id type)
{
    spin_guard g(&ns_type_registry_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
        return kobj_ns_ops_tbl[type]->grab_current();
    return nullptr;
}

const void *kobj_ns_netlink(enum kobj_ns_type_id type, sock *sk)
{
    spin_guard g(&ns_type_registry_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
        return kobj_ns_ops_tbl[type]->netlink(sk);
    return nullptr;
}

const void *kobj_ns_initial(enum kobj_ns_type_id type)
{
    spin_guard g(&ns_type_registry_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
        return kobj_ns_ops_tbl[type]->initial();
    return nullptr;
}

void kobj_ns_drop(enum kobj_ns_type_id type, void *ns)
{
    spin_guard g(&ns_type_registry_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->drop)
        kobj_ns_ops_tbl[type]->drop(ns);
}

#ifdef KOVRA_HOST
// Host tests start from an empty registry.
void kobj_ns_host_reset()
{
    for (auto &slot : kobj_ns_ops_tbl)
        slot = nullptr;
}
#endif
