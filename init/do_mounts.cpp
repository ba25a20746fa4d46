// The root file system at start-up: the in-memory "rootfs" type and the
// options that name the real root.

#include <kovra/fs.h>
#include <kovra/fs_context.h>
#include <kovra/init.h>
#include <kovra/string.h>

namespace {

char saved_root_name[64] __initdata;
char *root_fs_names __initdata;
bool rootfs_is_tmpfs __initdata;

int root_dev_setup(char *line)
{
    strscpy(saved_root_name, line, sizeof(saved_root_name));
    return 1;
}

int fs_names_setup(char *str)
{
    root_fs_names = str;
    return 1;
}

// tmpfs is not built: both choices make a ramfs instance for now.
int rootfs_init_fs_context(fs_context *fc)
{
    return ramfs_init_fs_context(fc);
}

void ramfs_kill_rootfs(super_block *sb)
{
    kill_litter_super(sb);
}

} // namespace

__setup("root=", root_dev_setup);
__setup("rootfstype=", fs_names_setup);

file_system_type rootfs_fs_type = {
    .name = "rootfs",
    .fs_flags = 0,
    .init_fs_context = rootfs_init_fs_context,
    .kill_sb = ramfs_kill_rootfs,
};

void init_rootfs()
{
    if ((!saved_root_name[0] && !root_fs_names) || (root_fs_names && strstr(root_fs_names, "tmpfs")))
        rootfs_is_tmpfs = true;
}
