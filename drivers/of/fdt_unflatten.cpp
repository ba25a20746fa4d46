// Turning a flattened blob into the tree of device_node records. The tree
// takes one allocation: a measuring pass over the blob sizes it, a second
// pass over the same blob fills it in. Names and values are not copied.

#define pr_fmt(fmt) "OF: fdt: " fmt

#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/of.h>
#include <kovra/of_fdt.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

extern "C" {
#include <libfdt.h>
}

namespace {

constexpr int FDT_MAX_DEPTH = 64;
constexpr u32 TREE_END_MARKER = 0xdeadbeef;

// The cursor is a plain number so that the measuring pass, which starts at
// 0, walks exactly like the filling pass.
struct tree_cursor {
    uintptr_t pos;
    bool dryrun;
};

void *tree_reserve(tree_cursor *c, size_t size, size_t align)
{
    c->pos = ALIGN_UP(c->pos, align);
    void *res = c->dryrun ? nullptr : reinterpret_cast<void *>(c->pos);
    c->pos += size;
    return res;
}

void of_node_init(device_node *np)
{
    np->fwnode.ops = &of_fwnode_ops;
    np->fdt_offset = -1;
}

void set_phandle(device_node *np, const char *pname, const void *val, int sz)
{
    if (sz < 4)
        return;
    const u32 value = be32_to_cpup(static_cast<const __be32 *>(val));
    if (!strcmp(pname, "ibm,phandle"))
        np->phandle = value;
    else if ((!strcmp(pname, "phandle") || !strcmp(pname, "kovra,phandle")) && !np->phandle)
        np->phandle = value;
}

// A node without a "name" property is named after its unit name, without
// the unit address.
void add_name_property(tree_cursor *c, device_node *np, const char *nodename, property ***pprev)
{
    const char *ps = nodename;
    const char *pa = nullptr;
    for (const char *p = nodename; *p; p++) {
        if (*p == '/') {
            ps = p + 1;
            pa = nullptr;
        } else if (*p == '@') {
            pa = p;
        }
    }
    if (!pa)
        pa = ps + strlen(ps);
    const size_t len = static_cast<size_t>(pa - ps) + 1;
    auto *pp = static_cast<property *>(tree_reserve(c, sizeof(property) + len, alignof(property)));
    if (c->dryrun)
        return;
    char *text = reinterpret_cast<char *>(pp + 1);
    memcpy(text, ps, len - 1);
    text[len - 1] = '\0';
    pp->name = "name";
    pp->length = static_cast<int>(len);
    pp->value = text;
    **pprev = pp;
    *pprev = &pp->next;
    pr_debug("fixed up name for %s -> %s\n", nodename, text);
}

void populate_properties(const void *blob, int offset, tree_cursor *c, device_node *np, const char *nodename)
{
    property **pprev = c->dryrun ? nullptr : &np->properties;
    bool has_name = false;
    for (int cur = fdt_first_property_offset(blob, offset); cur >= 0; cur = fdt_next_property_offset(blob, cur)) {
        const char *pname = nullptr;
        int sz = 0;
        const void *val = fdt_getprop_by_offset(blob, cur, &pname, &sz);
        if (!val) {
            pr_warn("Cannot locate property at 0x%x\n", cur);
            continue;
        }
        if (!pname) {
            pr_warn("Cannot find property name at 0x%x\n", cur);
            continue;
        }
        if (!strcmp(pname, "name"))
            has_name = true;
        auto *pp = static_cast<property *>(tree_reserve(c, sizeof(property), alignof(property)));
        if (c->dryrun)
            continue;
        set_phandle(np, pname, val, sz);
        pp->name = pname;
        pp->length = sz;
        pp->value = val;
        *pprev = pp;
        pprev = &pp->next;
    }
    if (!has_name)
        add_name_property(c, np, nodename, &pprev);
}

// Builds one node under dad; 0 or the libfdt error.
int populate_node(const void *blob, int offset, tree_cursor *c, device_node *dad, device_node **pnp)
{
    int len;
    const char *pathp = fdt_get_name(blob, offset, &len);
    if (!pathp) {
        *pnp = nullptr;
        return len;
    }
    const size_t allocl = static_cast<size_t>(len) + 1;
    auto *np = static_cast<device_node *>(tree_reserve(c, sizeof(device_node) + allocl, alignof(device_node)));
    if (!c->dryrun) {
        char *fn = reinterpret_cast<char *>(np + 1);
        memcpy(fn, pathp, allocl - 1);
        fn[allocl - 1] = '\0';
        np->full_name = fn;
        of_node_init(np);
        if (blob == of_boot_blob)
            np->fdt_offset = offset;
        if (dad) {
            np->parent = dad;
            np->sibling = dad->child;
            dad->child = np;
        }
    }
    populate_properties(blob, offset, c, np, pathp);
    if (!c->dryrun) {
        np->name = static_cast<const char *>(__of_get_property(np, "name", nullptr));
        if (!np->name)
            np->name = "<NULL>";
    }
    *pnp = np;
    return 0;
}

// Nodes were pushed at the head of their parent's child list; turn every
// list around so that children follow the blob's order.
void reverse_nodes(device_node *parent)
{
    for (device_node *child = parent->child; child; child = child->sibling)
        reverse_nodes(child);
    device_node *child = parent->child;
    parent->child = nullptr;
    while (child) {
        device_node *next = child->sibling;
        child->sibling = parent->child;
        parent->child = child;
        child = next;
    }
}

void *kernel_tree_alloc(u64 size, u64)
{
    return kzalloc(static_cast<size_t>(size), GFP_KERNEL);
}

DEFINE_MUTEX(of_fdt_unflatten_mutex);

} // namespace

int unflatten_dt_nodes(const void *blob, void *mem, device_node *dad, device_node **nodepp)
{
    tree_cursor c = {reinterpret_cast<uintptr_t>(mem), mem == nullptr};
    const uintptr_t base = c.pos;
    device_node *nps[FDT_MAX_DEPTH];
    device_node *root = dad;
    int depth = dad ? 1 : 0;
    const int initial_depth = depth;
    static bool depth_warned;

    if (nodepp)
        *nodepp = nullptr;
    nps[depth] = dad;
    int offset = 0;
    for (; offset >= 0 && depth >= initial_depth; offset = fdt_next_node(blob, offset, &depth)) {
        if (depth >= FDT_MAX_DEPTH - 1) {
            if (!depth_warned) {
                depth_warned = true;
                pr_warn("nodes nested deeper than %d levels are left out\n", FDT_MAX_DEPTH - 2);
            }
            continue;
        }
        const int err = populate_node(blob, offset, &c, nps[depth], &nps[depth + 1]);
        if (err)
            return err;
        if (!c.dryrun && nodepp && !*nodepp)
            *nodepp = nps[depth + 1];
        if (!c.dryrun && !root)
            root = nps[depth + 1];
    }
    if (offset < 0 && offset != -FDT_ERR_NOTFOUND) {
        pr_err("Error %d processing FDT\n", offset);
        return -EINVAL;
    }
    if (!c.dryrun && root)
        reverse_nodes(root);
    return static_cast<int>(c.pos - base);
}

void *__unflatten_device_tree(const void *blob, device_node *dad, device_node **mynodes, of_tree_alloc_fn dt_alloc,
                              bool detached)
{
    if (mynodes)
        *mynodes = nullptr;
    if (!blob) {
        pr_debug("No device tree pointer\n");
        return nullptr;
    }
    pr_debug("magic: %08x\n", fdt_magic(blob));
    pr_debug("size: %08x\n", fdt_totalsize(blob));
    pr_debug("version: %08x\n", fdt_version(blob));
    if (fdt_check_header(blob)) {
        pr_err("Invalid device tree blob header\n");
        return nullptr;
    }

    const int measured = unflatten_dt_nodes(blob, nullptr, dad, nullptr);
    if (measured <= 0)
        return nullptr;
    const size_t size = ALIGN_UP(static_cast<size_t>(measured), 4);
    auto *mem = static_cast<u8 *>(dt_alloc(size + 4, alignof(device_node)));
    if (!mem)
        return nullptr;
    memset(mem, 0, size);
    const u32 marker = __builtin_bswap32(TREE_END_MARKER);
    memcpy(mem + size, &marker, 4);

    const int filled = unflatten_dt_nodes(blob, mem, dad, mynodes);
    u32 found;
    memcpy(&found, mem + size, 4);
    if (found != marker)
        pr_warn("End of tree marker overwritten: %08x\n", __builtin_bswap32(found));
    if (filled <= 0)
        return nullptr;
    if (detached && mynodes && *mynodes)
        of_node_set_flag(*mynodes, OF_DETACHED);
    return mem;
}

void *early_init_dt_alloc_memory_arch(u64 size, u64 align)
{
    void *ptr = memblock_alloc(size, align);
    if (!ptr)
        panic("%s: Failed to allocate %llu bytes align=0x%llx\n", __func__, static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(align));
    return ptr;
}

void *of_fdt_unflatten_tree(const void *blob, device_node *dad, device_node **mynodes)
{
    mutex_guard guard(&of_fdt_unflatten_mutex);
    return __unflatten_device_tree(blob, dad, mynodes, kernel_tree_alloc, true);
}

void unflatten_device_tree()
{
    __unflatten_device_tree(of_boot_blob, nullptr, &of_root, early_init_dt_alloc_memory_arch, false);
    of_alias_scan(early_init_dt_alloc_memory_arch);
}

void unflatten_and_copy_device_tree()
{
    if (!of_boot_blob) {
        pr_warn("No valid device tree found, continuing without\n");
        return;
    }
    const u32 size = fdt_totalsize(of_boot_blob);
    void *dt = early_init_dt_alloc_memory_arch(size, 64);
    memcpy(dt, of_boot_blob, size);
    of_boot_blob = dt;
    unflatten_device_tree();
}
