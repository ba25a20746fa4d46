// %p extensions. A plain %p never shows an address: it prints a keyed hash,
// or a placeholder until the key exists.

#include "vsprintf_internal.h"

#include <kovra/ioport.h>
#include <kovra/atomic.h>
#include <kovra/bitmap.h>
#include <kovra/ctype.h>
#include <kovra/err.h>
#include <kovra/errname.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/string_helpers.h>

bool no_hash_pointers;
int kptr_restrict;

namespace {

constexpr char hex_asc[] = "0123456789abcdef";
constexpr char hex_asc_upper[] = "0123456789ABCDEF";

char *hex_byte_pack(char *p, u8 byte, const char *digits = hex_asc)
{
    *p++ = digits[byte >> 4];
    *p++ = digits[byte & 15];
    return p;
}

// ---- pointer hashing ----------------------------------------------------

struct siphash_key_t {
    u64 key[2];
};

siphash_key_t ptr_key;
u8 filled_random_ptr_key;
int debug_boot_weak_hash;

constexpr u64 rol64(u64 w, unsigned s)
{
    return (w << s) | (w >> (64 - s));
}

struct sip_state {
    u64 v0, v1, v2, v3;

    void round()
    {
        v0 += v1; v1 = rol64(v1, 13); v1 ^= v0; v0 = rol64(v0, 32);
        v2 += v3; v3 = rol64(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rol64(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rol64(v1, 17); v1 ^= v2; v2 = rol64(v2, 32);
    }
};

} // namespace

// SipHash-2-4 of one 64-bit word.
u64 siphash_1u64(u64 first, const u64 key[2])
{
    sip_state s = {0x736f6d6570736575ULL ^ key[0], 0x646f72616e646f6dULL ^ key[1],
                   0x6c7967656e657261ULL ^ key[0], 0x7465646279746573ULL ^ key[1]};
    const u64 b = 8ULL << 56;
    s.v3 ^= first;
    s.round();
    s.round();
    s.v0 ^= first;
    s.v3 ^= b;
    s.round();
    s.round();
    s.v0 ^= b;
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; i++)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The key is written once, before the flag; readers test the flag first.
void ptr_key_publish(const u8 key[16])
{
    memcpy(&ptr_key, key, sizeof(ptr_key));
    smp_wmb();
    WRITE_ONCE(filled_random_ptr_key, 1);
}

int ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
    if (!READ_ONCE(filled_random_ptr_key))
        return -EBUSY;
    smp_rmb();
    *hashval_out = siphash_1u64(reinterpret_cast<unsigned long>(ptr), ptr_key.key) & 0xffffffff;
    return 0;
}

static const char hash_notice_stars[] =
    "**********************************************************\n";
static const char hash_notice_banner[] =
    "**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n";
static const char hash_notice_blank[] =
    "**                                                      **\n";

int no_hash_pointers_enable(char *)
{
    if (no_hash_pointers)
        return 0;
    no_hash_pointers = true;
    pr_warn("%s", hash_notice_stars);
    pr_warn("%s", hash_notice_banner);
    pr_warn("%s", hash_notice_blank);
    pr_warn("** This system shows unhashed kernel memory addresses   **\n");
    pr_warn("** via the console, logs, and other interfaces. This    **\n");
    pr_warn("** might reduce the security of your system.            **\n");
    pr_warn("%s", hash_notice_blank);
    pr_warn("** If you see this message and you are not debugging    **\n");
    pr_warn("** the kernel, report this immediately to your system   **\n");
    pr_warn("** administrator!                                       **\n");
    pr_warn("%s", hash_notice_blank);
    pr_warn("%s", hash_notice_banner);
    pr_warn("%s", hash_notice_stars);
    return 0;
}
early_param("no_hash_pointers", no_hash_pointers_enable);

int debug_boot_weak_hash_enable(char *)
{
    debug_boot_weak_hash = 1;
    pr_info("debug_boot_weak_hash enabled\n");
    return 0;
}
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);

namespace {

// ---- raw and hashed pointers ---------------------------------------------

char *pointer_string(char *buf, char *end, const void *ptr, conv_spec spec)
{
    spec.base = 16;
    spec.flags |= SPEC_LOWER;
    if (spec.width == -1) {
        spec.width = 2 * sizeof(ptr);
        spec.flags |= SPEC_ZEROPAD;
    }
    return number(buf, end, reinterpret_cast<unsigned long>(ptr), spec);
}

char *ptr_to_id(char *buf, char *end, const void *ptr, conv_spec spec)
{
    if (no_hash_pointers || IS_ERR_OR_NULL(ptr))
        return pointer_string(buf, end, ptr, spec);

    if (unlikely(debug_boot_weak_hash)) {
        const u64 h = (reinterpret_cast<unsigned long>(ptr) * 0x61c8864680b583ebULL) >> 32;
        return pointer_string(buf, end, reinterpret_cast<const void *>(h), spec);
    }

    unsigned long hashval;
    if (ptr_to_hashval(ptr, &hashval)) {
        if (spec.width == -1)
            spec.width = 2 * sizeof(ptr);
        return error_string(buf, end, "(____ptrval____)", spec);
    }
    return pointer_string(buf, end, reinterpret_cast<const void *>(hashval), spec);
}

// Tasks carry no credentials yet, so nobody holds CAP_SYSLOG: the policy that
// would show addresses to such a reader shows zeros to everyone.
char *restricted_pointer(char *buf, char *end, const void *ptr, conv_spec spec)
{
    switch (READ_ONCE(kptr_restrict)) {
    case 0:
        return ptr_to_id(buf, end, ptr, spec);
    default:
        return pointer_string(buf, end, nullptr, spec);
    }
}

// Reports NULL and error pointers and says whether the printer must stop.
bool check_pointer(char **buf, char *end, const void *ptr, conv_spec spec)
{
    if (const char *err = check_pointer_msg(ptr)) {
        *buf = error_string(*buf, end, err, spec);
        return true;
    }
    return false;
}

// Printers whose subject this system does not have yet print their
// family's question form after the usual pointer checks.
char *unavailable(char *buf, char *end, const void *ptr, conv_spec spec, const char *what)
{
    if (check_pointer(&buf, end, ptr, spec))
        return buf;
    return error_string(buf, end, what, spec);
}

// ---- symbols ----------------------------------------------------------------

// Without a symbol table every address is one that has no symbol.
char *symbol_string(char *buf, char *end, const void *ptr, conv_spec spec)
{
    char sym[2 + 16 + 1];
    char *p = number(sym, sym + sizeof(sym), reinterpret_cast<unsigned long>(ptr),
                     make_spec(16, -1, SPEC_PREFIX | SPEC_LOWER));
    *p = '\0';
    return string_nocheck(buf, end, sym, spec);
}

// ---- byte buffers ---------------------------------------------------------

char *hex_string(char *buf, char *end, const u8 *addr, conv_spec spec, const char *fmt)
{
    if (spec.width == 0)
        return buf;
    if (check_pointer(&buf, end, addr, spec))
        return buf;

    char separator;
    switch (fmt[1]) {
    case 'C': separator = ':'; break;
    case 'D': separator = '-'; break;
    case 'N': separator = 0; break;
    default: separator = ' '; break;
    }
    const int len = spec.width > 0 ? (spec.width < 64 ? static_cast<int>(spec.width) : 64) : 1;
    for (int i = 0; i < len; ++i) {
        buf = put_char(buf, end, hex_asc[addr[i] >> 4]);
        buf = put_char(buf, end, hex_asc[addr[i] & 15]);
        if (separator && i != len - 1)
            buf = put_char(buf, end, separator);
    }
    return buf;
}

char *mac_address_string(char *buf, char *end, const u8 *addr, conv_spec spec, const char *fmt)
{
    if (check_pointer(&buf, end, addr, spec))
        return buf;
    char mac_addr[6 * 3];
    char *p = mac_addr;
    char separator = ':';
    bool reversed = false;
    switch (fmt[1]) {
    case 'F': separator = '-'; break;
    case 'R': reversed = true; break;
    default: break;
    }
    for (int i = 0; i < 6; i++) {
        p = hex_byte_pack(p, addr[reversed ? 5 - i : i]);
        if (fmt[0] == 'M' && i != 5)
            *p++ = separator;
    }
    *p = '\0';
    return string_nocheck(buf, end, mac_addr, spec);
}

char *uuid_string(char *buf, char *end, const u8 *addr, conv_spec spec, const char *fmt)
{
    static constexpr u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr u8 uuid_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    if (check_pointer(&buf, end, addr, spec))
        return buf;
    char uuid[36 + 1];
    char *p = uuid;
    const u8 *index = uuid_index;
    const char *digits = hex_asc;
    switch (fmt[1]) {
    case 'L': digits = hex_asc_upper; index = guid_index; break;
    case 'l': index = guid_index; break;
    case 'B': digits = hex_asc_upper; break;
    default: break;
    }
    for (int i = 0; i < 16; i++) {
        p = hex_byte_pack(p, addr[index[i]], digits);
        if (i == 3 || i == 5 || i == 7 || i == 9)
            *p++ = '-';
    }
    *p = '\0';
    return string_nocheck(buf, end, uuid, spec);
}

// "0x" and every digit of a value of the given size.
char *special_hex_number(char *buf, char *end, u64 num, int size)
{
    return number(buf, end, num, make_spec(16, 2 + 2 * size, SPEC_PREFIX | SPEC_LOWER | SPEC_ZEROPAD));
}

char *address_val(char *buf, char *end, const void *addr, conv_spec spec)
{
    if (check_pointer(&buf, end, addr, spec))
        return buf;
    // Physical and bus addresses are both 64 bits wide here.
    return special_hex_number(buf, end, *static_cast<const u64 *>(addr), sizeof(u64));
}

char *netdev_bits(char *buf, char *end, const void *addr, conv_spec spec, const char *fmt)
{
    if (check_pointer(&buf, end, addr, spec))
        return buf;
    if (fmt[1] != 'F')
        return error_string(buf, end, "(%pN?)", spec);
    return special_hex_number(buf, end, *static_cast<const u64 *>(addr), sizeof(u64));
}

char *fourcc_string(char *buf, char *end, const u32 *fourcc, conv_spec spec, const char *fmt)
{
    if (check_pointer(&buf, end, fourcc, spec))
        return buf;
    if (fmt[1] != 'c' || fmt[2] != 'c')
        return error_string(buf, end, "(%p4?)", spec);

    char output[sizeof("0123 little-endian (0x01234567)")];
    char *p = output;
    u32 orig;
    memcpy(&orig, fourcc, sizeof(orig));
    const u32 val = orig & ~(1U << 31);
    for (int i = 0; i < 4; i++) {
        const u8 c = static_cast<u8>(val >> (i * 8));
        *p++ = c < 0x80 && (ctype_of(c) & (CTYPE_PUNCT | CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT | CTYPE_HARDSPACE))
                   ? static_cast<char>(c) : '.';
    }
    *p++ = ' ';
    for (const char *s = (orig & (1U << 31)) ? "big-endian" : "little-endian"; *s; s++)
        *p++ = *s;
    *p++ = ' ';
    *p++ = '(';
    p = special_hex_number(p, output + sizeof(output) - 2, orig, sizeof(u32));
    *p++ = ')';
    *p = '\0';
    return string_nocheck(buf, end, output, spec);
}

// The width is the byte count, not a field width: the escaped text is
// written as it comes, never padded.
char *escaped_string(char *buf, char *end, const u8 *addr, conv_spec spec, const char *fmt)
{
    if (spec.width == 0)
        return buf;
    if (check_pointer(&buf, end, addr, spec))
        return buf;

    unsigned int flags = 0;
    for (const char *f = fmt + 1;; f++) {
        unsigned int cls;
        switch (*f) {
        case 'a': cls = ESC_ANY; break;
        case 'c': cls = ESC_SPECIAL; break;
        case 'h': cls = ESC_HEX; break;
        case 'n': cls = ESC_NULL; break;
        case 'o': cls = ESC_OCTAL; break;
        case 'p': cls = ESC_NP; break;
        case 's': cls = ESC_SPACE; break;
        default: cls = 0; break;
        }
        if (!cls)
            break;
        flags |= cls;
    }
    if (!flags)
        flags = ESC_ANY_NP;

    const size_t len = spec.width < 0 ? 1 : static_cast<size_t>(spec.width);
    // The escaper stores what fits and returns the full length, which is
    // exactly the cursor rule.
    return buf + string_escape_mem(reinterpret_cast<const char *>(addr), len, buf,
                                   buf < end ? static_cast<size_t>(end - buf) : 0, flags, nullptr);
}

// ---- bitmaps --------------------------------------------------------------

// The width is the bit count; the text comes from the bitmap code so that
// %*pb and the bitmap text helpers cannot disagree.
char *bitmap_text(char *buf, char *end, const unsigned long *bitmap, conv_spec spec, bool list)
{
    if (check_pointer(&buf, end, bitmap, spec))
        return buf;
    const int nr_bits = spec.width > 0 ? static_cast<int>(spec.width) : 0;
    return buf + bitmap_format(list, buf, buf < end ? static_cast<size_t>(end - buf) : 0, bitmap,
                               nr_bits);
}

// ---- everything else --------------------------------------------------------

char *va_format_string(char *buf, char *end, const va_format *vaf, conv_spec spec)
{
    if (check_pointer(&buf, end, vaf, spec))
        return buf;
    va_list va;
    va_copy(va, *vaf->va);
    buf += kovra_libc::vsnprintf(buf, end > buf ? static_cast<size_t>(end - buf) : 0, vaf->fmt, va);
    va_end(va);
    return buf;
}

char *err_ptr(char *buf, char *end, void *ptr, conv_spec spec)
{
    if (!IS_ERR(ptr))
        return ptr_to_id(buf, end, ptr, spec);
    const int err = static_cast<int>(PTR_ERR(ptr));
    if (const char *sym = errname(err))
        return string_nocheck(buf, end, sym, spec);
    // An error number without a name still says something as a number.
    spec.flags |= SPEC_SIGNED;
    spec.base = 10;
    return number(buf, end, static_cast<u64>(static_cast<s64>(err)), spec);
}

// A resource range as "[mem 0x10000000-0x1fffffff 64bit pref]"; raw gives
// the flag word instead of the decoded attributes.
char *resource_string(char *buf, char *end, const resource *res, conv_spec spec, bool raw)
{
    if (check_pointer(&buf, end, res, spec))
        return buf;
    constexpr conv_spec io_spec = make_spec(16, 6, SPEC_PREFIX | SPEC_LOWER | SPEC_ZEROPAD);
    constexpr conv_spec mem_spec = make_spec(16, 10, SPEC_PREFIX | SPEC_LOWER | SPEC_ZEROPAD);
    constexpr conv_spec bus_spec = make_spec(16, 2, SPEC_LOWER | SPEC_ZEROPAD);
    constexpr conv_spec dec_spec = make_spec(10, -1, 0);
    constexpr conv_spec flag_spec = make_spec(16, -1, SPEC_PREFIX | SPEC_LOWER);
    constexpr conv_spec word_spec = make_spec(10, -1, SPEC_LEFT, 10);

    char sym[64];
    char *p = sym, *pend = sym + sizeof(sym);
    const conv_spec *num = &mem_spec;
    const char *word = "??? ";
    const u64 type = res->flags & 0x1f00;
    if (type == 0x100) {
        word = "io  ";
        num = &io_spec;
    } else if (type == 0x200) {
        word = "mem ";
    } else if (type == 0x400) {
        word = "irq ";
        num = &dec_spec;
    } else if (type == 0x800) {
        word = "dma ";
        num = &dec_spec;
    } else if (type == 0x1000) {
        word = "bus ";
        num = &bus_spec;
    } else {
        raw = true;
    }
    *p++ = '[';
    p = string_nocheck(p, pend, word, word_spec);

    if (!raw && (res->flags & RES_UNSET)) {
        p = string_nocheck(p, pend, "size ", word_spec);
        p = number(p, pend, res->end - res->start + 1, *num);
    } else {
        p = number(p, pend, res->start, *num);
        if (res->start != res->end) {
            *p++ = '-';
            p = number(p, pend, res->end, *num);
        }
    }
    if (raw) {
        p = string_nocheck(p, pend, " flags ", word_spec);
        p = number(p, pend, res->flags, flag_spec);
    } else {
        if (res->flags & RES_MEM_64)
            p = string_nocheck(p, pend, " 64bit", word_spec);
        if (res->flags & RES_PREFETCH)
            p = string_nocheck(p, pend, " pref", word_spec);
        if (res->flags & 0x200000)
            p = string_nocheck(p, pend, " window", word_spec);
        if (res->flags & 0x10000000)
            p = string_nocheck(p, pend, " disabled", word_spec);
    }
    *p++ = ']';
    *p = '\0';
    return string_nocheck(buf, end, sym, spec);
}

bool warned_rust;

char *kernel_or_user_string(char *buf, char *end, const char *s, conv_spec spec, const char *fmt)
{
    if (fmt[1] != 's')
        return error_string(buf, end, "(einval)", spec);
    // No format in this system hands user addresses to the formatter; both
    // kinds are read directly.
    return string(buf, end, s, spec);
}

} // namespace

char *pointer(const char *fmt, char *buf, char *end, void *ptr, conv_spec spec)
{
    switch (*fmt) {
    case 'S':
    case 's':
    case 'B':
        return symbol_string(buf, end, ptr, spec);
    case 'R':
    case 'r':
        return resource_string(buf, end, static_cast<const resource *>(ptr), spec, *fmt == 'r');
    case 'b':
        return bitmap_text(buf, end, static_cast<const unsigned long *>(ptr), spec, fmt[1] == 'l');
    case 'h':
        return hex_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
    case 'M':
    case 'm':
        return mac_address_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
    case 'I':
    case 'i':
        return ip_addr_string(buf, end, ptr, spec, fmt);
    case 'E':
        return escaped_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
    case 'U':
        return uuid_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
    case 'V':
        return va_format_string(buf, end, static_cast<const va_format *>(ptr), spec);
    case 'K':
        return restricted_pointer(buf, end, ptr, spec);
    case 'N':
        return netdev_bits(buf, end, ptr, spec, fmt);
    case '4':
        return fourcc_string(buf, end, static_cast<const u32 *>(ptr), spec, fmt);
    case 'a':
        return address_val(buf, end, ptr, spec);
    case 'd':
        return unavailable(buf, end, ptr, spec, "(%pd?)");
    case 'D':
        return unavailable(buf, end, ptr, spec, "(%pD?)");
    case 't':
        return unavailable(buf, end, ptr, spec, "(%pt?)");
    case 'C':
        return unavailable(buf, end, ptr, spec, "(%pC?)");
    case 'G':
        return flags_string(buf, end, ptr, spec, fmt);
    case 'O':
        return device_node_string(buf, end, static_cast<const device_node *>(ptr), spec, fmt);
    case 'f':
        return unavailable(buf, end, ptr, spec, "(%pf?)");
    case 'g':
        return unavailable(buf, end, ptr, spec, "(%pg?)");
    case 'x':
        return pointer_string(buf, end, ptr, spec);
    case 'e':
        return err_ptr(buf, end, ptr, spec);
    case 'u':
    case 'k':
        return kernel_or_user_string(buf, end, static_cast<const char *>(ptr), spec, fmt);
    case 'A':
        if (!warned_rust) {
            warned_rust = true;
            printk(KERN_WARNING "Please remove %%pA from non-Rust code\n");
        }
        return error_string(buf, end, "(%pA?)", spec);
    default:
        return ptr_to_id(buf, end, ptr, spec);
    }
}
