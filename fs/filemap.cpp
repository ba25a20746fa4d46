// Buffered I/O over the page cache of memory-only files: pages live in the
// mapping's xarray indexed by page offset and are never written back.

#include <kovra/fs.h>
#include <kovra/dcache.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/string.h>

page *grab_cache_page_write_begin(address_space *mapping, unsigned long index)
{
    auto *p = static_cast<page *>(xa_load(&mapping->i_pages, index));
    if (p)
        return p;
    p = alloc_pages(mapping->gfp_mask | __GFP_ZERO, 0);
    if (!p)
        return nullptr;
    void *old = xa_store(&mapping->i_pages, index, p, GFP_KERNEL);
    if (xa_is_err(old)) {
        __free_pages(p, 0);
        return nullptr;
    }
    mapping->nrpages++;
    return p;
}

// Drops every page from the one holding lstart on; the part of that page
// past lstart is zeroed so a later extension reads zeros.
void truncate_inode_pages(address_space *mapping, loff_t lstart)
{
    unsigned long first = static_cast<unsigned long>(lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long partial = static_cast<unsigned long>(lstart) & (PAGE_SIZE - 1);
    if (partial) {
        auto *p = static_cast<page *>(xa_load(&mapping->i_pages, first - 1));
        if (p)
            memset(static_cast<char *>(page_address(p)) + partial, 0, PAGE_SIZE - partial);
    }
    unsigned long index = first;
    void *entry;
    xa_for_each_start(&mapping->i_pages, index, entry, first)
    {
        xa_erase(&mapping->i_pages, index);
        __free_pages(static_cast<page *>(entry), 0);
        mapping->nrpages--;
    }
}

void truncate_setsize(inode *inode, loff_t newsize)
{
    loff_t oldsize = inode->i_size;
    i_size_write(inode, newsize);
    if (newsize < oldsize)
        truncate_inode_pages(inode->i_mapping, newsize);
}

ssize_t generic_file_read_iter(kiocb *iocb, iov_iter *iter)
{
    file *filp = iocb->ki_filp;
    address_space *mapping = filp->f_mapping;
    inode *inode = mapping->host;
    if (!iov_iter_count(iter))
        return 0;
    ssize_t copied = 0;
    while (iov_iter_count(iter)) {
        loff_t isize = i_size_read(inode);
        if (iocb->ki_pos >= isize)
            break;
        unsigned long index = static_cast<unsigned long>(iocb->ki_pos) >> PAGE_SHIFT;
        size_t offset = static_cast<size_t>(iocb->ki_pos) & (PAGE_SIZE - 1);
        size_t bytes = min(static_cast<size_t>(PAGE_SIZE - offset), iov_iter_count(iter));
        bytes = min(bytes, static_cast<size_t>(isize - iocb->ki_pos));
        auto *p = static_cast<page *>(xa_load(&mapping->i_pages, index));
        size_t done = p ? copy_page_to_iter(p, offset, bytes, iter) : iov_iter_zero(bytes, iter);
        copied += done;
        iocb->ki_pos += done;
        if (done < bytes) {
            if (!copied)
                return -EFAULT;
            break;
        }
    }
    return copied;
}

ssize_t generic_perform_write(kiocb *iocb, iov_iter *i)
{
    file *filp = iocb->ki_filp;
    address_space *mapping = filp->f_mapping;
    const aops *a_ops = mapping->a_ops;
    loff_t pos = iocb->ki_pos;
    ssize_t written = 0;
    do {
        size_t offset = static_cast<size_t>(pos) & (PAGE_SIZE - 1);
        size_t bytes = min(static_cast<size_t>(PAGE_SIZE - offset), iov_iter_count(i));
        page *p;
        void *fsdata = nullptr;
        int status = a_ops->write_begin(filp, mapping, pos, static_cast<unsigned>(bytes), &p, &fsdata);
        if (status < 0)
            return written ? written : status;
        size_t copied = copy_page_from_iter(p, offset, bytes, i);
        status = a_ops->write_end(filp, mapping, pos, static_cast<unsigned>(bytes), static_cast<unsigned>(copied),
                                  p, fsdata);
        if (status < 0)
            return written ? written : status;
        pos += status;
        written += status;
        if (copied < bytes) {
            if (!written)
                return -EFAULT;
            break;
        }
    } while (iov_iter_count(i));
    iocb->ki_pos = pos;
    return written;
}

ssize_t generic_file_write_iter(kiocb *iocb, iov_iter *from)
{
    file *filp = iocb->ki_filp;
    inode *inode = filp->f_mapping->host;
    inode_lock(inode);
    if (iocb->ki_flags & KIOCB_APPEND)
        iocb->ki_pos = i_size_read(inode);
    ssize_t ret = 0;
    if (iov_iter_count(from)) {
        if (iocb->ki_pos + static_cast<loff_t>(iov_iter_count(from)) < iocb->ki_pos ||
            iocb->ki_pos >= inode->i_sb->s_maxbytes)
            ret = -EFBIG;
        else
            ret = generic_perform_write(iocb, from);
        if (ret > 0)
            inode->i_mtime = inode->i_ctime = current_time(inode);
    }
    inode_unlock(inode);
    return ret;
}

// A link target is kept, NUL included, at the start of the first page.
int page_symlink(inode *inode, const char *symname, int len)
{
    if (len > static_cast<int>(PAGE_SIZE))
        return -ENAMETOOLONG;
    page *p = grab_cache_page_write_begin(inode->i_mapping, 0);
    if (!p)
        return -ENOMEM;
    memcpy(page_address(p), symname, static_cast<size_t>(len));
    i_size_write(inode, len - 1);
    return 0;
}

const char *page_get_link(dentry *, inode *inode, void *)
{
    auto *p = static_cast<page *>(xa_load(&inode->i_mapping->i_pages, 0));
    if (!p)
        return ERR_PTR<const char>(-EIO);
    return static_cast<const char *>(page_address(p));
}

const inode_operations page_symlink_inode_operations = {.get_link = page_get_link};
