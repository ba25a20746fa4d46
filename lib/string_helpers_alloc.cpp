// String helpers that return allocated results: quotable copies and string
// arrays. Kept apart from the escaping itself so that the formatter can
// escape without pulling an allocator into every image that prints.

#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/string_helpers.h>
#include <kovra/vsprintf.h>

// Control characters, backslash and double quote become \xNN; the result
// can be printed inside quotes in a log line.
char *kstrdup_quotable(const char *src, gfp_t gfp)
{
    static constexpr char esc[] = "\f\n\r\t\v\a\x1b\\\"";
    if (!src)
        return nullptr;
    const size_t slen = strlen(src);
    const int dlen = string_escape_mem(src, slen, nullptr, 0, ESC_HEX, esc);
    char *dst = static_cast<char *>(kmalloc(dlen + 1, gfp));
    if (!dst)
        return nullptr;
    if (string_escape_mem(src, slen, dst, dlen, ESC_HEX, esc) != dlen)
        pr_warn("kstrdup_quotable: escaped length changed\n");
    dst[dlen] = '\0';
    return dst;
}

void kfree_strarray(char **array, size_t n)
{
    if (!array)
        return;
    for (size_t i = 0; i < n; i++)
        kfree(array[i]);
    kfree(array);
}

// n strings "prefix-0" .. "prefix-(n-1)" and a NULL entry.
char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n)
{
    if (n == static_cast<size_t>(-1))
        return nullptr;
    char **names = static_cast<char **>(kcalloc(n + 1, sizeof(char *), gfp));
    if (!names)
        return nullptr;
    for (size_t i = 0; i < n; i++) {
        names[i] = kasprintf(gfp, "%s-%zu", prefix, i);
        if (!names[i]) {
            kfree_strarray(names, i);
            return nullptr;
        }
    }
    return names;
}

// The entries of a, then those of b, in one new NULL-terminated array.
void **__memcat_p(void **a, void **b)
{
    size_t na = 0, nb = 0;
    while (a[na])
        na++;
    while (b[nb])
        nb++;
    void **out = static_cast<void **>(kmalloc_array(na + nb + 1, sizeof(void *), GFP_KERNEL));
    if (!out)
        return nullptr;
    memcpy(out, a, na * sizeof(void *));
    memcpy(out + na, b, (nb + 1) * sizeof(void *));
    return out;
}
