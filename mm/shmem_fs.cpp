// The "tmpfs" file system: mount options and limits, inode creation and
// numbering, the directory operations, and the unlinked files on the
// internal mount that back shared anonymous mappings.

#include <kovra/shmem_fs.h>
#include <kovra/cmdline.h>
#include <kovra/cred.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/kstrtox.h>
#include <kovra/mm.h>
#include <kovra/mount.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/random.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/uuid.h>
#include <kovra/vsprintf.h>
#include <abi/statfs.h>

vfsmount *shmem_internal_mount;

namespace {

kmem_cache *shmem_inode_cachep;
void shmem_kill_sb(super_block *sb) { kill_litter_super(sb); }
file_system_type shmem_fs_type_record = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = shmem_init_fs_context,
    .kill_sb = shmem_kill_sb,
};

// ---- Inode records ----

void shmem_init_inode(void *obj)
{
    auto *info = static_cast<shmem_inode *>(obj);
    inode_init_once(&info->vfs_inode);
}

inode *shmem_alloc_inode(super_block *)
{
    auto *info = static_cast<shmem_inode *>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL));
    return info ? &info->vfs_inode : nullptr;
}

void shmem_destroy_inode(inode *) {}

void shmem_free_in_core_inode(inode *inode)
{
    if (S_ISLNK(inode->i_mode))
        kfree(inode->i_link);
    kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

} // namespace

// ---- Inode numbers and the inode limit ----

int shmem_reserve_inode(super_block *sb, unsigned long *inop)
{
    shmem_sb_state *sbinfo = SHMEM_SB(sb);
    if (!(sb->s_flags & SBF_KERNMOUNT)) {
        raw_spin_lock(&sbinfo->state_lock);
        if (sbinfo->inode_limit) {
            if (!sbinfo->inodes_free) {
                raw_spin_unlock(&sbinfo->state_lock);
                return -ENOSPC;
            }
            sbinfo->inodes_free--;
        }
        if (inop) {
            u64 ino = sbinfo->next_inode_number++;
            if (static_cast<u32>(ino) == 0)
                ino = sbinfo->next_inode_number++;
            if (!sbinfo->wide_inode_numbers && ino > 0xFFFFFFFFULL) {
                pr_warn("%s: inode number overflow on device %d, consider using inode64 mount option\n",
                        "shmem_reserve_inode", MINOR(sb->s_dev));
                sbinfo->next_inode_number = 2;
                ino = 1;
            }
            *inop = ino;
        }
        raw_spin_unlock(&sbinfo->state_lock);
        return 0;
    }
    if (inop) {
        // The internal mount serves every pipe-like user: numbers come from
        // a per-CPU batch so the shared lock is rare.
        preempt_guard pg;
        u64 *cursor = this_cpu_ptr(sbinfo->inode_number_cache);
        u64 ino = *cursor;
        if (ino % SHMEM_INO_BATCH == 0) {
            raw_spin_lock(&sbinfo->state_lock);
            ino = sbinfo->next_inode_number;
            sbinfo->next_inode_number += SHMEM_INO_BATCH;
            raw_spin_unlock(&sbinfo->state_lock);
            if (static_cast<u32>(ino) == 0)
                ino++;
        }
        *inop = ino;
        *cursor = ino + 1;
    }
    return 0;
}

void shmem_free_inode(super_block *sb)
{
    shmem_sb_state *sbinfo = SHMEM_SB(sb);
    if (!sbinfo->inode_limit)
        return;
    raw_spin_lock(&sbinfo->state_lock);
    sbinfo->inodes_free++;
    raw_spin_unlock(&sbinfo->state_lock);
}

namespace {
extern const inode_operations shmem_dir_inode_operations;
extern const inode_operations shmem_special_inode_operations;

// The mount's policy, with a reference for the caller.
mempolicy *shmem_get_sbmpol(shmem_sb_state *sbinfo)
{
    raw_spin_lock(&sbinfo->state_lock);
    mempolicy *mpol = sbinfo->mpol;
    mpol_get(mpol);
    raw_spin_unlock(&sbinfo->state_lock);
    return mpol;
}
} // namespace

inode *shmem_get_inode(super_block *sb, inode *dir, umode_t mode, dev_t dev, unsigned long flags)
{
    unsigned long ino;
    if (shmem_reserve_inode(sb, &ino))
        return nullptr;
    inode *inode = new_inode(sb);
    if (!inode) {
        shmem_free_inode(sb);
        return nullptr;
    }
    inode->i_ino = ino;
    inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
    inode->i_blocks = 0;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    inode->i_generation = get_random_u32();

    shmem_inode *info = SHMEM_I(inode);
    memset(static_cast<void *>(info), 0, __builtin_offsetof(shmem_inode, vfs_inode));
    spin_lock_init(&info->lock);
    atomic_set(&info->swapoff_hold, 0);
    info->seals = F_SEAL_SEAL;
    info->flags = flags & VM_NORESERVE;
    info->birth_time = inode->i_mtime;
    if (dir)
        info->file_flags = SHMEM_I(dir)->file_flags & SHMEM_FL_INHERITED;
    if (info->file_flags & FS_NOATIME_FL)
        inode->i_flags |= IFLAG_NOATIME;
    INIT_LIST_HEAD(&info->shrink_link);
    INIT_LIST_HEAD(&info->swap_inodes_link);
    INIT_LIST_HEAD(&info->xattrs);
    spin_lock_init(&info->xattr_lock);

    switch (mode & S_IFMT) {
    default:
        inode->i_op = &shmem_special_inode_operations;
        init_special_inode(inode, mode, dev);
        break;
    case S_IFREG:
        inode->i_mapping->a_ops = &shmem_aops;
        mpol_shared_policy_init(&info->policy, shmem_get_sbmpol(SHMEM_SB(sb)));
        inode->i_op = &shmem_inode_operations;
        inode->i_fop = &shmem_file_operations;
        break;
    case S_IFDIR:
        inc_nlink(inode);
        inode->i_size = 2 * SHMEM_BOGO_DIRENT;
        inode->i_op = &shmem_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        break;
    case S_IFLNK:
        break;
    }
    return inode;
}

// ---- Directory operations ----

namespace {

void dir_entry_added(inode *dir)
{
    dir->i_size += SHMEM_BOGO_DIRENT;
    dir->i_ctime = dir->i_mtime = current_time(dir);
    dir->i_version++;
}

int shmem_mknod(mnt_idmap *, inode *dir, dentry *d, umode_t mode, dev_t dev)
{
    inode *inode = shmem_get_inode(dir->i_sb, dir, mode, dev, VM_NORESERVE);
    if (!inode)
        return -ENOSPC;
    dir_entry_added(dir);
    d_instantiate(d, inode);
    dget(d); // tmpfs entries stay pinned until unlinked
    return 0;
}

int shmem_create(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode, bool)
{
    return shmem_mknod(idmap, dir, d, mode | S_IFREG, 0);
}

int shmem_mkdir(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode)
{
    int error = shmem_mknod(idmap, dir, d, mode | S_IFDIR, 0);
    if (error)
        return error;
    inc_nlink(dir);
    return 0;
}

int shmem_link(dentry *old_dentry, inode *dir, dentry *d)
{
    inode *inode = d_inode(old_dentry);
    // Every further name pins memory; the first name of an unnamed file
    // was paid for at its creation.
    if (inode->i_nlink) {
        int ret = shmem_reserve_inode(inode->i_sb, nullptr);
        if (ret)
            return ret;
    }
    dir_entry_added(dir);
    inode->i_ctime = dir->i_ctime;
    inc_nlink(inode);
    ihold(inode);
    dget(d);
    d_instantiate(d, inode);
    return 0;
}

int shmem_unlink(inode *dir, dentry *d)
{
    inode *inode = d_inode(d);
    if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
        shmem_free_inode(inode->i_sb);
    dir->i_size -= SHMEM_BOGO_DIRENT;
    dir->i_ctime = dir->i_mtime = inode->i_ctime = current_time(dir);
    dir->i_version++;
    drop_nlink(inode);
    dput(d); // the pin taken at creation
    return 0;
}

int shmem_rmdir(inode *dir, dentry *d)
{
    if (!simple_empty(d))
        return -ENOTEMPTY;
    drop_nlink(d_inode(d));
    drop_nlink(dir);
    return shmem_unlink(dir, d);
}

int shmem_rename2(mnt_idmap *idmap, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                  unsigned int flags)
{
    inode *inode = d_inode(old_dentry);
    const bool they_are_dirs = S_ISDIR(inode->i_mode);
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        return -EINVAL;
    if (flags & RENAME_EXCHANGE)
        return simple_rename(idmap, old_dir, old_dentry, new_dir, new_dentry, RENAME_EXCHANGE);
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    if (flags & RENAME_WHITEOUT) {
        dentry *whiteout = d_alloc_name(old_dentry->d_parent, reinterpret_cast<const char *>(old_dentry->d_name.name));
        if (!whiteout)
            return -ENOMEM;
        int error = shmem_mknod(idmap, old_dir, whiteout, S_IFCHR | 0, 0);
        dput(whiteout);
        if (error)
            return error;
        // The whiteout takes the old name; the moved entry is hashed anew.
        d_rehash(whiteout);
    }
    if (d_really_is_positive(new_dentry)) {
        shmem_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(d_inode(new_dentry));
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    old_dir->i_size -= SHMEM_BOGO_DIRENT;
    new_dir->i_size += SHMEM_BOGO_DIRENT;
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
        current_time(old_dir);
    old_dir->i_version++;
    new_dir->i_version++;
    return 0;
}

const char *shmem_short_get_link(dentry *, inode *inode, void *) { return inode->i_link; }

const char *shmem_get_link(dentry *, inode *inode, void *)
{
    struct page *p = nullptr;
    int error = shmem_get_folio(inode, 0, &p, lookup_read);
    if (error)
        return ERR_PTR<const char>(error);
    if (!p)
        return ERR_PTR<const char>(-ECHILD);
    __clear_page_flag(p, PG_locked);
    if (PageHWPoison(p)) {
        __free_page(p);
        return ERR_PTR<const char>(-ECHILD);
    }
    // The link text stays in the cache while the inode lives; the lookup's
    // reference is not needed to read it.
    __free_page(p);
    return static_cast<const char *>(page_address(p));
}

const inode_operations shmem_short_symlink_operations = {
    .get_link = shmem_short_get_link,
    .getattr = shmem_getattr,
};

const inode_operations shmem_symlink_inode_operations = {
    .get_link = shmem_get_link,
    .getattr = shmem_getattr,
};

int shmem_symlink(mnt_idmap *, inode *dir, dentry *d, const char *symname)
{
    const size_t len = strlen(symname) + 1;
    if (len > PAGE_SIZE)
        return -ENAMETOOLONG;
    inode *inode = shmem_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0, VM_NORESERVE);
    if (!inode)
        return -ENOSPC;
    inode->i_size = static_cast<loff_t>(len - 1);
    if (len <= SHMEM_SHORT_SYMLINK_LEN) {
        inode->i_link = static_cast<char *>(kmemdup(symname, len, GFP_KERNEL));
        if (!inode->i_link) {
            iput(inode);
            return -ENOMEM;
        }
        inode->i_op = &shmem_short_symlink_operations;
    } else {
        inode_nohighmem(inode);
        inode->i_mapping->a_ops = &shmem_aops;
        struct page *p;
        int error = shmem_get_folio(inode, 0, &p, lookup_write);
        if (error) {
            iput(inode);
            return error;
        }
        inode->i_op = &shmem_symlink_inode_operations;
        memcpy(page_address(p), symname, len);
        memset(static_cast<char *>(page_address(p)) + len, 0, PAGE_SIZE - len);
        __set_page_flag(p, PG_uptodate);
        __set_page_flag(p, PG_dirty);
        __clear_page_flag(p, PG_locked);
        __free_page(p);
    }
    dir_entry_added(dir);
    d_instantiate(d, inode);
    dget(d);
    return 0;
}

const inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename2,
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
};

const inode_operations shmem_special_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
};

} // namespace

// ---- Mount options ----

namespace {

enum shmem_param {
    Opt_gid,
    Opt_huge,
    Opt_mode,
    Opt_mpol,
    Opt_nr_blocks,
    Opt_nr_inodes,
    Opt_size,
    Opt_uid,
    Opt_inode32,
    Opt_inode64,
};

struct shmem_param_entry {
    const char *name;
    shmem_param opt;
    bool takes_value;
};

constexpr shmem_param_entry shmem_fs_parameters[] = {
    {"gid", Opt_gid, true},           {"huge", Opt_huge, true},           {"mode", Opt_mode, true},
    {"mpol", Opt_mpol, true},         {"nr_blocks", Opt_nr_blocks, true}, {"nr_inodes", Opt_nr_inodes, true},
    {"size", Opt_size, true},         {"uid", Opt_uid, true},             {"inode32", Opt_inode32, false},
    {"inode64", Opt_inode64, false},
};

constexpr const char *huge_values[] = {"never", "always", "within_size", "advise"};

int log_param_error(fs_context *fc, const char *fmt, const char *key)
{
    char msg[96];
    snprintf(msg, sizeof(msg), fmt, key);
    return invalf(fc, msg);
}

int bad_value(fs_context *fc, fs_param *param) { return log_param_error(fc, "Bad value for '%s'", param->key); }

int unsupported(fs_context *fc, fs_param *param)
{
    return log_param_error(fc, "Unsupported parameter '%s'", param->key);
}

// A number with an optional size suffix and nothing after it.
bool parse_size_number(const char *s, unsigned long long *out, char **rest)
{
    *out = memparse(s, rest);
    return *rest != s;
}

} // namespace

int shmem_parse_one(fs_context *fc, fs_param *param)
{
    auto *ctx = static_cast<shmem_mount_options *>(fc->fs_private);
    const shmem_param_entry *entry = nullptr;
    for (const auto &p : shmem_fs_parameters)
        if (!strcmp(p.name, param->key))
            entry = &p;
    if (!entry)
        return -ENOPARAM;
    const bool has_value = param->type == fs_value_is_string && param->string;
    if (entry->takes_value != has_value)
        return bad_value(fc, param);
    const char *value = has_value ? param->string : "";
    char *rest = nullptr;
    unsigned long long size;
    unsigned int u;
    switch (entry->opt) {
    case Opt_size:
        if (!parse_size_number(value, &size, &rest))
            return bad_value(fc, param);
        if (*rest == '%') {
            size = size * (totalram_pages() << PAGE_SHIFT) / 100;
            rest++;
        }
        if (*rest)
            return bad_value(fc, param);
        ctx->blocks = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
        ctx->given |= SHMEM_SEEN_BLOCKS;
        break;
    case Opt_nr_blocks:
        if (!parse_size_number(value, &size, &rest) || *rest || size > 0x7FFFFFFFFFFFFFFFULL)
            return bad_value(fc, param);
        ctx->blocks = size;
        ctx->given |= SHMEM_SEEN_BLOCKS;
        break;
    case Opt_nr_inodes:
        if (!parse_size_number(value, &size, &rest) || *rest)
            return bad_value(fc, param);
        ctx->inodes = size;
        ctx->given |= SHMEM_SEEN_INODES;
        break;
    case Opt_mode:
        if (kstrtouint(value, 8, &u))
            return bad_value(fc, param);
        ctx->mode = static_cast<umode_t>(u & 07777);
        break;
    case Opt_uid:
    case Opt_gid:
        // Only the initial user namespace exists: every 32-bit id but the
        // invalid one maps.
        if (kstrtouint(value, 10, &u) || u == 0xFFFFFFFFu)
            return bad_value(fc, param);
        (entry->opt == Opt_uid ? ctx->uid : ctx->gid) = u;
        break;
    case Opt_huge: {
        int huge = -1;
        for (int i = 0; i < 4; i++)
            if (!strcmp(value, huge_values[i]))
                huge = i;
        if (huge < 0)
            return bad_value(fc, param);
        ctx->huge = huge;
        if (huge != 0)
            return unsupported(fc, param);
        ctx->given |= SHMEM_SEEN_HUGE;
        break;
    }
    case Opt_mpol: {
        mempolicy *mpol = nullptr;
        if (!has_value || mpol_parse_str(param->string, &mpol))
            return bad_value(fc, param);
        mpol_put(ctx->mpol);
        ctx->mpol = mpol;
        break;
    }
    case Opt_inode32:
    case Opt_inode64:
        ctx->wide_inode_numbers = entry->opt == Opt_inode64;
        ctx->given |= SHMEM_SEEN_INUMS;
        break;
    }
    return 0;
}

int shmem_parse_options(fs_context *fc, void *data)
{
    char *options = static_cast<char *>(data);
    while (options && *options) {
        // A comma followed by a digit continues a node list in "mpol".
        char *this_char = options;
        char *p = options;
        for (;;) {
            p = strchr(p, ',');
            if (!p || !(p[1] >= '0' && p[1] <= '9'))
                break;
            p++;
        }
        if (p)
            *p++ = 0;
        options = p;
        if (!*this_char)
            continue;
        char *value = strchr(this_char, '=');
        size_t len = 0;
        if (value) {
            *value++ = 0;
            len = strlen(value);
        }
        int err = vfs_parse_fs_string(fc, this_char, value, len);
        if (err < 0)
            return err;
    }
    return 0;
}

int shmem_reconfigure(fs_context *fc)
{
    auto *ctx = static_cast<shmem_mount_options *>(fc->fs_private);
    shmem_sb_state *sbinfo = SHMEM_SB(fc->root->d_sb);
    const char *err = nullptr;
    raw_spin_lock(&sbinfo->state_lock);
    const unsigned long inodes_in_use = sbinfo->inode_limit - sbinfo->inodes_free;
    if ((ctx->given & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
        if (!sbinfo->page_limit)
            err = "Cannot retroactively limit size";
        else if (percpu_counter_compare(&sbinfo->pages_used, static_cast<s64>(ctx->blocks)) > 0)
            err = "Too small a size for current use";
    }
    if (!err && (ctx->given & SHMEM_SEEN_INODES) && ctx->inodes) {
        if (!sbinfo->inode_limit)
            err = "Cannot retroactively limit inodes";
        else if (ctx->inodes < inodes_in_use)
            err = "Too few inodes for current use";
    }
    if (!err && (ctx->given & SHMEM_SEEN_INUMS) && !ctx->wide_inode_numbers &&
        sbinfo->next_inode_number > 0xFFFFFFFFULL)
        err = "Current inum too high to switch to 32-bit inums";
    if (err) {
        raw_spin_unlock(&sbinfo->state_lock);
        return invalf(fc, err);
    }
    if (ctx->given & SHMEM_SEEN_HUGE)
        sbinfo->huge = static_cast<u8>(ctx->huge);
    if (ctx->given & SHMEM_SEEN_INUMS)
        sbinfo->wide_inode_numbers = ctx->wide_inode_numbers;
    if (ctx->given & SHMEM_SEEN_BLOCKS)
        sbinfo->page_limit = ctx->blocks;
    if (ctx->given & SHMEM_SEEN_INODES) {
        sbinfo->inode_limit = ctx->inodes;
        sbinfo->inodes_free = ctx->inodes - inodes_in_use;
    }
    mempolicy *old_mpol = nullptr;
    if (ctx->mpol) {
        old_mpol = sbinfo->mpol;
        sbinfo->mpol = ctx->mpol;
        ctx->mpol = nullptr;
    }
    raw_spin_unlock(&sbinfo->state_lock);
    mpol_put(old_mpol);
    return 0;
}

// ---- Super blocks ----

namespace {

void shmem_put_super(super_block *sb)
{
    shmem_sb_state *sbinfo = SHMEM_SB(sb);
    if (!sbinfo)
        return;
    free_percpu(sbinfo->inode_number_cache);
    percpu_counter_destroy(&sbinfo->pages_used);
    mpol_put(sbinfo->mpol);
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
}

} // namespace

int shmem_statfs(dentry *d, statfs_result *buf)
{
    shmem_sb_state *sbinfo = SHMEM_SB(d->d_sb);
    buf->f_type = TMPFS_MAGIC;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = NAME_MAX;
    if (sbinfo->page_limit) {
        buf->f_blocks = sbinfo->page_limit;
        const s64 used = percpu_counter_sum(&sbinfo->pages_used);
        buf->f_bavail = buf->f_bfree = sbinfo->page_limit - static_cast<u64>(used);
    }
    if (sbinfo->inode_limit) {
        buf->f_files = sbinfo->inode_limit;
        buf->f_ffree = sbinfo->inodes_free;
    }
    return 0;
}

int shmem_format_options(super_block *sb, char *buf, size_t size)
{
    shmem_sb_state *sbinfo = SHMEM_SB(sb);
    const unsigned long half = totalram_pages() / 2;
    const unsigned long default_inodes = min(totalram_pages() - totalram_pages() / 2, half);
    int n = 0;
    auto room = [&] { return n < static_cast<int>(size) ? size - static_cast<size_t>(n) : 0; };
    if (sbinfo->page_limit != half)
        n += scnprintf(buf + n, room(), ",size=%luk", sbinfo->page_limit << (PAGE_SHIFT - 10));
    if (sbinfo->inode_limit != default_inodes)
        n += scnprintf(buf + n, room(), ",nr_inodes=%lu", sbinfo->inode_limit);
    if (sbinfo->mode != (S_IRWXUGO | S_ISVTX))
        n += scnprintf(buf + n, room(), ",mode=%03ho", sbinfo->mode);
    if (sbinfo->uid)
        n += scnprintf(buf + n, room(), ",uid=%u", sbinfo->uid);
    if (sbinfo->gid)
        n += scnprintf(buf + n, room(), ",gid=%u", sbinfo->gid);
    n += scnprintf(buf + n, room(), ",inode%d", sbinfo->wide_inode_numbers ? 64 : 32);
    if (mempolicy *mpol = shmem_get_sbmpol(sbinfo)) {
        char text[64];
        mpol_to_str(text, sizeof(text), mpol);
        mpol_put(mpol);
        n += scnprintf(buf + n, room(), ",mpol=%s", text);
    }
    return n;
}

namespace {

const super_block_ops shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .free_inode = shmem_free_in_core_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
};

int shmem_fill_super(super_block *sb, fs_context *fc)
{
    auto *ctx = static_cast<shmem_mount_options *>(fc->fs_private);
    auto *sbinfo = static_cast<shmem_sb_state *>(kzalloc(max(sizeof(shmem_sb_state), size_t{64}), GFP_KERNEL));
    if (!sbinfo)
        return -ENOMEM;
    sb->s_fs_info = sbinfo;
    if (!(sb->s_flags & SBF_KERNMOUNT)) {
        if (!(ctx->given & SHMEM_SEEN_BLOCKS))
            ctx->blocks = totalram_pages() / 2;
        if (!(ctx->given & SHMEM_SEEN_INODES))
            ctx->inodes = min(totalram_pages() - totalram_pages() / 2, totalram_pages() / 2);
        if (!(ctx->given & SHMEM_SEEN_INUMS))
            ctx->wide_inode_numbers = true;
    } else {
        sb->s_flags |= SBF_NOUSER;
    }
    sb->s_flags |= SBF_I_VERSION;
    sbinfo->page_limit = ctx->blocks;
    sbinfo->inode_limit = sbinfo->inodes_free = ctx->inodes;
    if (sb->s_flags & SBF_KERNMOUNT) {
        sbinfo->inode_number_cache = alloc_percpu(u64);
        if (!sbinfo->inode_number_cache)
            goto failed;
    }
    sbinfo->uid = ctx->uid;
    sbinfo->gid = ctx->gid;
    sbinfo->wide_inode_numbers = ctx->wide_inode_numbers;
    sbinfo->mode = ctx->mode;
    sbinfo->huge = static_cast<u8>(ctx->huge);
    sbinfo->mpol = ctx->mpol;
    ctx->mpol = nullptr;
    raw_spin_lock_init(&sbinfo->state_lock);
    if (percpu_counter_init(&sbinfo->pages_used, 0, GFP_KERNEL))
        goto failed;
    spin_lock_init(&sbinfo->shrinklist_lock);
    INIT_LIST_HEAD(&sbinfo->shrinklist);
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = TMPFS_MAGIC;
    sb->s_op = &shmem_ops;
    sb->s_time_gran = 1;
    sb->s_flags |= SBF_POSIXACL;
    {
        inode *root = shmem_get_inode(sb, nullptr, S_IFDIR | sbinfo->mode, 0, VM_NORESERVE);
        if (!root)
            goto failed;
        root->i_uid = sbinfo->uid;
        root->i_gid = sbinfo->gid;
        sb->s_root = d_make_root(root);
        if (!sb->s_root)
            goto failed;
    }
    return 0;
failed:
    shmem_put_super(sb);
    return -ENOMEM;
}

int shmem_get_tree(fs_context *fc) { return get_tree_nodev(fc, shmem_fill_super); }

void shmem_free_fc(fs_context *fc)
{
    auto *ctx = static_cast<shmem_mount_options *>(fc->fs_private);
    if (ctx)
        mpol_put(ctx->mpol);
    kfree(ctx);
}

const fs_context_callbacks shmem_fs_context_ops = {
    .free = shmem_free_fc,
    .parse_param = shmem_parse_one,
    .parse_monolithic = shmem_parse_options,
    .get_tree = shmem_get_tree,
    .reconfigure = shmem_reconfigure,
};

} // namespace

int shmem_init_fs_context(fs_context *fc)
{
    auto *ctx = static_cast<shmem_mount_options *>(kzalloc(sizeof(shmem_mount_options), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->mode = S_IRWXUGO | S_ISVTX;
    ctx->uid = current_fsuid();
    ctx->gid = current_fsgid();
    fc->fs_private = ctx;
    fc->ops = &shmem_fs_context_ops;
    return 0;
}

// ---- Unlinked files ----

namespace {

file *__shmem_file_setup(vfsmount *mnt, const char *name, loff_t size, unsigned long flags, unsigned int i_flags)
{
    if (IS_ERR(mnt))
        return ERR_CAST<file>(mnt);
    if (size < 0)
        return ERR_PTR<file>(-EINVAL);
    inode *inode = shmem_get_inode(mnt->mnt_sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
    if (!inode)
        return ERR_PTR<file>(-ENOSPC);
    inode->i_flags |= i_flags;
    inode->i_size = size;
    clear_nlink(inode);
    const qstr this_name = QSTR_INIT(name, static_cast<u32>(strlen(name)));
    dentry *d = d_alloc_pseudo(mnt->mnt_sb, &this_name);
    if (!d) {
        iput(inode);
        return ERR_PTR<file>(-ENOMEM);
    }
    d_instantiate(d, inode);
    file *f = alloc_empty_file(O_RDWR, nullptr);
    if (IS_ERR(f)) {
        dput(d);
        return f;
    }
    f->f_path = {mntget(mnt), d};
    f->f_inode = inode;
    f->f_mapping = inode->i_mapping;
    f->f_op = &shmem_file_operations;
    f->f_mode |= FILE_MODE_OPENED | FILE_MODE_CAN_READ | FILE_MODE_CAN_WRITE | FILE_MODE_LSEEK |
                 FILE_MODE_PREAD | FILE_MODE_PWRITE;
    return f;
}

} // namespace

file *shmem_file_setup_with_mnt(vfsmount *mnt, const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(mnt, name, size, flags, 0);
}

file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(shmem_internal_mount, name, size, flags, 0);
}

file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(shmem_internal_mount, name, size, flags, IFLAG_PRIVATE);
}

int shmem_zero_setup(vm_area_struct *vma)
{
    const loff_t size = static_cast<loff_t>(vma->vm_end - vma->vm_start);
    file *f = shmem_kernel_file_setup("dev/zero", size, vma->vm_flags);
    if (IS_ERR(f))
        return static_cast<int>(PTR_ERR(f));
    if (vma->vm_backing_file)
        fput(vma->vm_backing_file);
    vma->vm_backing_file = f;
    vma->vm_callbacks = &shmem_vm_ops;
    return 0;
}

// ---- Start-up ----

static int shmem_init()
{
    shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode), alignof(shmem_inode),
                                           SLAB_PANIC | SLAB_ACCOUNT, shmem_init_inode);
    int error = register_filesystem(&shmem_fs_type_record);
    if (error) {
        pr_err("Could not register tmpfs\n");
    } else {
        shmem_internal_mount = kern_mount(&shmem_fs_type_record);
        if (!IS_ERR(shmem_internal_mount))
            return 0;
        error = static_cast<int>(PTR_ERR(shmem_internal_mount));
        pr_err("Could not kern_mount tmpfs\n");
        unregister_filesystem(&shmem_fs_type_record);
    }
    kmem_cache_destroy(shmem_inode_cachep);
    shmem_internal_mount = ERR_PTR<vfsmount>(error);
    return error;
}
extern "C" int init_tmpfs() { return shmem_init(); }
fs_initcall(init_tmpfs);
