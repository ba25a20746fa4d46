// Formatting into newly allocated strings: measure, allocate, format.

#include "vsprintf_internal.h"

#include <kovra/printk.h>
#include <kovra/slab.h>

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    const int first = kovra_libc::vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);

    char *p = static_cast<char *>(kmalloc(static_cast<size_t>(first) + 1, gfp));
    if (!p)
        return nullptr;

    const int second = kovra_libc::vsnprintf(p, static_cast<size_t>(first) + 1, fmt, ap);
    // Only an argument that changed between the passes can cause this; the
    // string is still terminated within its allocation.
    if (second != first)
        printk(KERN_WARNING "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
               first, second, fmt);
    return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *p = kvasprintf(gfp, fmt, ap);
    va_end(ap);
    return p;
}
