// Hardened user copies: the kernel-side range of every copy whose length is
// not known at build time is checked before the copy, and a range that
// wraps, starts at the null or zero-size pointers, leaves its stack frame
// region, vmalloc area, slab window or page allocation, or touches kernel
// text ends the operation with a report.

#include <kovra/bug.h>
#include <kovra/init.h>
#include <kovra/kstrtox.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/slab.h>
#include <kovra/uaccess.h>
#include <kovra/usercopy.h>
#include <kovra/vmalloc.h>
#include <asm/memory.h>

#include "slab.h"

extern "C" char _stext[], _etext[];

bool usercopy_checks_disabled;
bool usercopy_checks_wanted = true;

namespace {

unsigned long current_stack_pointer()
{
#ifdef KOVRA_HOST
    return reinterpret_cast<unsigned long>(__builtin_frame_address(0));
#else
    unsigned long sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    return sp;
#endif
}

// Where the image's text is also visible through the linear map.
unsigned long kernel_text_linear_alias(const char *sym)
{
#ifdef KOVRA_HOST
    return reinterpret_cast<unsigned long>(sym);
#else
    return reinterpret_cast<unsigned long>(phys_to_virt(__pa_symbol(sym)));
#endif
}

bool overlaps(unsigned long ptr, unsigned long n, unsigned long low, unsigned long high)
{
    return ptr < high && low < ptr + n;
}

void check_kernel_text_object(unsigned long ptr, unsigned long n, bool to_user)
{
    const auto textlow = reinterpret_cast<unsigned long>(_stext);
    const auto texthigh = reinterpret_cast<unsigned long>(_etext);
    if (overlaps(ptr, n, textlow, texthigh))
        usercopy_abort("kernel text", nullptr, to_user, ptr - textlow, n);

    const unsigned long low_linear = kernel_text_linear_alias(_stext);
    if (low_linear == textlow)
        return;
    const unsigned long high_linear = kernel_text_linear_alias(_etext);
    if (overlaps(ptr, n, low_linear, high_linear))
        usercopy_abort("linear kernel text", nullptr, to_user, ptr - low_linear, n);
}

void check_heap_object(const void *ptr, unsigned long n, bool to_user)
{
    const auto addr = reinterpret_cast<unsigned long>(ptr);
    if (is_vmalloc_addr(ptr)) {
        const vmap_area *area = find_vmap_area(addr);
        if (!area)
            usercopy_abort("vmalloc", "no area", to_user, 0, n);
        if (n > area->va_end - addr)
            usercopy_abort("vmalloc", nullptr, to_user, addr - area->va_start, n);
        return;
    }
    if (addr < PAGE_OFFSET || addr >= PAGE_END || !pfn_valid(PHYS_PFN(virt_to_phys(ptr))))
        return;
    folio *f = page_folio(virt_to_page(ptr));
    if (folio_test_slab(f)) {
        __check_heap_object(ptr, n, reinterpret_cast<const struct slab *>(f), to_user);
    } else if (folio_order(f)) {
        const unsigned long offset = addr - reinterpret_cast<unsigned long>(page_address(&f->page));
        if (n > (PAGE_SIZE << folio_order(f)) - offset)
            usercopy_abort("page alloc", nullptr, to_user, offset, n);
    }
}

int parse_hardened_usercopy(char *str)
{
    if (kstrtobool(str, &usercopy_checks_wanted))
        pr_warn("usercopy: Invalid option string for hardened_usercopy: '%s'\n", str);
    return 1;
}

} // namespace

[[noreturn]] void usercopy_abort(const char *name, const char *detail, bool to_user,
                                 unsigned long offset, unsigned long len)
{
    pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
             to_user ? "exposure" : "overwrite", to_user ? "from" : "to", name ? name : "unknown?!",
             detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, len);
    BUG();
}

bool usercopy_count_too_big(unsigned long n)
{
    WARN_ON_ONCE(n > static_cast<unsigned long>(INT_MAX));
    return true;
}

void __copy_overflow(int size, unsigned long count)
{
    WARN(1, "Buffer overflow detected (%d < %lu)!\n", size, count);
}

int check_stack_object(const void *obj, unsigned long len)
{
    const auto stack = reinterpret_cast<unsigned long>(current->stack);
    const unsigned long stackend = stack + THREAD_SIZE;
    const auto p = reinterpret_cast<unsigned long>(obj);
    if (p + len <= stack || p >= stackend)
        return NOT_STACK;
    if (p < stack || p + len > stackend)
        return BAD_STACK;
    // Below the stack pointer lies what returned functions left behind.
    if (p < current_stack_pointer())
        return BAD_STACK;
    return GOOD_STACK;
}

void __check_heap_object(const void *ptr, unsigned long n, const struct slab *slab, bool to_user)
{
    const kmem_cache *s = slab->cache;
    const auto start = reinterpret_cast<unsigned long>(slab_address(const_cast<struct slab *>(slab)));
    const auto p = reinterpret_cast<unsigned long>(ptr);
    if (p < start)
        usercopy_abort("SLUB object not in SLUB page?!", nullptr, to_user, 0, n);

    unsigned long offset = (p - start) % s->slab_size;
    if (slab_debug_has(s, SLAB_RED_ZONE)) {
        if (offset < s->left_redzone_size)
            usercopy_abort("SLUB object in left red zone", s->name, to_user, offset, n);
        offset -= s->left_redzone_size;
    }
    if (offset >= s->user_offset && offset - s->user_offset <= s->usersize &&
        n <= s->user_offset + s->usersize - offset)
        return;
    usercopy_abort("SLUB object", s->name, to_user, offset, n);
}

void __check_object_size(const void *ptr, unsigned long n, bool to_user)
{
    if (usercopy_checks_disabled || !n)
        return;
    const auto p = reinterpret_cast<unsigned long>(ptr);
    if (p + (n - 1) < p)
        usercopy_abort("wrapped address", nullptr, to_user, 0, p + n);
    if (ZERO_OR_NULL_PTR(ptr))
        usercopy_abort("null address", nullptr, to_user, p, n);

    switch (check_stack_object(ptr, n)) {
    case GOOD_STACK:
        return;
    case BAD_STACK:
        usercopy_abort("process stack", nullptr, to_user, current_stack_pointer() - p, n);
    default:
        break;
    }
    check_heap_object(ptr, n, to_user);
    check_kernel_text_object(p, n, to_user);
}

__setup("hardened_usercopy=", parse_hardened_usercopy);

extern "C" int set_hardened_usercopy()
{
    if (!usercopy_checks_wanted)
        usercopy_checks_disabled = true;
    return 1;
}
late_initcall(set_hardened_usercopy);
