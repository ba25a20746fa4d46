// The kernel's virtual displacement, chosen on the identity map before the
// kernel mapping exists. Position-independent: no relocated data, no calls
// outside this file. The device tree is read with its own small walker, and
// every offset in it is checked against the blob's size: the blob comes from
// the boot loader and nothing has validated it yet.

#include <asm/kaslr.h>

namespace {

constexpr u32 FDT_MAGIC_BE = 0xd00dfeed;
constexpr u32 FDT_BEGIN_NODE = 1;
constexpr u32 FDT_END_NODE = 2;
constexpr u32 FDT_PROP = 3;
constexpr u32 FDT_NOP = 4;
constexpr u32 FDT_END = 9;
constexpr u32 FDT_HEADER_SIZE = 40;
// The entry code maps 4 MiB from the tree's 2 MiB block: a larger tree would
// reach past that window, and the kernel refuses one later anyway.
constexpr u32 FDT_MAX_SIZE = 2U << 20;

u32 be32(const u8 *p)
{
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
}

u32 align4(u32 n)
{
    return (n + 3) & ~3U;
}

bool str_equal(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// "chosen", or "chosen@unit": the path lookup ignores a unit address.
bool is_chosen_name(const char *name)
{
    static constexpr char want[] = "chosen";
    size_t i = 0;
    for (; want[i]; i++)
        if (name[i] != want[i])
            return false;
    return name[i] == '\0' || name[i] == '@';
}

struct fdt_view {
    u8 *structs;
    u32 struct_size;
    const char *strings;
    u32 strings_size;
};

bool open_fdt(u8 *fdt, fdt_view &v)
{
    if (be32(fdt) != FDT_MAGIC_BE)
        return false;
    const u32 total = be32(fdt + 4);
    if (total < FDT_HEADER_SIZE || total > FDT_MAX_SIZE)
        return false;
    const u32 off_struct = be32(fdt + 8), off_strings = be32(fdt + 12);
    const u32 version = be32(fdt + 20);
    if (off_struct > total || off_strings > total)
        return false;
    const u32 strings_size = version >= 3 ? be32(fdt + 32) : total - off_strings;
    const u32 struct_size = version >= 17 ? be32(fdt + 36) : total - off_struct;
    if (strings_size > total - off_strings || struct_size > total - off_struct)
        return false;
    v = {fdt + off_struct, struct_size, reinterpret_cast<const char *>(fdt + off_strings),
         strings_size};
    return true;
}

// A property name from the strings block, or nullptr when the offset or the
// terminator lies outside it.
const char *prop_name(const fdt_view &v, u32 nameoff)
{
    if (nameoff >= v.strings_size)
        return nullptr;
    for (u32 i = nameoff; i < v.strings_size; i++)
        if (v.strings[i] == '\0')
            return v.strings + nameoff;
    return nullptr;
}

void note_chosen_prop(const fdt_view &v, u32 nameoff, u8 *data, u32 len, chosen_props &out)
{
    const char *name = prop_name(v, nameoff);
    if (!name)
        return;
    // A command line that is not terminated inside its property is no
    // command line at all: scanning it would run past the property.
    if (str_equal(name, "bootargs") && len && data[len - 1] == '\0')
        out.bootargs = reinterpret_cast<const char *>(data);
    else if (str_equal(name, "kaslr-seed")) {
        out.seed = data;
        out.seed_len = len;
    }
}

} // namespace

bool fdt_find_chosen(void *blob, chosen_props &out)
{
    out = {};
    fdt_view v;
    if (!blob || !open_fdt(static_cast<u8 *>(blob), v))
        return false;

    int depth = 0;
    bool in_chosen = false;
    u32 pos = 0;
    while (v.struct_size - pos >= 4) {
        const u32 token = be32(v.structs + pos);
        pos += 4;
        switch (token) {
        case FDT_BEGIN_NODE: {
            const char *name = reinterpret_cast<const char *>(v.structs + pos);
            u32 len = 0;
            while (pos + len < v.struct_size && name[len])
                len++;
            if (pos + len >= v.struct_size)
                return false;
            depth++;
            // The first "/chosen" is the one the path lookup finds.
            if (depth == 2 && !out.found && is_chosen_name(name)) {
                in_chosen = true;
                out.found = true;
            }
            pos += align4(len + 1);
            break;
        }
        case FDT_END_NODE:
            if (depth == 0)
                return false;
            if (in_chosen && depth == 2)
                return true;
            depth--;
            break;
        case FDT_PROP: {
            if (v.struct_size - pos < 8)
                return false;
            const u32 len = be32(v.structs + pos), nameoff = be32(v.structs + pos + 4);
            pos += 8;
            if (len > v.struct_size - pos)
                return false;
            if (in_chosen && depth == 2)
                note_chosen_prop(v, nameoff, v.structs + pos, len, out);
            pos += align4(len);
            break;
        }
        case FDT_NOP:
            break;
        case FDT_END:
            return out.found;
        default:
            return false;
        }
        if (pos > v.struct_size)
            return false;
    }
    return false;
}

namespace {

bool token_is(const char *tok, size_t len, const char *word)
{
    size_t i = 0;
    while (i < len && word[i] && tok[i] == word[i])
        i++;
    return i == len && !word[i];
}

} // namespace

// Any whole word that the override parser will later read as "KASLR off"
// counts here too, wherever it stands: otherwise the kernel would move while
// the log says it was told not to.
extern "C" bool __pi_cmdline_contains_nokaslr(const char *cmdline)
{
    const char *p = cmdline;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            p++;
        const char *tok = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n')
            p++;
        const size_t len = static_cast<size_t>(p - tok);
        if (token_is(tok, len, "nokaslr") || token_is(tok, len, "kaslr.disabled=1"))
            return true;
    }
    return false;
}

u64 kaslr_early_displacement(void *fdt, bool (*hw_seed)(u64 *seed))
{
    chosen_props chosen;
    const bool have_chosen = fdt_find_chosen(fdt, chosen);
    const char *cmdline = have_chosen && chosen.bootargs ? chosen.bootargs : "";
    if (__pi_cmdline_contains_nokaslr(cmdline))
        return 0;

    u64 seed = 0;
    if (have_chosen && chosen.seed && chosen.seed_len == 8) {
        for (int i = 0; i < 8; i++)
            seed = (seed << 8) | chosen.seed[i];
        // The seed must not outlive its use: the tree is shown to user space.
        for (int i = 0; i < 8; i++)
            static_cast<volatile u8 *>(chosen.seed)[i] = 0;
    }
    if (!seed && !hw_seed(&seed))
        return 0;
    return KASLR_DISPLACEMENT_BASE + (seed & KASLR_SEED_MASK);
}

#ifndef KOVRA_HOST
namespace {

// The architected random number instruction, when this CPU has it; a read
// may fail (flags Z set) when the source has no entropy to give.
bool read_rndr(u64 *seed)
{
    u64 isar0;
    __asm__ volatile("mrs %0, id_aa64isar0_el1" : "=r"(isar0));
    if (!(isar0 >> 60))
        return false;
    u64 value, ok;
    __asm__ volatile("mrs %0, s3_3_c2_c4_0\n\t"
                     "cset %1, ne"
                     : "=r"(value), "=r"(ok)
                     :
                     : "cc");
    *seed = value;
    return ok;
}

} // namespace

extern "C" u64 __pi_kaslr_early_init(void *fdt)
{
    return kaslr_early_displacement(fdt, read_rndr);
}
#endif
