// Duplicating kernel strings and buffers into kmalloc memory, and the
// kmalloc-or-vmalloc allocations.

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/uaccess.h>
#include <kovra/usercopy.h>
#include <kovra/vmalloc.h>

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

namespace {

// A user copy into a kernel buffer: the kernel side is checked first, and
// whatever a fault leaves uncopied is zeroed. Returns the bytes not copied.
unsigned long copy_from_user_checked(void *to, const void __user *from, unsigned long n)
{
    if (n > static_cast<unsigned long>(INT_MAX)) {
        WARN_ON_ONCE(1);
        return n;
    }
    check_object_size(to, n, false);
    unsigned long left = n;
    if (access_ok(from, n))
        left = copy_from_user(to, from, n);
    if (left)
        memset(static_cast<char *>(to) + (n - left), 0, left);
    return left;
}

} // namespace

void *memdup_user(const void __user *src, size_t len)
{
    void *p = kmalloc(len, GFP_USER | __GFP_NOWARN);
    if (!p)
        return ERR_PTR<void>(-ENOMEM);
    if (copy_from_user_checked(p, src, len)) {
        kfree(p);
        return ERR_PTR<void>(-EFAULT);
    }
    return p;
}

void *vmemdup_user(const void __user *src, size_t len)
{
    void *p = kvmalloc_node(len, GFP_USER, NUMA_NO_NODE);
    if (!p)
        return ERR_PTR<void>(-ENOMEM);
    if (copy_from_user_checked(p, src, len)) {
        kvfree(p);
        return ERR_PTR<void>(-EFAULT);
    }
    return p;
}

char *memdup_user_nul(const void __user *src, size_t len)
{
    char *p = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!p)
        return ERR_PTR<char>(-ENOMEM);
    if (copy_from_user_checked(p, src, len)) {
        kfree(p);
        return ERR_PTR<char>(-EFAULT);
    }
    p[len] = '\0';
    return p;
}

char *strndup_user(const char __user *s, long n)
{
    const long length = strnlen_user(s, n);
    if (!length)
        return ERR_PTR<char>(-EFAULT);
    if (length > n)
        return ERR_PTR<char>(-EINVAL);
    char *p = static_cast<char *>(memdup_user(s, static_cast<size_t>(length)));
    if (IS_ERR(p))
        return p;
    // The string may have changed under the copy.
    p[length - 1] = '\0';
    return p;
}

void *kvmalloc_node(size_t size, gfp_t flags, int node)
{
    // Up to a page, kmalloc either succeeds or the system is in real trouble.
    if (size <= PAGE_SIZE)
        return kmalloc_node(size, flags, node);

    gfp_t kmalloc_flags = flags | __GFP_NOWARN;
    if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
        kmalloc_flags |= __GFP_NORETRY;
    kmalloc_flags &= ~__GFP_NOFAIL;
    if (void *p = kmalloc_node(size, kmalloc_flags, node))
        return p;

    // vmalloc sleeps.
    if (!gfpflags_allow_blocking(flags))
        return nullptr;
    if (size > INT_MAX) {
        WARN_ON_ONCE(!(flags & __GFP_NOWARN));
        return nullptr;
    }
    return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, flags,
                                vmalloc_page_kernel_prot(), VM_ALLOW_HUGE_VMAP, node,
                                __builtin_return_address(0));
}

void *kvmalloc(size_t size, gfp_t flags)
{
    return kvmalloc_node(size, flags, NUMA_NO_NODE);
}

void *kvzalloc(size_t size, gfp_t flags)
{
    return kvmalloc_node(size, flags | __GFP_ZERO, NUMA_NO_NODE);
}

void kvfree(const void *p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

void kvfree_sensitive(const void *addr, size_t len)
{
    if (!ZERO_OR_NULL_PTR(addr)) {
        memzero_explicit(const_cast<void *>(addr), len);
        kvfree(addr);
    }
}

void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags)
{
    if (oldsize >= newsize)
        return const_cast<void *>(p);
    void *n = kvmalloc(newsize, flags);
    if (!n)
        return nullptr;
    memcpy(n, p, oldsize);
    kvfree(p);
    return n;
}
