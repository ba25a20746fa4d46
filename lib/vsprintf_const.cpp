// Formatting that can return its format, or its only string argument, instead
// of a copy when they live in the read-only image.

#include "vsprintf_internal.h"

#include <kovra/slab.h>
#include <kovra/string.h>

const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
    if (!strchr(fmt, '%'))
        return kstrdup_const(fmt, gfp);
    if (!strcmp(fmt, "%s"))
        return kstrdup_const(va_arg(ap, const char *), gfp);
    return kvasprintf(gfp, fmt, ap);
}
