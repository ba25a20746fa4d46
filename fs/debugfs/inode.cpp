// debugfs: the tree, its mount and the creation and removal of entries.

#include <kovra/debugfs.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/fs_context.h>
#include <kovra/init.h>
#include <kovra/kobject.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/sysfs.h>
#include <kovra/vsprintf.h>

#include <stdarg.h>

namespace {

kernfs_root *debugfs_root;
kernfs_node *debugfs_root_kn;

void debugfs_fs_context_free(fs_context *fc)
{
    kernfs_free_fs_context(fc);
    kfree(fc->fs_private);
    fc->fs_private = nullptr;
}

const fs_context_callbacks debugfs_context_ops = {
    .free = debugfs_fs_context_free,
    .get_tree = kernfs_get_tree,
};

int debugfs_init_fs_context(fs_context *fc)
{
    auto *kfc = static_cast<kernfs_mount_ctx *>(kzalloc(sizeof(kernfs_mount_ctx), GFP_KERNEL));
    if (!kfc)
        return -ENOMEM;
    kfc->root = debugfs_root;
    kfc->magic = DEBUGFS_MAGIC;
    fc->fs_private = kfc;
    fc->ops = &debugfs_context_ops;
    fc->global = true;
    return 0;
}

file_system_type debug_fs_type = {
    .name = "debugfs",
    .init_fs_context = debugfs_init_fs_context,
    .kill_sb = kernfs_kill_sb,
};

// Where a new entry goes: the root for none, nowhere below a failed parent.
kernfs_node *parent_node(kernfs_node *parent)
{
    if (IS_ERR(parent))
        return nullptr;
    return parent ? parent : debugfs_root_kn;
}

} // namespace

bool debugfs_initialized()
{
    return debugfs_root_kn != nullptr;
}

kernfs_node *debugfs_create_dir(const char *name, kernfs_node *parent)
{
    kernfs_node *at = parent_node(parent);
    if (!at)
        return ERR_PTR<kernfs_node>(-ENOENT);
    return kernfs_create_dir_ns(at, name, 0755, 0, 0, nullptr, nullptr);
}

kernfs_node *debugfs_create_file(const char *name, umode_t mode, kernfs_node *parent, void *data,
                                 const debugfs_file_ops *fops)
{
    kernfs_node *at = parent_node(parent);
    if (!at)
        return ERR_PTR<kernfs_node>(-ENOENT);
    kernfs_node *kn = __kernfs_create_file(at, name, mode & 0777, 0, 0, 0, fops, data, nullptr, nullptr);
    if (IS_ERR(kn))
        pr_debug("debugfs: creating file '%s' failed: %ld\n", name, PTR_ERR(kn));
    return kn;
}

void debugfs_remove(kernfs_node *entry)
{
    if (IS_ERR_OR_NULL(entry))
        return;
    kernfs_remove(entry);
}

void debugfs_lookup_and_remove(const char *name, kernfs_node *parent)
{
    kernfs_node *at = parent_node(parent);
    if (!at)
        return;
    kernfs_node *kn = kernfs_find_and_get(at, name);
    if (!kn)
        return;
    kernfs_remove(kn);
    kernfs_put(kn);
}

void seq_printf(seq_file *m, const char *fmt, ...)
{
    if (seq_has_overflowed(m))
        return;
    va_list args;
    va_start(args, fmt);
    const size_t room = m->size - m->count;
    const int len = vsnprintf(m->buf + m->count, room, fmt, args);
    va_end(args);
    if (len < 0 || static_cast<size_t>(len) >= room)
        m->count = m->size;
    else
        m->count += static_cast<size_t>(len);
}

void seq_puts(seq_file *m, const char *s)
{
    const size_t len = strlen(s);
    if (len >= m->size - m->count) {
        m->count = m->size;
        return;
    }
    memcpy(m->buf + m->count, s, len);
    m->count += len;
}

// After the kernel kobject (core level), before any user of debugfs.
extern "C" int debugfs_init()
{
    int err = sysfs_create_mount_point(kernel_kobj, "debug");
    if (err)
        return err;
    kernfs_root *root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
    if (IS_ERR(root)) {
        sysfs_remove_mount_point(kernel_kobj, "debug");
        return static_cast<int>(PTR_ERR(root));
    }
    err = register_filesystem(&debug_fs_type);
    if (err) {
        kernfs_destroy_root(root);
        sysfs_remove_mount_point(kernel_kobj, "debug");
        return err;
    }
    debugfs_root = root;
    debugfs_root_kn = kernfs_root_to_node(root);
    return 0;
}
postcore_initcall(debugfs_init);
