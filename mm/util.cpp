// Duplicating kernel strings and buffers into kmalloc memory, and the
// kmalloc-or-vmalloc allocations.

#include <kovra/mm.h>
#include <kovra/slab.h>
#include <kovra/string.h>

extern "C" char __start_rodata[], __end_rodata[];

namespace {

// Constant strings in the image's read-only data need no copy.
bool is_kernel_rodata(const void *p)
{
    const auto a = reinterpret_cast<unsigned long>(p);
    return a >= reinterpret_cast<unsigned long>(__start_rodata) &&
           a < reinterpret_cast<unsigned long>(__end_rodata);
}

} // namespace

char *kstrdup(const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    const size_t len = strlen(s) + 1;
    char *buf = static_cast<char *>(kmalloc(len, gfp));
    if (buf)
        memcpy(buf, s, len);
    return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
    if (is_kernel_rodata(s))
        return s;
    return kstrdup(s, gfp);
}

void kfree_const(const void *p)
{
    if (!is_kernel_rodata(p))
        kfree(p);
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    const size_t len = strnlen(s, max);
    char *buf = static_cast<char *>(kmalloc(len + 1, gfp));
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = kmalloc(len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
    if (!s)
        return nullptr;
    char *buf = static_cast<char *>(kmalloc(len + 1, gfp));
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}

// Without vmalloc yet, large requests are served by kmalloc alone.
void *kvmalloc(size_t size, gfp_t flags)
{
    return kmalloc(size, flags);
}

void *kvzalloc(size_t size, gfp_t flags)
{
    return kmalloc(size, flags | __GFP_ZERO);
}

void kvfree(const void *p)
{
    kfree(p);
}
