// The user-access layer over the architecture's copy routines: range checks,
// and zeroing of whatever a failed read left unfilled.

#include <asm/sysreg.h>
#include <asm/pgtable-hwdef.h>
#include <asm/uaccess.h>
#include <kovra/string.h>
#include <kovra/uaccess.h>

unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
    unsigned long res = n;
    if (access_ok(from, n))
        res = raw_copy_from_user(to, from, n);
    // The caller must never see kernel memory it did not get from the user.
    if (res)
        memset(static_cast<char *>(to) + (n - res), 0, res);
    return res;
}

unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
    if (!access_ok(to, n))
        return n;
    return raw_copy_to_user(to, from, n);
}

unsigned long clear_user(void __user *to, unsigned long n)
{
    if (!access_ok(to, n))
        return n;
    return __arch_clear_user(to, n);
}

unsigned long __copy_from_user_inatomic_nocache(void *to, const void __user *from, unsigned long n)
{
    return raw_copy_from_user(to, from, n);
}

namespace {

// Clean a kernel range to the point of persistence when the CPU can name it
// (DC CVAP), else to the point of coherency, which is never short of it.
void dcache_clean_pop(unsigned long start, unsigned long end)
{
    const u64 ctr = read_sysreg(ctr_el0);
    const unsigned long line = 4UL << ((ctr >> 16) & 0xf);
    const bool cvap = (read_sysreg(id_aa64isar1_el1) & 0xf) != 0;
    for (unsigned long p = start & ~(line - 1); p < end; p += line) {
        if (cvap)
            __asm__ volatile("sys #3, c7, c12, #1, %0" ::"r"(p) : "memory");
        else
            __asm__ volatile("dc cvac, %0" ::"r"(p) : "memory");
    }
    dsb(ish);
}

} // namespace

void memcpy_flushcache(void *dst, const void *src, size_t cnt)
{
    memcpy(dst, src, cnt);
    dcache_clean_pop(reinterpret_cast<unsigned long>(dst), reinterpret_cast<unsigned long>(dst) + cnt);
}

unsigned long __copy_from_user_flushcache(void *to, const void __user *from, unsigned n)
{
    const unsigned long rc = raw_copy_from_user(to, untagged_user_ptr(from), n);
    const unsigned long start = reinterpret_cast<unsigned long>(to);
    dcache_clean_pop(start, start + n - rc);
    return rc;
}

// ---- User strings ----

namespace {

constexpr unsigned long USER_END = 1UL << 48;
constexpr u64 ONES = 0x0101010101010101UL, HIGHS = 0x8080808080808080UL;

// Index of the first zero byte of a little-endian word, or 8.
unsigned zero_byte_index(u64 w)
{
    const u64 z = (w - ONES) & ~w & HIGHS;
    return z ? static_cast<unsigned>(__builtin_ctzll(z)) / 8 : 8;
}

// Copies up to `max` bytes while looking for the NUL; returns its index, or
// max when none was found, or -1 on a fault. `dst` may be null (length only).
long scan_user_string(char *dst, unsigned long src, unsigned long max)
{
    unsigned long i = 0;
    for (; i + 8 <= max; i += 8) {
        u64 w;
        if (raw_copy_from_user(&w, reinterpret_cast<const void __user *>(src + i), 8))
            break; // finish byte by byte up to the fault
        if (dst)
            memcpy(dst + i, &w, 8);
        const unsigned z = zero_byte_index(w);
        if (z < 8)
            return static_cast<long>(i + z);
    }
    for (; i < max; i++) {
        char c;
        if (raw_copy_from_user(&c, reinterpret_cast<const void __user *>(src + i), 1))
            return -1;
        if (dst)
            dst[i] = c;
        if (!c)
            return static_cast<long>(i);
    }
    return static_cast<long>(max);
}

} // namespace

long strncpy_from_user(char *dst, const char __user *src, long count)
{
    if (count <= 0)
        return 0;
    const unsigned long addr = reinterpret_cast<unsigned long>(untagged_user_ptr(src)) & ((1UL << 56) - 1);
    if (addr >= USER_END)
        return -14; // -EFAULT
    const unsigned long limit = USER_END - addr;
    const unsigned long max = static_cast<unsigned long>(count) < limit ? static_cast<unsigned long>(count) : limit;
    const long res = scan_user_string(dst, reinterpret_cast<unsigned long>(src), max);
    if (res < 0)
        return -14;
    // The address space ended before count bytes without a NUL.
    if (static_cast<unsigned long>(res) == max && max < static_cast<unsigned long>(count))
        return -14;
    return res;
}

long strnlen_user(const char __user *src, long count)
{
    if (count <= 0)
        return 0;
    const unsigned long addr = reinterpret_cast<unsigned long>(untagged_user_ptr(src)) & ((1UL << 56) - 1);
    if (addr >= USER_END)
        return 0;
    const unsigned long limit = USER_END - addr;
    const unsigned long max = static_cast<unsigned long>(count) < limit ? static_cast<unsigned long>(count) : limit;
    const long res = scan_user_string(nullptr, reinterpret_cast<unsigned long>(src), max);
    if (res < 0)
        return 0;
    return static_cast<unsigned long>(res) == max ? count + 1 : res + 1;
}

// ---- Faulting user ranges in ----

size_t fault_in_readable(const char __user *uaddr, size_t size)
{
    const unsigned long start = reinterpret_cast<unsigned long>(uaddr);
    if (!size)
        return 0;
    if (start >= USER_END || size > USER_END - start)
        return size;
    const unsigned long end = start + size;
    unsigned long cur = start;
    while (cur < end) {
        char c;
        if (raw_copy_from_user(&c, reinterpret_cast<const void __user *>(cur), 1))
            break;
        cur = (cur + PAGE_SIZE) & PAGE_MASK;
    }
    return cur >= end ? 0 : size - (cur - start);
}
