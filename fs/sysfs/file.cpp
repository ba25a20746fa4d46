// Attribute files: text attributes formatted by their kobject's show and
// parsed by its store, and binary attributes read and written raw.
#include "sysfs.h"

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

namespace {

unsigned long offset_in_page(const void *p) { return reinterpret_cast<unsigned long>(p) & (PAGE_SIZE - 1); }

kobject *sysfs_file_kobj(const kernfs_node *kn) { return static_cast<kobject *>(kn->parent->priv); }

const sysfs_ops *sysfs_file_ops(const kernfs_node *kn) { return sysfs_file_kobj(kn)->ktype->sysfs_ops; }

ssize_t sysfs_bound_show(const sysfs_ops *ops, ssize_t count)
{
    if (count >= static_cast<ssize_t>(PAGE_SIZE)) {
        printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<const void *>(ops->show));
        count = PAGE_SIZE - 1;
    }
    return count;
}

int sysfs_kf_seq_show(seq_file *sf, void *)
{
    auto *of = static_cast<kernfs_open_ctx *>(sf->private_data);
    kobject *kobj = sysfs_file_kobj(of->kn);
    const sysfs_ops *ops = sysfs_file_ops(of->kn);
    if (WARN_ON_ONCE(!ops->show))
        return -EINVAL;
    char *buf;
    const size_t size = seq_get_buf(sf, &buf);
    if (size < PAGE_SIZE) {
        seq_commit(sf, -1);
        return 0;
    }
    memset(buf, 0, PAGE_SIZE);
    ssize_t count = ops->show(kobj, static_cast<attribute *>(of->kn->priv), buf);
    if (count < 0)
        return static_cast<int>(count);
    count = sysfs_bound_show(ops, count);
    seq_commit(sf, static_cast<int>(count));
    return 0;
}

ssize_t sysfs_kf_read(kernfs_open_ctx *of, char *buf, size_t count, loff_t pos)
{
    const sysfs_ops *ops = sysfs_file_ops(of->kn);
    kobject *kobj = sysfs_file_kobj(of->kn);
    if (WARN_ON_ONCE(buf != of->prealloc_buf))
        return 0;
    ssize_t len = ops->show(kobj, static_cast<attribute *>(of->kn->priv), buf);
    if (len < 0)
        return len;
    len = sysfs_bound_show(ops, len);
    if (pos) {
        if (len <= pos)
            return 0;
        len -= pos;
        memmove(buf, buf + pos, static_cast<size_t>(len));
    }
    return min(static_cast<ssize_t>(count), len);
}

ssize_t sysfs_kf_write(kernfs_open_ctx *of, char *buf, size_t count, loff_t)
{
    const sysfs_ops *ops = sysfs_file_ops(of->kn);
    if (!count)
        return 0;
    return ops->store(sysfs_file_kobj(of->kn), static_cast<attribute *>(of->kn->priv), buf, count);
}

ssize_t sysfs_kf_bin_read(kernfs_open_ctx *of, char *buf, size_t count, loff_t pos)
{
    auto *battr = static_cast<bin_attr *>(of->kn->priv);
    kobject *kobj = sysfs_file_kobj(of->kn);
    const loff_t size = of->kn->attr.size;
    if (!count)
        return 0;
    if (size) {
        if (pos >= size)
            return 0;
        if (pos + static_cast<loff_t>(count) > size)
            count = static_cast<size_t>(size - pos);
    }
    if (!battr->read)
        return -EIO;
    return battr->read(of->file, kobj, battr, buf, pos, count);
}

ssize_t sysfs_kf_bin_write(kernfs_open_ctx *of, char *buf, size_t count, loff_t pos)
{
    auto *battr = static_cast<bin_attr *>(of->kn->priv);
    kobject *kobj = sysfs_file_kobj(of->kn);
    const loff_t size = of->kn->attr.size;
    if (size) {
        if (size <= pos)
            return -EFBIG;
        count = static_cast<size_t>(min(static_cast<loff_t>(count), size - pos));
    }
    if (!count)
        return 0;
    if (!battr->write)
        return -EIO;
    return battr->write(of->file, kobj, battr, buf, pos, count);
}

constexpr kernfs_node_ops sysfs_file_kfops_empty = {};
constexpr kernfs_node_ops sysfs_file_kfops_ro = {.seq_show = sysfs_kf_seq_show};
constexpr kernfs_node_ops sysfs_file_kfops_wo = {.write = sysfs_kf_write};
constexpr kernfs_node_ops sysfs_file_kfops_rw = {.seq_show = sysfs_kf_seq_show, .write = sysfs_kf_write};
constexpr kernfs_node_ops sysfs_prealloc_kfops_ro = {.read = sysfs_kf_read, .prealloc = true};
constexpr kernfs_node_ops sysfs_prealloc_kfops_wo = {.prealloc = true, .write = sysfs_kf_write};
constexpr kernfs_node_ops sysfs_prealloc_kfops_rw = {.read = sysfs_kf_read, .prealloc = true,
                                                     .write = sysfs_kf_write};
constexpr kernfs_node_ops sysfs_bin_kfops_ro = {.read = sysfs_kf_bin_read};
constexpr kernfs_node_ops sysfs_bin_kfops_wo = {.write = sysfs_kf_bin_write};
constexpr kernfs_node_ops sysfs_bin_kfops_rw = {.read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write};

const kernfs_node_ops *sysfs_text_ops(const sysfs_ops *ops, umode_t amode)
{
    const bool show = ops->show, store = ops->store;
    if (amode & SYSFS_PREALLOC) {
        if (show && store)
            return &sysfs_prealloc_kfops_rw;
        if (show)
            return &sysfs_prealloc_kfops_ro;
        if (store)
            return &sysfs_prealloc_kfops_wo;
        return &sysfs_file_kfops_empty;
    }
    if (show && store)
        return &sysfs_file_kfops_rw;
    if (show)
        return &sysfs_file_kfops_ro;
    if (store)
        return &sysfs_file_kfops_wo;
    return &sysfs_file_kfops_empty;
}

const kernfs_node_ops *sysfs_bin_ops(const bin_attr *battr)
{
    if (battr->read && battr->write)
        return &sysfs_bin_kfops_rw;
    if (battr->read)
        return &sysfs_bin_kfops_ro;
    if (battr->write)
        return &sysfs_bin_kfops_wo;
    return &sysfs_file_kfops_empty;
}

int sysfs_add_file_node(kernfs_node *parent, const char *name, umode_t amode, kuid_t uid, kgid_t gid, loff_t size,
                        const kernfs_node_ops *ops, const void *attr, const void *ns)
{
    kernfs_node *kn = __kernfs_create_file(parent, name, amode & 0777, uid, gid, size, ops,
                                           const_cast<void *>(attr), ns, nullptr);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, name);
        return static_cast<int>(PTR_ERR(kn));
    }
    return 0;
}

} // namespace

int sysfs_add_file_mode_ns(kernfs_node *parent, const attribute *attr, umode_t amode, kuid_t uid, kgid_t gid,
                           const void *ns)
{
    kobject *kobj = static_cast<kobject *>(parent->priv);
    const sysfs_ops *sops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
    if (WARN(!sops, "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj)))
        return -EINVAL;
    return sysfs_add_file_node(parent, attr->name, amode, uid, gid, PAGE_SIZE, sysfs_text_ops(sops, amode), attr,
                               ns);
}

int sysfs_add_bin_file_mode_ns(kernfs_node *parent, const bin_attr *battr, umode_t amode, kuid_t uid,
                               kgid_t gid, const void *ns)
{
    return sysfs_add_file_node(parent, battr->attr.name, amode, uid, gid, static_cast<loff_t>(battr->size),
                               sysfs_bin_ops(battr), battr, ns);
}

int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns)
{
    if (WARN_ON(!kobj || !kobj->sd || !attr))
        return -EINVAL;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    return sysfs_add_file_mode_ns(kobj->sd, attr, attr->mode, uid, gid, ns);
}

int sysfs_create_files(kobject *kobj, const attribute *const *ptr)
{
    int err = 0;
    int i;
    for (i = 0; ptr[i] && !err; i++)
        err = sysfs_create_file(kobj, ptr[i]);
    if (err)
        while (--i >= 0)
            sysfs_remove_file(kobj, ptr[i]);
    return err;
}

int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group)
{
    kernfs_node *parent = group ? kernfs_find_and_get(kobj->sd, group) : kernfs_get(kobj->sd);
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    const int error = sysfs_add_file_mode_ns(parent, attr, attr->mode, uid, gid, nullptr);
    kernfs_put(parent);
    return error;
}

int sysfs_chmod_file(kobject *kobj, const attribute *attr, umode_t mode)
{
    kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (!kn)
        return -ENOENT;
    const int rc = kernfs_chmod(kn, mode & S_IALLUGO);
    kernfs_put(kn);
    return rc;
}

kernfs_node *sysfs_break_active_protection(kobject *kobj, const attribute *attr)
{
    kobject_get(kobj);
    kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (kn)
        kernfs_break_active_protection(kn);
    else
        kobject_put(kobj);
    return kn;
}

void sysfs_unbreak_active_protection(kernfs_node *kn)
{
    auto *kobj = static_cast<kobject *>(kn->parent->priv);
    kernfs_unbreak_active_protection(kn);
    kernfs_put(kn);
    kobject_put(kobj);
}

void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns)
{
    kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

bool sysfs_remove_file_self(kobject *kobj, const attribute *attr)
{
    kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (WARN_ON_ONCE(!kn))
        return false;
    const bool ret = kernfs_remove_self(kn);
    kernfs_put(kn);
    return ret;
}

void sysfs_remove_files(kobject *kobj, const attribute *const *ptr)
{
    for (int i = 0; ptr[i]; i++)
        sysfs_remove_file(kobj, ptr[i]);
}

void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group)
{
    kernfs_node *parent = group ? kernfs_find_and_get(kobj->sd, group) : kernfs_get(kobj->sd);
    if (parent) {
        kernfs_remove_by_name(parent, attr->name);
        kernfs_put(parent);
    }
}

int sysfs_create_bin_file(kobject *kobj, const bin_attr *attr)
{
    if (WARN_ON(!kobj || !kobj->sd || !attr))
        return -EINVAL;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    return sysfs_add_bin_file_mode_ns(kobj->sd, attr, attr->attr.mode, uid, gid, nullptr);
}

void sysfs_remove_bin_file(kobject *kobj, const bin_attr *attr)
{
    kernfs_remove_by_name(kobj->sd, attr->attr.name);
}

void sysfs_notify(kobject *kobj, const char *dir, const char *attr)
{
    kernfs_node *kn = kernfs_get(kobj->sd);
    if (kn && dir) {
        kernfs_node *sub = kernfs_find_and_get(kn, dir);
        kernfs_put(kn);
        kn = sub;
    }
    if (kn && attr) {
        kernfs_node *file = kernfs_find_and_get(kn, attr);
        kernfs_put(kn);
        kn = file;
    }
    if (kn) {
        kernfs_notify(kn);
        kernfs_put(kn);
    }
}

int sysfs_file_change_owner(kobject *kobj, const char *name, kuid_t uid, kgid_t gid)
{
    if (!kobj->state_in_sysfs || !name)
        return -EINVAL;
    kernfs_node *kn = kernfs_find_and_get(kobj->sd, name);
    if (!kn)
        return -ENOENT;
    const int error = kernfs_setattr_ids(kn, uid, gid);
    kernfs_put(kn);
    return error;
}

int sysfs_link_change_owner(kobject *kobj, kobject *targ, const char *name, kuid_t uid, kgid_t gid)
{
    if (!name || !kobj->state_in_sysfs || !targ->state_in_sysfs)
        return -EINVAL;
    kernfs_node *kn = kernfs_find_and_get_ns(kobj->sd, name, targ->sd->ns);
    if (!kn)
        return -ENOENT;
    int error = -EINVAL;
    if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
        error = kernfs_setattr_ids(kn, uid, gid);
    kernfs_put(kn);
    return error;
}

int sysfs_change_owner(kobject *kobj, kuid_t uid, kgid_t gid)
{
    if (!kobj->state_in_sysfs)
        return -EINVAL;
    int error = kernfs_setattr_ids(kobj->sd, uid, gid);
    if (error)
        return error;
    const kobj_type *ktype = get_ktype(kobj);
    if (ktype && ktype->default_attr_groups)
        error = sysfs_groups_change_owner(kobj, ktype->default_attr_groups, uid, gid);
    return error;
}

int sysfs_emit(char *buf, const char *fmt, ...)
{
    if (WARN(!buf || offset_in_page(buf), "invalid sysfs_emit: buf:%p\n", buf))
        return 0;
    va_list args;
    va_start(args, fmt);
    const int len = vsnprintf(buf, PAGE_SIZE, fmt, args);
    va_end(args);
    return min(len, static_cast<int>(PAGE_SIZE) - 1);
}

int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
    if (WARN(!buf || offset_in_page(buf) || at < 0 || at >= static_cast<int>(PAGE_SIZE),
             "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
        return 0;
    va_list args;
    va_start(args, fmt);
    const int room = static_cast<int>(PAGE_SIZE) - at;
    const int len = vsnprintf(buf + at, static_cast<size_t>(room), fmt, args);
    va_end(args);
    return min(len, room - 1);
}
