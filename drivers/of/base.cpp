// Walking the unflattened tree and finding nodes in it: by path, alias,
// name, type, compatible string, property or phandle, and matching nodes
// against drivers' tables.

#define pr_fmt(fmt) "OF: " fmt

#include <kovra/kstrtox.h>
#include <kovra/of.h>
#include <kovra/printk.h>
#include <kovra/string.h>

#include "of_private.h"

device_node *of_root;
device_node *of_chosen;
device_node *of_aliases_node;
device_node *of_stdout_node;
const char *of_stdout_opts;
DEFINE_RAW_SPINLOCK(of_tree_lock);
DEFINE_MUTEX(of_tree_mutex);
LIST_HEAD(of_alias_list);
device_node *of_phandle_slots[OF_PHANDLE_SLOTS];

namespace {

// An alias may name a path that starts with another alias; a loop of
// aliases ends here instead of exhausting the stack.
constexpr int MAX_ALIAS_DEPTH = 8;

unsigned int phandle_slot(u32 handle)
{
    return (handle * 0x61C88647u) >> (32 - 7);
}

// The node name: the unit name up to its '@'.
size_t node_name_len(const device_node *np)
{
    const char *name = np->full_name;
    const char *at = strchrnul(name, '@');
    return static_cast<size_t>(at - name);
}

const char *kbasename(const char *path)
{
    const char *tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

// Value text equal to s, without reading beyond the value.
bool prop_text_eq(const property *pp, const char *s)
{
    const size_t n = strlen(s);
    if (!pp || !pp->value || pp->length <= 0)
        return false;
    const auto *v = static_cast<const char *>(pp->value);
    return strnlen(v, static_cast<size_t>(pp->length)) == n && !memcmp(v, s, n);
}

bool __of_device_is_status(const device_node *device, const char *const *strings, bool prefix_ok)
{
    const property *pp = __of_find_property(device, "status", nullptr);
    if (!pp || !pp->value || pp->length <= 0)
        return false;
    const auto *status = static_cast<const char *>(pp->value);
    const size_t len = strnlen(status, static_cast<size_t>(pp->length));
    for (; *strings; strings++) {
        const size_t n = strlen(*strings);
        if (len == n && !memcmp(status, *strings, n))
            return true;
        if (prefix_ok && len > n && !memcmp(status, *strings, n) && status[n] == '-')
            return true;
    }
    return false;
}

bool __of_device_is_fail(const device_node *device)
{
    static const char *const fail[] = {"fail", nullptr};
    return __of_device_is_status(device, fail, true);
}

device_node *__of_find_node_by_path(device_node *parent, const char *path)
{
    const size_t len = strcspn(path, "/:");
    if (!len)
        return nullptr;
    for (device_node *child = parent->child; child; child = child->sibling) {
        const char *name = kbasename(child->full_name);
        if (strlen(name) == len && !strncmp(path, name, len))
            return child;
    }
    return nullptr;
}

device_node *__of_find_node_by_full_path(device_node *node, const char *path)
{
    const char *separator = strchr(path, ':');
    while (node && *path == '/') {
        path++;
        node = __of_find_node_by_path(node, path);
        path = strchrnul(path, '/');
        if (separator && separator < path)
            break;
    }
    return node;
}

device_node *find_node_by_path(const char *path, const char **opts, int depth)
{
    const char *separator = strchr(path, ':');
    if (opts)
        *opts = separator ? separator + 1 : nullptr;
    if (!strcmp(path, "/"))
        return of_root;

    device_node *np = nullptr;
    if (*path != '/') {
        const char *p = strchrnul(path, '/');
        if (separator && separator < p)
            p = separator;
        const size_t len = static_cast<size_t>(p - path);
        if (!of_aliases_node || depth >= MAX_ALIAS_DEPTH)
            return nullptr;
        for (const property *pp = of_aliases_node->properties; pp; pp = pp->next) {
            if (strlen(pp->name) == len && !strncmp(pp->name, path, len)) {
                if (const char *target = of_prop_string(pp))
                    np = find_node_by_path(target, nullptr, depth + 1);
                break;
            }
        }
        if (!np)
            return nullptr;
        path = p;
    }
    of_tree_guard guard;
    if (!np)
        np = of_root;
    return __of_find_node_by_full_path(np, path);
}

void of_alias_add(of_alias_entry *ap, device_node *np, int id, const char *stem, size_t len)
{
    ap->np = np;
    ap->id = id;
    memcpy(ap->stem, stem, len);
    ap->stem[len] = '\0';
    list_add_tail(&ap->link, &of_alias_list);
    pr_debug("adding DT alias:%s: stem=%s id=%i node=%s\n", ap->alias, ap->stem, ap->id, of_node_full_name(np));
}

void scan_stdout()
{
    const char *name = nullptr;
    if (of_property_read_string(of_chosen, "stdout-path", &name))
        of_property_read_string(of_chosen, "kovra,stdout-path", &name);
    if (!name)
        return;
    of_stdout_node = of_find_node_opts_by_path(name, &of_stdout_opts);
    if (of_stdout_node)
        of_stdout_node->fwnode.flags |= FWNODE_FLAG_BEST_EFFORT;
}

} // namespace

const char *of_prop_string(const property *pp)
{
    if (!pp || !pp->value || pp->length <= 0)
        return nullptr;
    const auto *s = static_cast<const char *>(pp->value);
    return strnlen(s, static_cast<size_t>(pp->length)) < static_cast<size_t>(pp->length) ? s : nullptr;
}

void of_alias_scan(of_tree_alloc_fn dt_alloc)
{
    of_aliases_node = of_find_node_by_path("/aliases");
    of_chosen = of_find_node_by_path("/chosen");
    if (!of_chosen)
        of_chosen = of_find_node_by_path("/chosen@0");
    if (of_chosen)
        scan_stdout();
    if (!of_aliases_node)
        return;

    for (property *pp = of_aliases_node->properties; pp; pp = pp->next) {
        const char *start = pp->name;
        if (!strcmp(start, "name") || !strcmp(start, "phandle") || !strcmp(start, "kovra,phandle"))
            continue;
        const char *path = of_prop_string(pp);
        device_node *np = path ? of_find_node_by_path(path) : nullptr;
        if (!np)
            continue;
        const char *end = start + strlen(start);
        while (end > start && end[-1] >= '0' && end[-1] <= '9')
            end--;
        int id;
        if (kstrtoint(end, 10, &id) < 0)
            continue;
        const size_t len = static_cast<size_t>(end - start);
        auto *ap = static_cast<of_alias_entry *>(dt_alloc(sizeof(of_alias_entry) + len + 1, 8));
        if (!ap)
            continue;
        memset(ap, 0, sizeof(*ap) + len + 1);
        ap->alias = start;
        of_alias_add(ap, np, id, start, len);
    }
}

// Tree walking.

device_node *of_get_parent(const device_node *node)
{
    if (!node)
        return nullptr;
    of_tree_guard guard;
    return node->parent;
}

device_node *of_get_next_parent(device_node *node)
{
    return of_get_parent(node);
}

device_node *of_get_next_child(const device_node *node, device_node *prev)
{
    if (!node)
        return nullptr;
    of_tree_guard guard;
    return prev ? prev->sibling : node->child;
}

device_node *of_get_next_available_child(const device_node *node, device_node *prev)
{
    if (!node)
        return nullptr;
    of_tree_guard guard;
    device_node *next = prev ? prev->sibling : node->child;
    while (next && !__of_device_is_available(next))
        next = next->sibling;
    return next;
}

device_node *of_get_child_by_name(const device_node *node, const char *name)
{
    device_node *child;
    for_each_child_of_node(node, child)
        if (of_node_name_eq(child, name))
            return child;
    return nullptr;
}

device_node *of_get_compatible_child(const device_node *parent, const char *compatible)
{
    device_node *child;
    for_each_child_of_node(parent, child)
        if (of_device_is_compatible(child, compatible))
            return child;
    return nullptr;
}

device_node *__of_find_all_nodes(device_node *prev)
{
    if (!prev)
        return of_root;
    if (prev->child)
        return prev->child;
    device_node *np = prev;
    while (np->parent && !np->sibling)
        np = np->parent;
    return np->sibling;
}

device_node *of_find_all_nodes(device_node *prev)
{
    of_tree_guard guard;
    return __of_find_all_nodes(prev);
}

// Finding nodes.

device_node *of_find_node_by_name(device_node *from, const char *name)
{
    of_tree_guard guard;
    device_node *np;
    for_each_of_allnodes_from(from, np)
        if (of_node_name_eq(np, name))
            break;
    return np;
}

device_node *of_find_node_by_type(device_node *from, const char *type)
{
    of_tree_guard guard;
    device_node *np;
    for_each_of_allnodes_from(from, np)
        if (__of_node_is_type(np, type))
            break;
    return np;
}

device_node *of_find_compatible_node(device_node *from, const char *type, const char *compatible)
{
    of_tree_guard guard;
    device_node *np;
    for_each_of_allnodes_from(from, np)
        if (__of_device_is_compatible(np, compatible, type, nullptr))
            break;
    return np;
}

device_node *of_find_node_with_property(device_node *from, const char *prop_name)
{
    of_tree_guard guard;
    device_node *np;
    for_each_of_allnodes_from(from, np)
        if (__of_find_property(np, prop_name, nullptr))
            break;
    return np;
}

device_node *of_find_matching_node_and_match(device_node *from, const dt_match_entry *matches,
                                             const dt_match_entry **match)
{
    if (match)
        *match = nullptr;
    of_tree_guard guard;
    device_node *np;
    for_each_of_allnodes_from(from, np) {
        const dt_match_entry *m = __of_match_node(matches, np);
        if (m) {
            if (match)
                *match = m;
            break;
        }
    }
    return np;
}

device_node *of_find_node_opts_by_path(const char *path, const char **opts)
{
    return find_node_by_path(path, opts, 0);
}

device_node *__of_find_node_by_phandle(u32 handle)
{
    if (!handle)
        return nullptr;
    device_node **slot = &of_phandle_slots[phandle_slot(handle)];
    if (*slot && (*slot)->phandle == handle)
        return *slot;
    device_node *np;
    for_each_of_allnodes(np) {
        if (np->phandle == handle && !of_node_check_flag(np, OF_DETACHED)) {
            *slot = np;
            return np;
        }
    }
    return nullptr;
}

device_node *of_find_node_by_phandle(u32 handle)
{
    if (!handle)
        return nullptr;
    of_tree_guard guard;
    return __of_find_node_by_phandle(handle);
}

// Matching.

bool __of_node_is_type(const device_node *np, const char *type)
{
    const property *pp = __of_find_property(np, "device_type", nullptr);
    return type && prop_text_eq(pp, type);
}

int __of_device_is_compatible(const device_node *device, const char *compat, const char *type, const char *name)
{
    int score = 0;
    if (compat && compat[0]) {
        const property *prop = __of_find_property(device, "compatible", nullptr);
        int index = 0;
        for (const char *cp = of_prop_next_string(prop, nullptr); cp; cp = of_prop_next_string(prop, cp), index++) {
            if (!strcasecmp(cp, compat)) {
                score = 0x3FFFFFFF - (index << 2);
                break;
            }
        }
        if (!score)
            return 0;
    }
    if (type && type[0]) {
        if (!__of_node_is_type(device, type))
            return 0;
        score += 2;
    }
    if (name && name[0]) {
        if (!of_node_name_eq(device, name))
            return 0;
        score++;
    }
    return score;
}

int of_device_is_compatible(const device_node *device, const char *compat)
{
    of_tree_guard guard;
    return __of_device_is_compatible(device, compat, nullptr, nullptr);
}

int of_device_compatible_match(const device_node *device, const char *const *compat)
{
    int score = 0;
    if (!compat)
        return 0;
    for (; *compat; compat++) {
        const int tmp = of_device_is_compatible(device, *compat);
        if (tmp > score)
            score = tmp;
    }
    return score;
}

int of_machine_is_compatible(const char *compat)
{
    device_node *root = of_find_node_by_path("/");
    return root ? of_device_is_compatible(root, compat) : 0;
}

const dt_match_entry *__of_match_node(const dt_match_entry *matches, const device_node *node)
{
    if (!matches)
        return nullptr;
    const dt_match_entry *best_match = nullptr;
    int best_score = 0;
    for (; matches->name[0] || matches->type[0] || matches->compatible[0]; matches++) {
        const int score = __of_device_is_compatible(node, matches->compatible, matches->type, matches->name);
        if (score > best_score) {
            best_match = matches;
            best_score = score;
        }
    }
    return best_match;
}

const dt_match_entry *of_match_node(const dt_match_entry *matches, const device_node *node)
{
    of_tree_guard guard;
    return __of_match_node(matches, node);
}

bool of_node_name_eq(const device_node *np, const char *name)
{
    if (!np)
        return false;
    const size_t len = node_name_len(np);
    return strlen(name) == len && !strncmp(np->full_name, name, len);
}

bool of_node_name_prefix(const device_node *np, const char *prefix)
{
    if (!np)
        return false;
    return !strncmp(np->full_name, prefix, strlen(prefix));
}

bool __of_device_is_available(const device_node *device)
{
    static const char *const ok[] = {"okay", "ok", nullptr};
    if (!device)
        return false;
    if (!__of_find_property(device, "status", nullptr))
        return true;
    return __of_device_is_status(device, ok, false);
}

bool of_device_is_available(const device_node *device)
{
    of_tree_guard guard;
    return __of_device_is_available(device);
}

bool of_device_is_big_endian(const device_node *device)
{
    return of_property_read_bool(device, "big-endian");
}

int of_modalias_node(device_node *node, char *modalias, int len)
{
    int cplen;
    const auto *compatible = static_cast<const char *>(of_get_property(node, "compatible", &cplen));
    if (!compatible || cplen <= 0 || strnlen(compatible, static_cast<size_t>(cplen)) >= static_cast<size_t>(cplen))
        return -ENODEV;
    const char *p = strchr(compatible, ',');
    strscpy(modalias, p ? p + 1 : compatible, static_cast<size_t>(len));
    return 0;
}

// Aliases.

int of_alias_get_id(const device_node *np, const char *stem)
{
    mutex_guard guard(&of_tree_mutex);
    for (of_alias_entry &app : list_entries(&of_alias_list, &of_alias_entry::link)) {
        if (strcmp(app.stem, stem) != 0)
            continue;
        if (np == app.np)
            return app.id;
    }
    return -ENODEV;
}

int of_alias_get_highest_id(const char *stem)
{
    int id = -ENODEV;
    mutex_guard guard(&of_tree_mutex);
    for (of_alias_entry &app : list_entries(&of_alias_list, &of_alias_entry::link)) {
        if (strcmp(app.stem, stem) != 0)
            continue;
        if (app.id > id)
            id = app.id;
    }
    return id;
}

// Cells.

int of_bus_n_addr_cells(const device_node *np)
{
    u32 cells;
    for (; np; np = np->parent)
        if (!of_property_read_u32(np, "#address-cells", &cells))
            return static_cast<int>(cells);
    return 1;
}

int of_n_addr_cells(const device_node *np)
{
    if (np->parent)
        np = np->parent;
    return of_bus_n_addr_cells(np);
}

int of_bus_n_size_cells(const device_node *np)
{
    u32 cells;
    for (; np; np = np->parent)
        if (!of_property_read_u32(np, "#size-cells", &cells))
            return static_cast<int>(cells);
    return 1;
}

int of_n_size_cells(const device_node *np)
{
    if (np->parent)
        np = np->parent;
    return of_bus_n_size_cells(np);
}

// CPUs and caches.

device_node *of_get_next_cpu_node(device_node *prev)
{
    device_node *cpus = prev ? nullptr : of_find_node_by_path("/cpus");
    of_tree_guard guard;
    device_node *next = prev ? prev->sibling : cpus ? cpus->child : nullptr;
    for (; next; next = next->sibling) {
        if (__of_device_is_fail(next))
            continue;
        if (of_node_name_eq(next, "cpu") || __of_node_is_type(next, "cpu"))
            break;
    }
    return next;
}

u64 of_get_cpu_hwid(device_node *cpun, unsigned int thread)
{
    int len;
    const auto *cell = static_cast<const __be32 *>(of_get_property(cpun, "reg", &len));
    const int ac = of_n_addr_cells(cpun);
    if (!cell || ac <= 0 || sizeof(*cell) * static_cast<u64>(ac) * (thread + 1ULL) > static_cast<u64>(len))
        return ~0ULL;
    cell += static_cast<size_t>(ac) * thread;
    u64 r = 0;
    for (int i = 0; i < ac; i++)
        r = (r << 32) | __builtin_bswap32(cell[i]);
    return r;
}

device_node *of_find_next_cache_node(const device_node *np)
{
    device_node *cache_node = of_parse_phandle(np, "l2-cache", 0);
    if (!cache_node)
        cache_node = of_parse_phandle(np, "next-level-cache", 0);
    return cache_node;
}
