// Firmware nodes: the handle by which the interrupt core and drivers name a
// piece of firmware description (a device-tree node, an ACPI object or a
// node made up by a driver) without knowing which kind it is.
#pragma once

#include <kovra/types.h>

struct fwnode_handle;

struct fwnode_operations {
    const char *(*get_name)(const fwnode_handle *fwnode);
};

// Set once an irq domain or a device has been created for the node.
#define FWNODE_FLAG_INITIALIZED (1u << 2)
// The device may probe without all its suppliers.
#define FWNODE_FLAG_BEST_EFFORT (1u << 4)

struct fwnode_handle {
    fwnode_handle *secondary;
    const fwnode_operations *ops;
    u8 flags;
};

static inline void fwnode_handle_get(fwnode_handle *) {}
static inline void fwnode_handle_put(fwnode_handle *) {}
static inline void fwnode_dev_initialized(fwnode_handle *fwnode, bool initialized)
{
    if (!fwnode)
        return;
    if (initialized)
        fwnode->flags |= FWNODE_FLAG_INITIALIZED;
    else
        fwnode->flags &= ~FWNODE_FLAG_INITIALIZED;
}
static inline const char *fwnode_get_name(const fwnode_handle *fwnode)
{
    return fwnode && fwnode->ops && fwnode->ops->get_name ? fwnode->ops->get_name(fwnode) : nullptr;
}

// Nodes of the device tree carry these operations.
extern const fwnode_operations of_fwnode_ops;
static inline bool is_of_node(const fwnode_handle *fwnode)
{
    return fwnode && fwnode->ops == &of_fwnode_ops;
}
