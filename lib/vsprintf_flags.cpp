// %pG: page, mapping and allocation flag words by name.

#include "vsprintf_internal.h"

namespace {

struct trace_print_flags {
    unsigned long mask;
    const char *name;
};

// Composite masks come first so that their names win over their parts.
constexpr trace_print_flags pageflag_names[] = {
    {0x1, "locked"}, {0x80, "waiters"}, {0x100, "error"}, {0x2, "referenced"},
    {0x4, "uptodate"}, {0x8, "dirty"}, {0x10, "lru"}, {0x20, "active"},
    {0x40, "workingset"}, {0x200, "slab"}, {0x400, "owner_priv_1"}, {0x800, "arch_1"},
    {0x1000, "reserved"}, {0x2000, "private"}, {0x4000, "private_2"}, {0x8000, "writeback"},
    {0x10000, "head"}, {0x20000, "mappedtodisk"}, {0x40000, "reclaim"}, {0x80000, "swapbacked"},
    {0x100000, "unevictable"}, {0x200000, "mlocked"}, {0x400000, "hwpoison"},
    {0x800000, "arch_2"}, {0, nullptr},
};

constexpr trace_print_flags vmaflag_names[] = {
    {0x1, "read"}, {0x2, "write"}, {0x4, "exec"}, {0x8, "shared"},
    {0x10, "mayread"}, {0x20, "maywrite"}, {0x40, "mayexec"}, {0x80, "mayshare"},
    {0x100, "growsdown"}, {0x200, "uffd_missing"}, {0x2000000000UL, "uffd_minor"},
    {0x400, "pfnmap"}, {0x1000, "uffd_wp"}, {0x2000, "locked"}, {0x4000, "io"},
    {0x8000, "seqread"}, {0x10000, "randread"}, {0x20000, "dontcopy"}, {0x40000, "dontexpand"},
    {0x80000, "lockonfault"}, {0x100000, "account"}, {0x200000, "noreserve"},
    {0x400000, "hugetlb"}, {0x800000, "sync"}, {0x1000000, "arch_1"}, {0x2000000, "wipeonfork"},
    {0x4000000, "dontdump"}, {0x10000000, "mixedmap"}, {0x20000000, "hugepage"},
    {0x40000000, "nohugepage"}, {0x80000000, "mergeable"}, {0, nullptr},
};

constexpr trace_print_flags gfpflag_names[] = {
    {0x1c24ca, "GFP_TRANSHUGE"}, {0x1c20ca, "GFP_TRANSHUGE_LIGHT"},
    {0x100cca, "GFP_HIGHUSER_MOVABLE"}, {0x100cc2, "GFP_HIGHUSER"}, {0x100cc0, "GFP_USER"},
    {0x400cc0, "GFP_KERNEL_ACCOUNT"}, {0xcc0, "GFP_KERNEL"}, {0xc40, "GFP_NOFS"},
    {0xa20, "GFP_ATOMIC"}, {0xc00, "GFP_NOIO"}, {0x800, "GFP_NOWAIT"}, {0x1, "GFP_DMA"},
    {0x2, "__GFP_HIGHMEM"}, {0x4, "GFP_DMA32"}, {0x20, "__GFP_HIGH"}, {0x200, "__GFP_ATOMIC"},
    {0x40, "__GFP_IO"}, {0x80, "__GFP_FS"}, {0x2000, "__GFP_NOWARN"},
    {0x4000, "__GFP_RETRY_MAYFAIL"}, {0x8000, "__GFP_NOFAIL"}, {0x10000, "__GFP_NORETRY"},
    {0x40000, "__GFP_COMP"}, {0x100, "__GFP_ZERO"}, {0x80000, "__GFP_NOMEMALLOC"},
    {0x20000, "__GFP_MEMALLOC"}, {0x100000, "__GFP_HARDWALL"}, {0x200000, "__GFP_THISNODE"},
    {0x10, "__GFP_RECLAIMABLE"}, {0x8, "__GFP_MOVABLE"}, {0x400000, "__GFP_ACCOUNT"},
    {0x1000, "__GFP_WRITE"}, {0xc00, "__GFP_RECLAIM"}, {0x400, "__GFP_DIRECT_RECLAIM"},
    {0x800, "__GFP_KSWAPD_RECLAIM"}, {0x800000, "__GFP_ZEROTAGS"}, {0, nullptr},
};

// The fields packed above the page-flag bits; absent ones have width 0.
struct page_flags_field {
    int width;
    int shift;
    unsigned long mask;
    const char *name;
};

constexpr page_flags_field pff[] = {
    {0, 0, 0, "section"},
    {4, 60, 15, "node"},
    {2, 58, 3, "zone"},
    {0, 0, 0, "lastcpupid"},
    {0, 0, 0, "kasantag"},
};

constexpr unsigned long PAGEFLAGS_MASK = (1UL << 24) - 1;

constexpr conv_spec default_str_spec = make_spec(10, -1, 0);
constexpr conv_spec default_dec_spec = make_spec(10, -1, 0);
constexpr conv_spec default_flag_spec = make_spec(16, -1, SPEC_PREFIX | SPEC_LOWER);

char *format_flags(char *buf, char *end, unsigned long flags, const trace_print_flags *names)
{
    for (; flags && names->name; names++) {
        const unsigned long mask = names->mask;
        if ((flags & mask) != mask)
            continue;
        buf = string_nocheck(buf, end, names->name, default_str_spec);
        flags &= ~mask;
        if (flags)
            buf = put_char(buf, end, '|');
    }
    if (flags)
        buf = number(buf, end, flags, default_flag_spec);
    return buf;
}

char *format_page_flags(char *buf, char *end, unsigned long flags)
{
    const unsigned long main_flags = flags & PAGEFLAGS_MASK;
    bool append = false;

    buf = number(buf, end, flags, default_flag_spec);
    buf = put_char(buf, end, '(');
    if (main_flags) {
        buf = format_flags(buf, end, main_flags, pageflag_names);
        append = true;
    }
    for (const page_flags_field &f : pff) {
        if (!f.width)
            continue;
        if (append)
            buf = put_char(buf, end, '|');
        buf = string_nocheck(buf, end, f.name, default_str_spec);
        buf = put_char(buf, end, '=');
        buf = number(buf, end, (flags >> f.shift) & f.mask, default_dec_spec);
        append = true;
    }
    return put_char(buf, end, ')');
}

} // namespace

char *flags_string(char *buf, char *end, const void *flags_ptr, conv_spec spec, const char *fmt)
{
    if (const char *err = check_pointer_msg(flags_ptr))
        return error_string(buf, end, err, spec);

    char *const start = buf;
    switch (fmt[1]) {
    case 'p':
        buf = format_page_flags(buf, end, *static_cast<const unsigned long *>(flags_ptr));
        break;
    case 'v':
        buf = format_flags(buf, end, *static_cast<const u64 *>(flags_ptr), vmaflag_names);
        break;
    case 'g':
        buf = format_flags(buf, end, *static_cast<const u32 *>(flags_ptr), gfpflag_names);
        break;
    default:
        return error_string(buf, end, "(%pG?)", spec);
    }
    return widen_string(buf, static_cast<int>(buf - start), end, spec);
}
