// Helpers for the formatter tests: format into a std::string through the
// kernel's engine.
#pragma once

#include <kovra/vsprintf.h>

#include <cstdarg>
#include <string>

// Not marked as printf-like on purpose: the tests feed the kernel's own
// extensions and unsupported conversions, which the host checker rejects.
inline std::string kfmt(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    kovra_libc::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

inline int kfmt_len(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = kovra_libc::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    return n;
}
