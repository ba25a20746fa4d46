// %pOF: device-tree nodes by path, name, handle, flags or compatible strings.

#include "vsprintf_internal.h"

#include <kovra/of.h>
#include <kovra/string.h>

namespace {

constexpr conv_spec plain_str = make_spec(10, -1, 0);

// The path from the root down: the root is "/", every other node adds "/"
// and its unit name, except that the root's children need no separator of
// their own.
char *node_full_path(char *buf, char *end, const device_node *dn)
{
    if (!dn->parent)
        return string(buf, end, "/", plain_str);
    buf = node_full_path(buf, end, dn->parent);
    if (dn->parent->parent)
        buf = put_char(buf, end, '/');
    return string(buf, end, dn->full_name, plain_str);
}

const property *find_prop(const device_node *dn, const char *name)
{
    for (const property *pp = dn->properties; pp; pp = pp->next)
        if (pp->name && !strcmp(pp->name, name))
            return pp;
    return nullptr;
}

char *node_flags(char *buf, char *end, const device_node *dn)
{
    constexpr struct {
        unsigned int bit;
        char set;
    } table[] = {{1, 'D'}, {OF_DETACHED, 'd'}, {OF_POPULATED, 'P'}, {OF_POPULATED_BUS, 'B'}};
    for (const auto &f : table)
        buf = put_char(buf, end, dn->_flags & (1UL << f.bit) ? f.set : '-');
    return buf;
}

// Every string of "compatible", quoted and separated by commas.
char *node_compatibles(char *buf, char *end, const property *prop, conv_spec str_spec)
{
    if (!prop)
        return buf;
    const char *p = static_cast<const char *>(prop->value);
    const char *const stop = p + prop->length;
    for (bool first = true; p < stop && *p; p += strnlen(p, static_cast<size_t>(stop - p)) + 1) {
        if (!first)
            buf = put_char(buf, end, ',');
        first = false;
        buf = put_char(buf, end, '"');
        buf = string(buf, end, p, str_spec);
        buf = put_char(buf, end, '"');
    }
    return buf;
}

char *node_item(char *buf, char *end, const device_node *dn, char letter, conv_spec str_spec)
{
    switch (letter) {
    case 'f':
        return node_full_path(buf, end, dn);
    case 'n': {
        const char *name = dn->full_name ? dn->full_name : "";
        const size_t len = strchrnul(name, '@') - name;
        conv_spec s = str_spec;
        if (s.precision < 0 || static_cast<size_t>(s.precision) > len)
            s.precision = static_cast<int>(len);
        return string(buf, end, name, s);
    }
    case 'p':
        return number(buf, end, dn->phandle, make_spec(10, -1, 0));
    case 'P': {
        const char *name = dn->full_name ? dn->full_name : "";
        return string(buf, end, strlen(name) > 1 ? name : "/", str_spec);
    }
    case 'F':
        return node_flags(buf, end, dn);
    case 'c': {
        const property *prop = find_prop(dn, "compatible");
        return prop && prop->length > 0 ? string(buf, end, static_cast<const char *>(prop->value), str_spec) : buf;
    }
    case 'C':
        return node_compatibles(buf, end, find_prop(dn, "compatible"), str_spec);
    default:
        return buf;
    }
}

} // namespace

char *device_node_string(char *buf, char *end, const device_node *dn, conv_spec spec, const char *fmt)
{
    if (fmt[1] != 'F')
        return error_string(buf, end, "(%pO?)", spec);
    if (const char *err = check_pointer_msg(dn))
        return error_string(buf, end, err, spec);

    constexpr const char *letters = "fnpPFcC";
    const char *cursor = fmt + 2;
    if (!*cursor || !strchr(letters, *cursor))
        cursor = "f";

    // Items take the precision but not the width; the whole is padded.
    conv_spec str_spec = make_spec(10, -1, 0, spec.precision);
    char *const start = buf;
    for (bool first = true; *cursor && strchr(letters, *cursor); cursor++, first = false) {
        if (!first)
            buf = put_char(buf, end, ':');
        buf = node_item(buf, end, dn, *cursor, str_spec);
    }
    return widen_string(buf, static_cast<int>(buf - start), end, spec);
}
