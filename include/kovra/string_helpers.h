// Human-readable sizes, escaping and unescaping of byte strings, and string
// arrays.
#pragma once

#include <kovra/compiler.h>
#include <kovra/gfp.h>

enum string_size_units {
    SIZE_UNITS_10 = 0, // powers of 1000: kB, MB, ...
    SIZE_UNITS_2 = 1,  // powers of 1024: KiB, MiB, ...
};

void string_get_size(u64 size, u64 blk_size, string_size_units units, char *buf, int len);

enum : unsigned int {
    ESC_SPACE = 1 << 0,
    ESC_SPECIAL = 1 << 1,
    ESC_NULL = 1 << 2,
    ESC_OCTAL = 1 << 3,
    ESC_ANY = ESC_SPACE | ESC_SPECIAL | ESC_NULL | ESC_OCTAL,
    ESC_NP = 1 << 4, // leave printable characters alone
    ESC_ANY_NP = ESC_ANY | ESC_NP,
    ESC_HEX = 1 << 5,
    ESC_NA = 1 << 6,     // leave ASCII alone
    ESC_NAP = 1 << 7,    // leave printable ASCII alone
    ESC_APPEND = 1 << 8, // `only` adds to the classes instead of restricting them
};

enum : unsigned int {
    UNESC_SPACE = 1 << 0,
    UNESC_OCTAL = 1 << 1,
    UNESC_HEX = 1 << 2,
    UNESC_SPECIAL = 1 << 3,
    UNESC_ANY = UNESC_SPACE | UNESC_OCTAL | UNESC_HEX | UNESC_SPECIAL,
};

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only);
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);
char *kstrdup_quotable(const char *src, gfp_t gfp);

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n);
void kfree_strarray(char **array, size_t n);
void **__memcat_p(void **a, void **b);

// A size check on a fixed-size string or memory operation failed.
[[noreturn]] void fortify_panic(const char *name);
