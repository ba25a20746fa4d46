// Reading typed property values, and adding, removing and replacing
// properties at run time.

#define pr_fmt(fmt) "OF: " fmt

#include <kovra/err.h>
#include <kovra/of.h>
#include <kovra/printk.h>
#include <kovra/string.h>

#include "of_private.h"

namespace {

u32 be32_at(const void *p, size_t index)
{
    u32 v;
    memcpy(&v, static_cast<const u8 *>(p) + index * 4, 4);
    return __builtin_bswap32(v);
}

u64 be64_at(const void *p, size_t index)
{
    return (static_cast<u64>(be32_at(p, index * 2)) << 32) | be32_at(p, index * 2 + 1);
}

// The value of a property whose length lies in [min, max] (max 0: no upper
// bound), or an error pointer.
const void *of_find_property_value_of_size(const device_node *np, const char *propname, size_t min, size_t max,
                                           size_t *len)
{
    const property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return ERR_PTR(-EINVAL);
    if (!prop->value)
        return ERR_PTR(-ENODATA);
    const size_t length = prop->length > 0 ? static_cast<size_t>(prop->length) : 0;
    if (length < min || (max && length > max))
        return ERR_PTR(-EOVERFLOW);
    if (len)
        *len = length;
    return prop->value;
}

// The elements are read as they stand in the value, whose alignment the
// blob does not guarantee beyond 4 bytes.
template <typename T>
int read_variable_array(const device_node *np, const char *propname, T *out_values, size_t sz_min, size_t sz_max)
{
    size_t sz;
    const void *val = of_find_property_value_of_size(np, propname, sz_min * sizeof(T), sz_max * sizeof(T), &sz);
    if (IS_ERR(val))
        return static_cast<int>(PTR_ERR(val));
    const size_t count = sz_max ? sz / sizeof(T) : sz_min;
    const auto *bytes = static_cast<const u8 *>(val);
    for (size_t i = 0; i < count; i++) {
        if constexpr (sizeof(T) == 1)
            out_values[i] = bytes[i];
        else if constexpr (sizeof(T) == 2)
            out_values[i] = static_cast<T>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
        else if constexpr (sizeof(T) == 4)
            out_values[i] = be32_at(val, i);
        else
            out_values[i] = be64_at(val, i);
    }
    return static_cast<int>(count);
}

} // namespace

property *__of_find_property(const device_node *np, const char *name, int *lenp)
{
    if (!np)
        return nullptr;
    for (property *pp = np->properties; pp; pp = pp->next) {
        if (!strcmp(pp->name, name)) {
            if (lenp)
                *lenp = pp->length;
            return pp;
        }
    }
    return nullptr;
}

property *of_find_property(const device_node *np, const char *name, int *lenp)
{
    of_tree_guard guard;
    return __of_find_property(np, name, lenp);
}

const void *__of_get_property(const device_node *np, const char *name, int *lenp)
{
    const property *pp = __of_find_property(np, name, lenp);
    return pp ? pp->value : nullptr;
}

const void *of_get_property(const device_node *node, const char *name, int *lenp)
{
    const property *pp = of_find_property(node, name, lenp);
    return pp ? pp->value : nullptr;
}

int of_property_read_u32_index(const device_node *np, const char *propname, u32 index, u32 *out_value)
{
    const void *val = of_find_property_value_of_size(np, propname, (index + 1ULL) * sizeof(u32), 0, nullptr);
    if (IS_ERR(val))
        return static_cast<int>(PTR_ERR(val));
    *out_value = be32_at(val, index);
    return 0;
}

int of_property_read_u64_index(const device_node *np, const char *propname, u32 index, u64 *out_value)
{
    const void *val = of_find_property_value_of_size(np, propname, (index + 1ULL) * sizeof(u64), 0, nullptr);
    if (IS_ERR(val))
        return static_cast<int>(PTR_ERR(val));
    *out_value = be64_at(val, index);
    return 0;
}

int of_property_read_u64(const device_node *np, const char *propname, u64 *out_value)
{
    return of_property_read_u64_index(np, propname, 0, out_value);
}

int of_property_read_variable_u8_array(const device_node *np, const char *propname, u8 *out_values, size_t sz_min,
                                       size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u16_array(const device_node *np, const char *propname, u16 *out_values,
                                        size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u32_array(const device_node *np, const char *propname, u32 *out_values,
                                        size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u64_array(const device_node *np, const char *propname, u64 *out_values,
                                        size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_count_elems_of_size(const device_node *np, const char *propname, int elem_size)
{
    const property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    if (elem_size <= 0 || prop->length % elem_size != 0) {
        pr_err("size of %s in node %s is not a multiple of %d\n", propname, of_node_full_name(np), elem_size);
        return -EINVAL;
    }
    return prop->length / elem_size;
}

int of_property_read_string(const device_node *np, const char *propname, const char **out_string)
{
    const property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value || prop->length <= 0)
        return -ENODATA;
    if (!of_prop_string(prop))
        return -EILSEQ;
    *out_string = static_cast<const char *>(prop->value);
    return 0;
}

int of_property_read_string_helper(const device_node *np, const char *propname, const char **out_strs, size_t sz,
                                   int skip)
{
    const property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const auto *p = static_cast<const char *>(prop->value);
    const char *end = p + (prop->length > 0 ? prop->length : 0);
    long i = 0;
    for (; p < end && (!out_strs || i < skip + static_cast<long>(sz)); i++) {
        const size_t l = strnlen(p, static_cast<size_t>(end - p)) + 1;
        if (p + l > end)
            return -EILSEQ;
        if (out_strs && i >= skip)
            *out_strs++ = p;
        p += l;
    }
    i -= skip;
    return i <= 0 ? -ENODATA : static_cast<int>(i);
}

int of_property_match_string(const device_node *np, const char *propname, const char *string)
{
    const property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const auto *p = static_cast<const char *>(prop->value);
    const char *end = p + (prop->length > 0 ? prop->length : 0);
    for (int i = 0; p < end; i++) {
        const size_t l = strnlen(p, static_cast<size_t>(end - p)) + 1;
        if (p + l > end)
            return -EILSEQ;
        pr_debug("comparing %s with %s\n", string, p);
        if (!strcmp(string, p))
            return i;
        p += l;
    }
    return -ENODATA;
}

const __be32 *of_prop_next_u32(const property *prop, const __be32 *cur, u32 *pu)
{
    if (!prop || !prop->value)
        return nullptr;
    const auto *begin = static_cast<const u8 *>(prop->value);
    const u8 *end = begin + (prop->length > 0 ? prop->length : 0);
    const u8 *curv = cur ? reinterpret_cast<const u8 *>(cur + 1) : begin;
    if (curv < begin || end - curv < 4)
        return nullptr;
    *pu = be32_at(curv, 0);
    return reinterpret_cast<const __be32 *>(curv);
}

// Only strings terminated inside the value are handed out, so that callers
// may compare them as C strings.
const char *of_prop_next_string(const property *prop, const char *cur)
{
    if (!prop || !prop->value || prop->length <= 0)
        return nullptr;
    const auto *begin = static_cast<const char *>(prop->value);
    const char *end = begin + prop->length;
    const char *curv = cur ? cur + strnlen(cur, static_cast<size_t>(end - cur)) + 1 : begin;
    if (curv < begin || curv >= end)
        return nullptr;
    return strnlen(curv, static_cast<size_t>(end - curv)) < static_cast<size_t>(end - curv) ? curv : nullptr;
}

// Property changes.

int of_add_property(device_node *np, property *prop)
{
    mutex_guard mguard(&of_tree_mutex);
    of_tree_guard guard;
    prop->next = nullptr;
    property **next = &np->properties;
    for (; *next; next = &(*next)->next)
        if (!strcmp(prop->name, (*next)->name))
            return -EEXIST;
    *next = prop;
    return 0;
}

int of_remove_property(device_node *np, property *prop)
{
    if (!prop)
        return -ENODEV;
    mutex_guard mguard(&of_tree_mutex);
    of_tree_guard guard;
    for (property **next = &np->properties; *next; next = &(*next)->next) {
        if (*next == prop) {
            *next = prop->next;
            prop->next = np->deadprops;
            np->deadprops = prop;
            return 0;
        }
    }
    return -ENODEV;
}

int of_update_property(device_node *np, property *newprop)
{
    if (!newprop->name)
        return -EINVAL;
    mutex_guard mguard(&of_tree_mutex);
    of_tree_guard guard;
    property **next = &np->properties;
    for (; *next; next = &(*next)->next) {
        property *oldprop = *next;
        if (!strcmp(oldprop->name, newprop->name)) {
            newprop->next = oldprop->next;
            *next = newprop;
            oldprop->next = np->deadprops;
            np->deadprops = oldprop;
            return 0;
        }
    }
    newprop->next = nullptr;
    *next = newprop;
    return 0;
}
