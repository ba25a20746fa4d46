// Buffered I/O through the page cache: reads fill missing folios with the
// mapping's read_folio, writes go through write_begin/write_end; nothing is
// ever written back.

#include <kovra/fs.h>
#include <kovra/dcache.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/pagemap.h>
#include <kovra/sched.h>
#include <kovra/signal.h>
#include <kovra/string.h>

page *grab_cache_page_write_begin(address_space *mapping, unsigned long index)
{
    folio *f = __filemap_get_folio(mapping, index, CACHE_GET_LOCK | CACHE_GET_CREATE | CACHE_GET_WRITE,
                                   mapping->gfp_mask);
    return f ? &f->page : nullptr;
}

// Drops every folio from the one holding lstart on; the part of that folio
// past lstart is zeroed so a later extension reads zeros. A folio still
// mapped into user space lives on through the mapping's reference.
void truncate_inode_pages(address_space *mapping, loff_t lstart)
{
    unsigned long first = static_cast<unsigned long>(lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long partial = static_cast<unsigned long>(lstart) & (PAGE_SIZE - 1);
    if (partial) {
        folio *f = filemap_lock_folio(mapping, first - 1);
        if (f) {
            memset(static_cast<char *>(folio_address(f)) + partial, 0, PAGE_SIZE - partial);
            folio_unlock(f);
            folio_put(f);
        }
    }
    unsigned long index = first;
    void *entry;
    xa_for_each_start(&mapping->i_pages, index, entry, first)
    {
        if (xa_is_value(entry)) {
            xa_erase(&mapping->i_pages, index);
            continue;
        }
        folio *f = filemap_lock_folio(mapping, index);
        if (!f)
            continue;
        filemap_remove_folio(f);
        folio_unlock(f);
        folio_put(f);
    }
}

void truncate_setsize(inode *inode, loff_t newsize)
{
    loff_t oldsize = inode->i_size;
    i_size_write(inode, newsize);
    if (newsize < oldsize)
        truncate_inode_pages(inode->i_mapping, newsize);
}

namespace {

// Fills a locked folio through filler (the mapping's read_folio when none);
// the filler unlocks it once the contents are in.
int filemap_read_folio(file *filp, int (*filler)(file *, folio *), folio *f)
{
    __clear_page_flag(&f->page, PG_error);
    const int err = filler(filp, f);
    if (err)
        return err;
    while (folio_test_locked(f)) {
        if (fatal_signal_pending(current))
            return -EINTR;
        schedule();
    }
    return folio_test_uptodate(f) ? 0 : -EIO;
}

// The uptodate folio holding index, with a reference: created and filled
// when missing.
folio *filemap_get_page(kiocb *iocb, address_space *mapping, unsigned long index, int *errp)
{
    for (;;) {
        if (fatal_signal_pending(current)) {
            *errp = -EINTR;
            return nullptr;
        }
        folio *f = filemap_get_folio(mapping, index);
        if (f && folio_test_uptodate(f))
            return f;
        if (iocb->ki_flags & KIOCB_NOWAIT) {
            if (f)
                folio_put(f);
            *errp = -EAGAIN;
            return nullptr;
        }
        if (!f) {
            f = filemap_alloc_folio(mapping->gfp_mask, 0);
            if (!f) {
                *errp = -ENOMEM;
                return nullptr;
            }
            const int err = filemap_add_folio(mapping, f, index, mapping->gfp_mask & GFP_KERNEL);
            if (err) {
                folio_put(f);
                if (err == -EEXIST)
                    continue;
                *errp = err;
                return nullptr;
            }
        } else {
            folio_lock(f);
            if (folio_mapping(f) != mapping || folio_test_uptodate(f)) {
                const bool retry = folio_mapping(f) != mapping;
                folio_unlock(f);
                if (!retry)
                    return f;
                folio_put(f);
                continue;
            }
        }
        const int err = filemap_read_folio(iocb->ki_filp, mapping->a_ops->read_folio, f);
        if (!err)
            return f;
        folio_put(f);
        if (err == CACHE_RETRY)
            continue;
        *errp = err;
        return nullptr;
    }
}

} // namespace

ssize_t filemap_read(kiocb *iocb, iov_iter *iter, ssize_t already_read)
{
    file *filp = iocb->ki_filp;
    address_space *mapping = filp->f_mapping;
    inode *inode = mapping->host;
    const loff_t maxbytes = inode->i_sb->s_maxbytes;
    if (iocb->ki_pos >= maxbytes || !iov_iter_count(iter))
        return 0;
    int error = 0;
    while (iov_iter_count(iter) && iocb->ki_pos < i_size_read(inode)) {
        folio *f = filemap_get_page(iocb, mapping, static_cast<unsigned long>(iocb->ki_pos) >> PAGE_SHIFT, &error);
        if (!f)
            break;
        // The size is read again once the folio is known uptodate, so that
        // zeroes past a racing extension are never copied.
        smp_rmb();
        const loff_t isize = i_size_read(inode);
        if (iocb->ki_pos >= isize) {
            folio_put(f);
            break;
        }
        const size_t offset = static_cast<size_t>(iocb->ki_pos) & (PAGE_SIZE - 1);
        size_t bytes = min(static_cast<size_t>(PAGE_SIZE - offset), iov_iter_count(iter));
        bytes = min(bytes, static_cast<size_t>(isize - iocb->ki_pos));
        folio_mark_accessed(f);
        const size_t done = copy_page_to_iter(&f->page, offset, bytes, iter);
        folio_put(f);
        already_read += static_cast<ssize_t>(done);
        iocb->ki_pos += static_cast<loff_t>(done);
        if (done < bytes) {
            error = -EFAULT;
            break;
        }
    }
    return already_read ? already_read : error;
}

ssize_t generic_file_read_iter(kiocb *iocb, iov_iter *iter)
{
    if (!iov_iter_count(iter))
        return 0;
    return filemap_read(iocb, iter, 0);
}

folio *read_cache_folio(address_space *mapping, unsigned long index, int (*filler)(file *, folio *),
                        file *filp)
{
    if (!filler)
        filler = mapping->a_ops->read_folio;
    for (;;) {
        folio *f = filemap_get_folio(mapping, index);
        if (!f) {
            f = filemap_alloc_folio(mapping->gfp_mask, 0);
            if (!f)
                return ERR_PTR<folio>(-ENOMEM);
            const int err = filemap_add_folio(mapping, f, index, mapping->gfp_mask);
            if (err) {
                folio_put(f);
                if (err == -EEXIST)
                    continue;
                return ERR_PTR<folio>(err);
            }
        } else if (folio_test_uptodate(f)) {
            folio_mark_accessed(f);
            return f;
        } else {
            folio_lock(f);
            if (folio_mapping(f) != mapping) {
                folio_unlock(f);
                folio_put(f);
                continue;
            }
            if (folio_test_uptodate(f)) {
                folio_unlock(f);
                folio_mark_accessed(f);
                return f;
            }
        }
        const int err = filemap_read_folio(filp, filler, f);
        if (!err) {
            folio_mark_accessed(f);
            return f;
        }
        folio_put(f);
        if (err != CACHE_RETRY)
            return ERR_PTR<folio>(err);
    }
}

page *read_cache_page(address_space *mapping, unsigned long index, int (*filler)(file *, folio *), file *filp)
{
    folio *f = read_cache_folio(mapping, index, filler, filp);
    return IS_ERR(f) ? ERR_CAST<page>(f) : &f->page;
}

page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t)
{
    return read_cache_page(mapping, index, nullptr, nullptr);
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
        if (fatal_signal_pending(current)) {
            if (!written)
                return -EINTR;
            break;
        }
        int status = a_ops->write_begin(filp, mapping, pos, static_cast<unsigned>(bytes), &p, &fsdata);
        // A failure after some progress reports the progress; the position
        // must move past it all the same.
        if (status < 0) {
            if (!written)
                return status;
            break;
        }
        size_t copied = copy_page_from_iter(p, offset, bytes, i);
        status = a_ops->write_end(filp, mapping, pos, static_cast<unsigned>(bytes), static_cast<unsigned>(copied),
                                  p, fsdata);
        if (status < 0) {
            if (!written)
                return status;
            break;
        }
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
    folio *f = page_folio(p);
    memcpy(folio_address(f), symname, static_cast<size_t>(len));
    folio_mark_uptodate(f);
    folio_unlock(f);
    folio_put(f);
    i_size_write(inode, len - 1);
    return 0;
}

const char *page_get_link(dentry *, inode *inode, void *)
{
    // The cache's own reference keeps the target alive while the inode is.
    folio *f = filemap_get_folio(inode->i_mapping, 0);
    if (!f)
        return ERR_PTR<const char>(-EIO);
    folio_put(f);
    return static_cast<const char *>(folio_address(f));
}

const inode_operations page_symlink_inode_operations = {.get_link = page_get_link};
