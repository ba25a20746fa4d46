// Reading a bitmap's text form piecewise (sysfs binary attributes): the whole
// text is built once in an allocated buffer and the requested window copied
// out, so a large map is never cut short at a page.

#include <kovra/bitmap.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/slab.h>

namespace {

// The window [off, off + count) of the text, its newline and its NUL.
int bitmap_print_to_buf(bool list, char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
                        size_t count)
{
    const size_t len = static_cast<size_t>(bitmap_format(list, nullptr, 0, maskp, nmaskbits));
    const size_t avail = len + 2;
    char *data = static_cast<char *>(kmalloc(avail, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    bitmap_format(list, data, len, maskp, nmaskbits);
    data[len] = '\n';
    data[len + 1] = '\0';
    int ret;
    if (off < 0)
        ret = -EINVAL;
    else if (static_cast<size_t>(off) >= avail)
        ret = 0;
    else {
        const size_t n = min(count, avail - static_cast<size_t>(off));
        __builtin_memcpy(buf, data + off, n);
        ret = static_cast<int>(n);
    }
    kfree(data);
    return ret;
}

} // namespace

int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
                                size_t count)
{
    return bitmap_print_to_buf(false, buf, maskp, nmaskbits, off, count);
}

int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
                             size_t count)
{
    return bitmap_print_to_buf(true, buf, maskp, nmaskbits, off, count);
}
