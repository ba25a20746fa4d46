// Ramfs: files live only in the page cache and the tree only in the dentry
// cache; every entry is pinned by an extra dentry reference.

#include <kovra/fs.h>
#include <kovra/fs_context.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kstrtox.h>
#include <kovra/pagemap.h>
#include <kovra/slab.h>
#include <kovra/string.h>

#define RAMFS_DEFAULT_MODE 0755
#define RAMFS_MAGIC 0x858458f6

namespace {

struct ramfs_mount_opts {
    umode_t mode;
};

struct ramfs_fs_info {
    ramfs_mount_opts mount_opts;
};

const super_block_ops ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
};

const file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
};

const inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

extern const inode_operations ramfs_dir_inode_operations;

int ramfs_mknod(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode, dev_t dev);

int ramfs_mkdir(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode)
{
    int retval = ramfs_mknod(idmap, dir, d, mode | S_IFDIR, 0);
    if (!retval)
        inc_nlink(dir);
    return retval;
}

int ramfs_create(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode, bool)
{
    return ramfs_mknod(idmap, dir, d, mode | S_IFREG, 0);
}

inode *ramfs_get_inode_impl(super_block *sb, const inode *dir, umode_t mode, dev_t dev);

int ramfs_symlink(mnt_idmap *, inode *dir, dentry *d, const char *symname)
{
    inode *inode = ramfs_get_inode_impl(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
    if (!inode)
        return -ENOSPC;
    int l = static_cast<int>(strlen(symname)) + 1;
    int error = page_symlink(inode, symname, l);
    if (error) {
        iput(inode);
        return error;
    }
    d_instantiate(d, inode);
    dget(d);
    dir->i_mtime = dir->i_ctime = current_time(dir);
    return 0;
}

int ramfs_mknod(mnt_idmap *, inode *dir, dentry *d, umode_t mode, dev_t dev)
{
    inode *inode = ramfs_get_inode_impl(dir->i_sb, dir, mode, dev);
    if (!inode)
        return -ENOSPC;
    d_instantiate(d, inode);
    dget(d); // the dentry cache is the only index of ramfs
    dir->i_mtime = dir->i_ctime = current_time(dir);
    return 0;
}

const inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
};

inode *ramfs_get_inode_impl(super_block *sb, const inode *dir, umode_t mode, dev_t dev)
{
    inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
    inode->i_mapping->a_ops = &ram_aops;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    switch (mode & S_IFMT) {
    default:
        init_special_inode(inode, mode, dev);
        break;
    case S_IFREG:
        inode->i_op = &ramfs_file_inode_operations;
        inode->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        inode->i_op = &ramfs_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        inc_nlink(inode);
        break;
    case S_IFLNK:
        inode->i_op = &page_symlink_inode_operations;
        inode_nohighmem(inode);
        break;
    }
    return inode;
}

int ramfs_parse_param(fs_context *fc, fs_param *param)
{
    auto *fsi = static_cast<ramfs_fs_info *>(fc->s_fs_info);
    if (strcmp(param->key, "mode") != 0)
        return strcmp(param->key, "source") == 0 ? -ENOPARAM : 0;
    if (param->type != fs_value_is_string || !param->string)
        return invalf(fc, "ramfs: Bad value for 'mode'");
    unsigned int mode;
    if (kstrtouint(param->string, 8, &mode))
        return invalf(fc, "ramfs: Bad value for 'mode'");
    fsi->mount_opts.mode = static_cast<umode_t>(mode & S_IALLUGO);
    return 0;
}

int ramfs_fill_super(super_block *sb, fs_context *)
{
    auto *fsi = static_cast<ramfs_fs_info *>(sb->s_fs_info);
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    sb->s_time_gran = 1;
    inode *inode = ramfs_get_inode_impl(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        return -ENOMEM;
    return 0;
}

int ramfs_get_tree(fs_context *fc) { return get_tree_nodev(fc, ramfs_fill_super); }

void ramfs_free_fc(fs_context *fc) { kfree(fc->s_fs_info); }

const fs_context_callbacks ramfs_context_ops = {
    .free = ramfs_free_fc,
    .parse_param = ramfs_parse_param,
    .get_tree = ramfs_get_tree,
};

void ramfs_kill_sb(super_block *sb)
{
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}

file_system_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = ramfs_init_fs_context,
    .kill_sb = ramfs_kill_sb,
};

} // namespace

inode *ramfs_get_inode(super_block *sb, const inode *dir, umode_t mode, dev_t dev)
{
    return ramfs_get_inode_impl(sb, dir, mode, dev);
}

int ramfs_init_fs_context(fs_context *fc)
{
    auto *fsi = static_cast<ramfs_fs_info *>(kzalloc(sizeof(ramfs_fs_info), GFP_KERNEL));
    if (!fsi)
        return -ENOMEM;
    fsi->mount_opts.mode = RAMFS_DEFAULT_MODE;
    fc->s_fs_info = fsi;
    fc->ops = &ramfs_context_ops;
    return 0;
}

extern "C" int init_ramfs_fs() { return register_filesystem(&ramfs_fs_type); }
fs_initcall(init_ramfs_fs);
