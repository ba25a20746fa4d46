// Start-up of the interrupt controllers named in the boot device tree:
// every enabled controller node that a built-in driver matches is started,
// parents before children.

#include <kovra/errno.h>
#include <kovra/of_fdt.h>
#include <kovra/printk.h>
#include <kovra/slab.h>

extern "C" {
#include <libfdt.h>
}

#include "irqchip.h"

int gic_of_init(flat_of_node *node, flat_of_node *parent);

namespace {

constexpr irqchip_of_entry irqchip_of_table[] = {
    {"arm,gic-v3", gic_of_init},
    {nullptr, nullptr},
};

const char *flat_of_node_get_name(const fwnode_handle *fwnode)
{
    const auto *node = container_of(const_cast<fwnode_handle *>(fwnode), &flat_of_node::fwnode);
    return fdt_get_name(of_boot_blob, node->offset, nullptr);
}

constexpr int MAX_FLAT_NODES = 16;
flat_of_node *flat_nodes[MAX_FLAT_NODES];
int nr_flat_nodes;

const irqchip_of_entry *match_controller(int node)
{
    if (!fdt_getprop(of_boot_blob, node, "interrupt-controller", nullptr) ||
        !of_fdt_device_is_available(of_boot_blob, node))
        return nullptr;
    for (const irqchip_of_entry *e = irqchip_of_table; e->compatible; e++)
        if (fdt_node_check_compatible(of_boot_blob, node, e->compatible) == 0)
            return e;
    return nullptr;
}

// The interrupt parent of a node: its own or its nearest ancestor's
// "interrupt-parent"; -1 for none, the node itself for a root controller.
int interrupt_parent(int node)
{
    for (int n = node; n >= 0; n = fdt_parent_offset(of_boot_blob, n)) {
        int len;
        const auto *p = static_cast<const __be32 *>(fdt_getprop(of_boot_blob, n, "interrupt-parent", &len));
        if (p && len == 4)
            return fdt_node_offset_by_phandle(of_boot_blob, be32_to_cpup(p));
    }
    return -1;
}

} // namespace

const fwnode_operations of_fwnode_ops = {
    .get_name = flat_of_node_get_name,
};

flat_of_node *of_flat_node_get(int offset)
{
    for (int i = 0; i < nr_flat_nodes; i++)
        if (flat_nodes[i]->offset == offset)
            return flat_nodes[i];
    if (nr_flat_nodes == MAX_FLAT_NODES)
        return nullptr;
    auto *node = static_cast<flat_of_node *>(kzalloc(sizeof(flat_of_node), GFP_KERNEL));
    if (!node)
        return nullptr;
    node->fwnode.ops = &of_fwnode_ops;
    node->offset = offset;
    flat_nodes[nr_flat_nodes++] = node;
    return node;
}

int of_flat_reg_range(int node, int index, phys_addr_t *base, u64 *size)
{
    const int bus = fdt_parent_offset(of_boot_blob, node);
    if (bus < 0)
        return -EINVAL;
    // Controllers below a translating bus need the full address translation
    // of the unflattened tree.
    if (bus != 0 && fdt_getprop(of_boot_blob, bus, "ranges", nullptr) &&
        fdt_getprop(of_boot_blob, bus, "#address-cells", nullptr)) {
        int rlen;
        fdt_getprop(of_boot_blob, bus, "ranges", &rlen);
        if (rlen != 0)
            return -EINVAL;
    }
    const int na = fdt_address_cells(of_boot_blob, bus);
    const int ns = fdt_size_cells(of_boot_blob, bus);
    if (na <= 0 || na > 2 || ns < 0 || ns > 2)
        return -EINVAL;
    int len;
    const auto *reg = static_cast<const __be32 *>(fdt_getprop(of_boot_blob, node, "reg", &len));
    const int stride = na + ns;
    if (!reg || index < 0 || (index + 1) * stride * 4 > len)
        return -EINVAL;
    reg += index * stride;
    *base = of_read_number(reg, na);
    *size = of_read_number(reg + na, ns);
    return 0;
}

void irqchip_init()
{
    constexpr int MAX_CONTROLLERS = 16;
    struct pending {
        int node;
        int parent;
        const irqchip_of_entry *entry;
        bool started;
        bool done;
    } list[MAX_CONTROLLERS];
    int n = 0;

    for (int node = fdt_next_node(of_boot_blob, -1, nullptr); node >= 0 && n < MAX_CONTROLLERS;
         node = fdt_next_node(of_boot_blob, node, nullptr)) {
        const irqchip_of_entry *e = match_controller(node);
        if (!e)
            continue;
        int parent = interrupt_parent(node);
        if (parent == node)
            parent = -1;
        list[n++] = {node, parent, e, false, false};
    }

    // Parents first: start every controller whose parent is absent or
    // already started, until a pass makes no progress.
    for (bool progress = true; progress;) {
        progress = false;
        for (int i = 0; i < n; i++) {
            pending &p = list[i];
            if (p.done)
                continue;
            bool parent_ready = p.parent < 0;
            for (int j = 0; j < n && !parent_ready; j++)
                parent_ready = list[j].node == p.parent && list[j].started;
            if (!parent_ready)
                continue;
            p.done = true;
            progress = true;
            flat_of_node *node = of_flat_node_get(p.node);
            flat_of_node *parent = p.parent >= 0 ? of_flat_node_get(p.parent) : nullptr;
            if (!node)
                continue;
            const int ret = p.entry->init(node, parent);
            p.started = ret == 0;
            if (ret)
                pr_err("OF: of_irq_init: Failed to init %s (%p), parent %p\n",
                       fdt_get_name(of_boot_blob, p.node, nullptr), static_cast<void *>(node),
                       static_cast<void *>(parent));
        }
    }
    for (int i = 0; i < n; i++) {
        if (!list[i].done) {
            pr_err("OF: of_irq_init: children remain, but no parents\n");
            break;
        }
    }
}
