// The unflattened device tree: nodes with their property lists, the lookups
// every driver uses, phandle references and aliases.
#pragma once

#include <kovra/bitops.h>
#include <kovra/errno.h>
#include <kovra/fwnode.h>
#include <kovra/list.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>

struct bin_attribute;

// One property. Name and value point into the blob, which therefore stays
// where it is for the lifetime of the tree.
struct property {
    const char *name;
    int length;
    const void *value;
    property *next;
    bin_attribute *attr;
};

// Node flag bits (atomic bit operations on device_node::_flags).
#define OF_DETACHED 2
#define OF_POPULATED 3
#define OF_POPULATED_BUS 4

struct device_node {
    const char *name;
    u32 phandle;
    const char *full_name; // the unit name, stored right behind the record
    fwnode_handle fwnode;
    property *properties;
    property *deadprops;
    device_node *parent;
    device_node *child;
    device_node *sibling;
    unsigned long _flags;
    void *data;
    // Offset of the node in the blob it was unflattened from (-1 when
    // unknown): interrupt domains created before the tree existed name
    // their controller by this offset.
    int fdt_offset;
};

// One entry of a match table; a table ends at an entry whose name, type and
// compatible all begin with NUL.
struct dt_match_entry {
    char name[32];
    char type[32];
    char compatible[128];
    const void *data;
};

#define MAX_PHANDLE_ARGS 16

struct of_phandle_args {
    device_node *np;
    int args_count;
    u32 args[MAX_PHANDLE_ARGS];
};

struct of_phandle_iterator {
    const char *cells_name;
    int cell_count;
    const device_node *parent;
    const __be32 *list_end;
    const __be32 *phandle_end;
    const __be32 *cur;
    u32 cur_count;
    u32 phandle;
    device_node *node;
};

struct of_alias_entry {
    list_head link;
    const char *alias;
    device_node *np;
    int id;
    char stem[];
};

// Allocation routine of unflattening: size and alignment, zeroed memory.
typedef void *(*of_tree_alloc_fn)(u64 size, u64 align);

extern device_node *of_root;
extern device_node *of_chosen;
extern device_node *of_aliases_node;
extern device_node *of_stdout_node;
extern const char *of_stdout_opts;
extern raw_spinlock_t of_tree_lock;
extern struct mutex of_tree_mutex;
extern list_head of_alias_list;
#define OF_PHANDLE_SLOTS 128
extern device_node *of_phandle_slots[OF_PHANDLE_SLOTS];

static inline fwnode_handle *of_fwnode_handle(device_node *np) { return np ? &np->fwnode : nullptr; }
static inline const fwnode_handle *of_fwnode_handle(const device_node *np) { return np ? &np->fwnode : nullptr; }
static inline device_node *to_of_node(const fwnode_handle *fwnode)
{
    return is_of_node(fwnode) ? container_of(const_cast<fwnode_handle *>(fwnode), &device_node::fwnode) : nullptr;
}

// Nodes are never freed: taking and dropping a reference costs nothing.
static inline device_node *of_node_get(device_node *np) { return np; }
static inline void of_node_put(device_node *) {}

static inline bool of_node_check_flag(const device_node *n, unsigned long flag)
{
    return test_bit(flag, &n->_flags);
}
static inline bool of_node_test_and_set_flag(device_node *n, unsigned long flag)
{
    return test_and_set_bit(flag, &n->_flags);
}
static inline void of_node_set_flag(device_node *n, unsigned long flag) { set_bit(flag, &n->_flags); }
static inline void of_node_clear_flag(device_node *n, unsigned long flag) { clear_bit(flag, &n->_flags); }

static inline bool of_have_populated_dt() { return of_root != nullptr; }

// Unflattening (boot and run time).
void unflatten_device_tree();
void unflatten_and_copy_device_tree();
void *early_init_dt_alloc_memory_arch(u64 size, u64 align);
void *of_fdt_unflatten_tree(const void *blob, device_node *dad, device_node **mynodes);
void *__unflatten_device_tree(const void *blob, device_node *dad, device_node **mynodes,
                              of_tree_alloc_fn dt_alloc, bool detached);
int unflatten_dt_nodes(const void *blob, void *mem, device_node *dad, device_node **nodepp);
void of_alias_scan(of_tree_alloc_fn dt_alloc);

// Tree walking.
device_node *of_get_parent(const device_node *node);
device_node *of_get_next_parent(device_node *node);
device_node *of_get_next_child(const device_node *node, device_node *prev);
device_node *of_get_next_available_child(const device_node *node, device_node *prev);
device_node *of_get_child_by_name(const device_node *node, const char *name);
device_node *of_get_compatible_child(const device_node *parent, const char *compatible);
device_node *of_find_all_nodes(device_node *prev);
device_node *__of_find_all_nodes(device_node *prev);

// Finding nodes.
device_node *of_find_node_by_name(device_node *from, const char *name);
device_node *of_find_node_by_type(device_node *from, const char *type);
device_node *of_find_compatible_node(device_node *from, const char *type, const char *compat);
device_node *of_find_node_with_property(device_node *from, const char *prop_name);
device_node *of_find_matching_node_and_match(device_node *from, const dt_match_entry *matches,
                                             const dt_match_entry **match);
device_node *of_find_node_opts_by_path(const char *path, const char **opts);
device_node *of_find_node_by_phandle(u32 handle);
static inline device_node *of_find_node_by_path(const char *path)
{
    return of_find_node_opts_by_path(path, nullptr);
}
static inline device_node *of_find_matching_node(device_node *from, const dt_match_entry *matches)
{
    return of_find_matching_node_and_match(from, matches, nullptr);
}

// Matching.
int of_device_is_compatible(const device_node *device, const char *compat);
int of_device_compatible_match(const device_node *device, const char *const *compat);
int of_machine_is_compatible(const char *compat);
const dt_match_entry *of_match_node(const dt_match_entry *matches, const device_node *node);
bool of_node_name_eq(const device_node *np, const char *name);
bool of_node_name_prefix(const device_node *np, const char *prefix);
bool of_device_is_available(const device_node *device);
bool of_device_is_big_endian(const device_node *device);
bool of_console_check(const device_node *dn, char *name, int index);
int of_modalias_node(device_node *node, char *modalias, int len);

// Aliases.
int of_alias_get_id(const device_node *np, const char *stem);
int of_alias_get_highest_id(const char *stem);

// Cells.
int of_bus_n_addr_cells(const device_node *np);
int of_bus_n_size_cells(const device_node *np);
int of_n_addr_cells(const device_node *np);
int of_n_size_cells(const device_node *np);

// CPUs and caches.
device_node *of_get_next_cpu_node(device_node *prev);
u64 of_get_cpu_hwid(device_node *cpun, unsigned int thread);
device_node *of_find_next_cache_node(const device_node *np);

// Properties.
property *of_find_property(const device_node *np, const char *name, int *lenp);
property *__of_find_property(const device_node *np, const char *name, int *lenp);
const void *of_get_property(const device_node *node, const char *name, int *lenp);
const void *__of_get_property(const device_node *np, const char *name, int *lenp);
int of_property_read_u32_index(const device_node *np, const char *propname, u32 index, u32 *out_value);
int of_property_read_u64_index(const device_node *np, const char *propname, u32 index, u64 *out_value);
int of_property_read_u64(const device_node *np, const char *propname, u64 *out_value);
int of_property_read_variable_u8_array(const device_node *np, const char *propname, u8 *out_values,
                                       size_t sz_min, size_t sz_max);
int of_property_read_variable_u16_array(const device_node *np, const char *propname, u16 *out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_variable_u32_array(const device_node *np, const char *propname, u32 *out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_variable_u64_array(const device_node *np, const char *propname, u64 *out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_count_elems_of_size(const device_node *np, const char *propname, int elem_size);
int of_property_read_string(const device_node *np, const char *propname, const char **out_string);
int of_property_read_string_helper(const device_node *np, const char *propname, const char **out_strs,
                                   size_t sz, int skip);
int of_property_match_string(const device_node *np, const char *propname, const char *string);
const __be32 *of_prop_next_u32(const property *prop, const __be32 *cur, u32 *pu);
const char *of_prop_next_string(const property *prop, const char *cur);
int of_add_property(device_node *np, property *prop);
int of_remove_property(device_node *np, property *prop);
int of_update_property(device_node *np, property *newprop);

static inline bool of_property_read_bool(const device_node *np, const char *propname)
{
    return of_find_property(np, propname, nullptr) != nullptr;
}
static inline int of_property_read_u32(const device_node *np, const char *propname, u32 *out_value)
{
    return of_property_read_u32_index(np, propname, 0, out_value);
}
static inline int of_property_read_u32_array(const device_node *np, const char *propname, u32 *out_values,
                                             size_t sz)
{
    const int ret = of_property_read_variable_u32_array(np, propname, out_values, sz, 0);
    return ret >= 0 ? 0 : ret;
}
static inline int of_property_count_u32_elems(const device_node *np, const char *propname)
{
    return of_property_count_elems_of_size(np, propname, sizeof(u32));
}
static inline int of_property_read_string_index(const device_node *np, const char *propname, int index,
                                                const char **output)
{
    const int rc = of_property_read_string_helper(np, propname, output, 1, index);
    return rc < 0 ? rc : 0;
}
static inline int of_property_count_strings(const device_node *np, const char *propname)
{
    return of_property_read_string_helper(np, propname, nullptr, 0, 0);
}

// Phandle references.
int of_phandle_iterator_init(of_phandle_iterator *it, const device_node *np, const char *list_name,
                             const char *cells_name, int cell_count);
int of_phandle_iterator_next(of_phandle_iterator *it);
int of_phandle_iterator_args(of_phandle_iterator *it, u32 *args, int size);
int __of_parse_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name,
                                 int cell_count, int index, of_phandle_args *out_args);
int of_count_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name);
static inline device_node *of_parse_phandle(const device_node *np, const char *phandle_name, int index)
{
    of_phandle_args args;
    if (__of_parse_phandle_with_args(np, phandle_name, nullptr, 0, index, &args))
        return nullptr;
    return args.np;
}
static inline int of_parse_phandle_with_args(const device_node *np, const char *list_name,
                                             const char *cells_name, int index, of_phandle_args *out_args)
{
    const int cell_count = cells_name ? -1 : 0;
    return __of_parse_phandle_with_args(np, list_name, cells_name, cell_count, index, out_args);
}

// Walks. The iteration variable is the node; each walk starts over from the
// root or the parent given.
#define for_each_of_allnodes_from(from, dn) for (dn = __of_find_all_nodes(from); dn; dn = __of_find_all_nodes(dn))
#define for_each_of_allnodes(dn) for_each_of_allnodes_from(nullptr, dn)
#define for_each_node_by_name(dn, name) \
    for (dn = of_find_node_by_name(nullptr, name); dn; dn = of_find_node_by_name(dn, name))
#define for_each_node_by_type(dn, type) \
    for (dn = of_find_node_by_type(nullptr, type); dn; dn = of_find_node_by_type(dn, type))
#define for_each_compatible_node(dn, type, compatible)                    \
    for (dn = of_find_compatible_node(nullptr, type, compatible); dn; \
         dn = of_find_compatible_node(dn, type, compatible))
#define for_each_matching_node(dn, matches) \
    for (dn = of_find_matching_node(nullptr, matches); dn; dn = of_find_matching_node(dn, matches))
#define for_each_matching_node_and_match(dn, matches, match)                 \
    for (dn = of_find_matching_node_and_match(nullptr, matches, match); dn; \
         dn = of_find_matching_node_and_match(dn, matches, match))
#define for_each_child_of_node(parent, child) \
    for (child = of_get_next_child(parent, nullptr); child; child = of_get_next_child(parent, child))
#define for_each_available_child_of_node(parent, child)                  \
    for (child = of_get_next_available_child(parent, nullptr); child; \
         child = of_get_next_available_child(parent, child))
#define for_each_node_with_property(dn, prop_name) \
    for (dn = of_find_node_with_property(nullptr, prop_name); dn; dn = of_find_node_with_property(dn, prop_name))
#define for_each_property_of_node(dn, pp) for (pp = dn->properties; pp; pp = pp->next)
#define for_each_of_cpu_node(cpu) for (cpu = of_get_next_cpu_node(nullptr); cpu; cpu = of_get_next_cpu_node(cpu))
#define of_property_for_each_u32(np, propname, prop, p, u) \
    for (prop = of_find_property(np, propname, nullptr), p = of_prop_next_u32(prop, nullptr, &u); p; \
         p = of_prop_next_u32(prop, p, &u))
#define of_property_for_each_string(np, propname, prop, s) \
    for (prop = of_find_property(np, propname, nullptr), s = of_prop_next_string(prop, nullptr); s; \
         s = of_prop_next_string(prop, s))
#define of_for_each_phandle(it, err, np, ln, cn, cc) \
    for (of_phandle_iterator_init((it), (np), (ln), (cn), (cc)), err = of_phandle_iterator_next(it); err == 0; \
         err = of_phandle_iterator_next(it))
