// Owner, group and times of nodes, kept in the node so they outlive inodes.
#include "kernfs-internal.h"

#include <kovra/errno.h>
#include <kovra/timekeeping.h>

namespace {

DEFINE_MUTEX(iattr_mutex);

} // namespace

kernfs_iattrs *kernfs_iattrs_get(kernfs_node *kn, bool alloc)
{
    if (!alloc)
        return kn->iattr;
    mutex_guard g(&iattr_mutex);
    if (kn->iattr)
        return kn->iattr;
    auto *attrs = static_cast<kernfs_iattrs *>(kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL));
    if (!attrs)
        return nullptr;
    ktime_get_real_ts64(&attrs->ia_atime);
    attrs->ia_mtime = attrs->ia_atime;
    attrs->ia_ctime = attrs->ia_atime;
    kn->iattr = attrs;
    return attrs;
}

void kernfs_iattrs_touch(kernfs_node *kn)
{
    kernfs_iattrs *attrs = kn->iattr;
    if (attrs) {
        ktime_get_real_ts64(&attrs->ia_ctime);
        attrs->ia_mtime = attrs->ia_ctime;
    }
}

int kernfs_setattr_ids(kernfs_node *kn, kuid_t uid, kgid_t gid)
{
    kernfs_root *root = kernfs_root_of(kn);
    kernfs_lock(root);
    kernfs_iattrs *attrs = kernfs_iattrs_get(kn, true);
    if (attrs) {
        attrs->ia_uid = uid;
        attrs->ia_gid = gid;
    }
    kernfs_unlock(root);
    return attrs ? 0 : -ENOMEM;
}

int kernfs_chmod(kernfs_node *kn, umode_t mode)
{
    kernfs_root *root = kernfs_root_of(kn);
    kernfs_lock(root);
    kn->mode = static_cast<umode_t>((kn->mode & S_IFMT) | (mode & S_IALLUGO));
    kernfs_unlock(root);
    return 0;
}

