// Finds the GNU build-id note among ELF note records.

#include <kovra/buildid.h>
#include <kovra/errno.h>

unsigned char vmkovra_build_id[BUILD_ID_SIZE_MAX];

namespace {

struct elf_note_header {
    u32 n_namesz;
    u32 n_descsz;
    u32 n_type;
};
static_assert(sizeof(elf_note_header) == 12);

constexpr u32 NT_GNU_BUILD_ID = 3;

constexpr u64 align4(u64 v)
{
    return (v + 3) & ~3ULL;
}

} // namespace

int parse_build_id_buf(unsigned char *build_id, u32 *size, const void *note_start, u32 note_size)
{
    const unsigned char *base = static_cast<const unsigned char *>(note_start);
    u64 note_offs = 0;

    // Sizes are widened to 64 bits so a hostile note cannot wrap the walk.
    while (note_offs + sizeof(elf_note_header) < note_size) {
        elf_note_header nhdr;
        __builtin_memcpy(&nhdr, base + note_offs, sizeof(nhdr));
        const u64 name_offs = note_offs + sizeof(nhdr);
        const u64 desc_offs = name_offs + align4(nhdr.n_namesz);
        const u64 next = desc_offs + align4(nhdr.n_descsz);
        if (next > note_size)
            break;
        if (nhdr.n_type == NT_GNU_BUILD_ID && nhdr.n_namesz == 4 &&
            __builtin_memcmp(base + name_offs, "GNU", 4) == 0 && nhdr.n_descsz > 0 &&
            nhdr.n_descsz <= BUILD_ID_SIZE_MAX) {
            __builtin_memcpy(build_id, base + desc_offs, nhdr.n_descsz);
            __builtin_memset(build_id + nhdr.n_descsz, 0, BUILD_ID_SIZE_MAX - nhdr.n_descsz);
            if (size)
                *size = nhdr.n_descsz;
            return 0;
        }
        note_offs = next;
    }
    return -EINVAL;
}

int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size)
{
    return parse_build_id_buf(build_id, nullptr, buf, buf_size);
}

#ifndef KOVRA_HOST
// The image's note section, bounded by the linker.
extern "C" const char __start_notes[] __attribute__((weak));
extern "C" const char __stop_notes[] __attribute__((weak));

void init_vmkovra_build_id()
{
    if (!__start_notes)
        return;
    parse_build_id_buf(vmkovra_build_id, nullptr, __start_notes,
                       static_cast<u32>(__stop_notes - __start_notes));
}
#endif
