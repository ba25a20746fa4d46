// Library for file systems that keep their whole tree in the dentry cache:
// lookup of negative entries, link counting namespace operations, directory
// reading with cursors, and the memory-only page-cache operations.

#include <kovra/fs.h>
#include <kovra/pagemap.h>
#include <kovra/stat.h>
#include <kovra/fs_context.h>
#include <kovra/mount.h>
#include <kovra/namei.h>
#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <abi/statfs.h>

namespace {

bool simple_positive(const dentry *d) { return d->d_inode && !d_unhashed(d); }

// The count-th positive child after start (or the first child when start is
// the list head), referenced; drops last.
dentry *scan_positives(dentry *cursor, list_head *start, loff_t count, dentry *last)
{
    dentry *dentry = cursor->d_parent, *found = nullptr;
    {
        spin_guard g(&dentry->d_lockref.lock);
        for (list_head *p = start->next; p != &dentry->d_subdirs; p = p->next) {
            struct dentry *d = member_container(p, struct dentry, d_child);
            if (d->d_flags & D_CURSOR)
                continue;
            if (simple_positive(d) && !--count) {
                spin_guard cg(&d->d_lockref.lock);
                if (simple_positive(d)) {
                    found = d;
                    d->d_lockref.count++;
                    break;
                }
                count = 1;
            }
        }
    }
    dput(last);
    return found;
}

} // namespace

int always_delete_dentry(const dentry *) { return 1; }

const dentry_operations simple_dentry_operations = {.d_delete = always_delete_dentry};

dentry *simple_lookup(inode *, dentry *d, unsigned int)
{
    if (d->d_name.len > NAME_MAX)
        return ERR_PTR<dentry>(-ENAMETOOLONG);
    if (!d->d_sb->s_d_op)
        d_set_d_op(d, &simple_dentry_operations);
    d_add(d, nullptr);
    return nullptr;
}

int simple_statfs(dentry *d, statfs_result *buf)
{
    buf->f_type = d->d_sb->s_magic;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = NAME_MAX;
    return 0;
}

int simple_link(dentry *old_dentry, inode *dir, dentry *d)
{
    inode *inode = d_inode(old_dentry);
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
    inc_nlink(inode);
    ihold(inode);
    dget(d);
    d_instantiate(d, inode);
    return 0;
}

int simple_empty(dentry *d)
{
    spin_guard g(&d->d_lockref.lock);
    for (list_head *p = d->d_subdirs.next; p != &d->d_subdirs; p = p->next) {
        dentry *child = member_container(p, dentry, d_child);
        if (child->d_flags & D_CURSOR)
            continue;
        spin_guard cg(&child->d_lockref.lock);
        if (simple_positive(child))
            return 0;
    }
    return 1;
}

int simple_unlink(inode *dir, dentry *d)
{
    inode *inode = d_inode(d);
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
    drop_nlink(inode);
    dput(d);
    return 0;
}

int simple_rmdir(inode *dir, dentry *d)
{
    if (!simple_empty(d))
        return -ENOTEMPTY;
    drop_nlink(d_inode(d));
    simple_unlink(dir, d);
    drop_nlink(dir);
    return 0;
}

// Swapping a directory with a non-directory between two parents moves one
// ".." reference from one parent to the other.
static int simple_rename_exchange(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
    bool old_is_dir = d_is_dir(old_dentry);
    bool new_is_dir = d_is_dir(new_dentry);
    if (old_dir != new_dir && old_is_dir != new_is_dir) {
        if (old_is_dir) {
            drop_nlink(old_dir);
            inc_nlink(new_dir);
        } else {
            drop_nlink(new_dir);
            inc_nlink(old_dir);
        }
    }
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = d_inode(old_dentry)->i_ctime =
        d_inode(new_dentry)->i_ctime = current_time(old_dir);
    return 0;
}

int simple_rename(mnt_idmap *, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                  unsigned int flags)
{
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
        return -EINVAL;
    if (flags & RENAME_EXCHANGE)
        return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    inode *inode = d_inode(old_dentry);
    bool they_are_dirs = d_is_dir(old_dentry);
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    if (d_really_is_positive(new_dentry)) {
        simple_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(d_inode(new_dentry));
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
        current_time(old_dir);
    return 0;
}

int simple_setattr(mnt_idmap *idmap, dentry *d, attr_change *attr)
{
    inode *inode = d_inode(d);
    int error = setattr_prepare(idmap, d, attr);
    if (error)
        return error;
    if (attr->ia_valid & CHG_SIZE)
        truncate_setsize(inode, attr->ia_size);
    setattr_copy(idmap, inode, attr);
    mark_inode_dirty(inode);
    return 0;
}

int simple_getattr(mnt_idmap *idmap, const path *p, stat_result *stat, u32, unsigned int)
{
    inode *inode = p->dentry->d_inode;
    generic_fillattr(idmap, inode, stat);
    // Memory-only files own exactly their cached pages.
    stat->blocks = inode->i_mapping->nrpages << (PAGE_SHIFT - 9);
    return 0;
}

int simple_open(inode *inode, file *file)
{
    if (inode->i_private)
        file->private_data = inode->i_private;
    return 0;
}

ssize_t generic_read_dir(file *, char __user *, size_t, loff_t *) { return -EISDIR; }

int noop_fsync(file *, loff_t, loff_t, int) { return 0; }

int dcache_dir_open(inode *, file *file)
{
    file->private_data = d_alloc_cursor(file->f_path.dentry);
    return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(inode *, file *file)
{
    dput(static_cast<dentry *>(file->private_data));
    return 0;
}

// Moves the cursor to just after `after`, or out of the list when null.
static void move_cursor(dentry *cursor, list_head *after)
{
    dentry *parent = cursor->d_parent;
    spin_guard g(&parent->d_lockref.lock);
    list_del_init(&cursor->d_child);
    if (after)
        list_add(&cursor->d_child, after);
}

loff_t dcache_dir_lseek(file *file, loff_t offset, int whence)
{
    dentry *d = file->f_path.dentry;
    switch (whence) {
    case SEEK_CUR:
        offset += file->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        if (offset >= 0)
            break;
        [[fallthrough]];
    default:
        return -EINVAL;
    }
    if (offset != file->f_pos) {
        file->f_pos = offset;
        auto *cursor = static_cast<dentry *>(file->private_data);
        inode_lock_shared(d->d_inode);
        dentry *to = nullptr;
        if (offset > 2)
            to = scan_positives(cursor, &d->d_subdirs, offset - 2, nullptr);
        move_cursor(cursor, to ? &to->d_child : nullptr);
        inode_unlock_shared(d->d_inode);
        dput(to);
    }
    return offset;
}

int dcache_readdir(file *file, readdir_context *ctx)
{
    dentry *d = file->f_path.dentry;
    auto *cursor = static_cast<dentry *>(file->private_data);
    if (ctx->pos == 0) {
        if (!dir_emit_dot(file, ctx))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        unsigned long ino;
        {
            spin_guard g(&d->d_lockref.lock);
            ino = d->d_parent->d_inode->i_ino;
        }
        if (!ctx->actor(ctx, "..", 2, ctx->pos, ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }
    list_head *p;
    if (ctx->pos == 2)
        p = &d->d_subdirs;
    else if (!list_empty(&cursor->d_child))
        p = &cursor->d_child;
    else
        return 0;
    dentry *next = nullptr;
    while ((next = scan_positives(cursor, p, 1, next)) != nullptr) {
        if (!dir_emit(ctx, reinterpret_cast<const char *>(next->d_name.name), next->d_name.len,
                      d_inode(next)->i_ino, fs_umode_to_dtype(d_inode(next)->i_mode)))
            break;
        ctx->pos++;
        p = &next->d_child;
    }
    // Park the cursor before the entry that did not fit, or take it out.
    if (next) {
        move_cursor(cursor, next->d_child.prev);
        dput(next);
    } else {
        move_cursor(cursor, nullptr);
    }
    return 0;
}

const file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate_shared = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

const inode_operations simple_dir_inode_operations = {.lookup = simple_lookup};

const super_block_ops simple_super_operations = {.statfs = simple_statfs};

// Memory-only page cache: a page that was never written reads as zeros.
int simple_read_folio(file *, folio *folio)
{
    memset(page_address(&folio->page), 0, PAGE_SIZE);
    folio_mark_uptodate(folio);
    folio_unlock(folio);
    return 0;
}

// Returns the page locked and referenced; the parts a short write leaves
// untouched must read as zeros, so a new page is cleared around the range.
int simple_write_begin(file *, address_space *mapping, loff_t pos, unsigned len, page **pagep, void **)
{
    unsigned long index = static_cast<unsigned long>(pos) >> PAGE_SHIFT;
    page *page = grab_cache_page_write_begin(mapping, index);
    if (!page)
        return -ENOMEM;
    *pagep = page;
    if (!folio_test_uptodate(page_folio(page)) && len != PAGE_SIZE) {
        const unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
        char *kaddr = static_cast<char *>(page_address(page));
        memset(kaddr, 0, from);
        memset(kaddr + from + len, 0, PAGE_SIZE - from - len);
    }
    return 0;
}

int simple_write_end(file *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
                     void *)
{
    inode *inode = mapping->host;
    folio *f = page_folio(pg);
    if (!folio_test_uptodate(f)) {
        // A short copy into a page that was never filled leaves garbage:
        // clear what the copy did not reach.
        if (copied < len) {
            const size_t from = static_cast<size_t>(pos & (PAGE_SIZE - 1));
            memset(static_cast<char *>(page_address(pg)) + from + copied, 0, len - copied);
        }
        folio_mark_uptodate(f);
    }
    loff_t last_pos = pos + copied;
    if (last_pos > inode->i_size)
        i_size_write(inode, last_pos);
    folio_mark_dirty(f);
    folio_unlock(f);
    folio_put(f);
    return static_cast<int>(copied);
}

bool noop_dirty_folio(address_space *, folio *) { return true; }

const aops ram_aops = {
    .read_folio = simple_read_folio,
    .dirty_folio = noop_dirty_folio,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};
