// Interrupt controllers started from the boot device tree. Until the tree
// is unflattened, a controller node is an offset into the flattened blob,
// wrapped in a firmware node so that irq domains can name it.
#pragma once

#include <kovra/fwnode.h>
#include <kovra/types.h>

struct flat_of_node {
    fwnode_handle fwnode;
    int offset;
};

// Start function of a controller: its node and its parent controller's
// node, or none for the root controller.
typedef int (*of_irq_init_cb_t)(flat_of_node *node, flat_of_node *parent);

struct irqchip_of_entry {
    const char *compatible;
    of_irq_init_cb_t init;
};

// The firmware node of the controller at a flat-tree offset; created on
// first use, null when out of memory.
flat_of_node *of_flat_node_get(int offset);
static inline fwnode_handle *of_fwnode_handle(flat_of_node *node) { return node ? &node->fwnode : nullptr; }

// Range index of a node's "reg" as CPU physical base and size; 0 or -EINVAL.
int of_flat_reg_range(int node, int index, phys_addr_t *base, u64 *size);

void irqchip_init();
