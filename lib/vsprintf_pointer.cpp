// %p extensions. A plain %p never shows an address: it prints a keyed hash,
// or a placeholder until the key exists.

#include "vsprintf_internal.h"

#include <kovra/types.h>

bool no_hash_pointers;

namespace {

char *pointer_string(char *buf, char *end, const void *ptr, conv_spec spec)
{
    spec.base = 16;
    spec.flags |= SPEC_LOWER;
    if (spec.field_width == -1) {
        spec.field_width = 2 * sizeof(ptr);
        spec.flags |= SPEC_ZEROPAD;
    }
    return vsp_number(buf, end, reinterpret_cast<unsigned long>(ptr), spec);
}

char *address_val(char *buf, char *end, const void *addr, conv_spec spec)
{
    if (const char *err = vsp_check_pointer_msg(addr))
        return vsp_error_string(buf, end, err, spec);
    spec.flags |= SPEC_PREFIX | SPEC_ZEROPAD | SPEC_LOWER;
    spec.field_width = 2 + 2 * 8;
    spec.base = 16;
    return vsp_number(buf, end, *static_cast<const u64 *>(addr), spec);
}

// The hash key arrives with the random-number generator; until then a plain
// %p prints a placeholder rather than an address.
char *ptr_to_id(char *buf, char *end, const void *ptr, conv_spec spec)
{
    if (!ptr || reinterpret_cast<unsigned long>(ptr) >= static_cast<unsigned long>(-4095))
        return pointer_string(buf, end, ptr, spec);
    if (no_hash_pointers)
        return pointer_string(buf, end, ptr, spec);
    conv_spec s = spec;
    if (s.field_width == -1)
        s.field_width = 2 * sizeof(ptr);
    return vsp_error_string(buf, end, "(____ptrval____)", s);
}

} // namespace

char *vsp_pointer(const char *fmt, char *buf, char *end, void *ptr, conv_spec spec)
{
    switch (*fmt) {
    case 'a':
        return address_val(buf, end, ptr, spec);
    case 'x':
        return pointer_string(buf, end, ptr, spec);
    default:
        return ptr_to_id(buf, end, ptr, spec);
    }
}
