// Shared between the files of the device-tree core.
#pragma once

#include <kovra/of.h>

// Holds of_tree_lock with interrupts saved for one walk.
class KOVRA_SCOPED_CAPABILITY of_tree_guard {
public:
    of_tree_guard() KOVRA_ACQUIRE(of_tree_lock) : flags_(raw_spin_lock_irqsave(&of_tree_lock)) {}
    ~of_tree_guard() KOVRA_RELEASE() { raw_spin_unlock_irqrestore(&of_tree_lock, flags_); }
    of_tree_guard(const of_tree_guard &) = delete;
    of_tree_guard &operator=(const of_tree_guard &) = delete;

private:
    unsigned long flags_;
};

// The value of a property when it is one NUL-terminated string, else null.
const char *of_prop_string(const property *pp);

// Compatible score of a node for (compatible, type, name); caller holds
// of_tree_lock.
int __of_device_is_compatible(const device_node *device, const char *compat, const char *type, const char *name);
bool __of_device_is_available(const device_node *device);
bool __of_node_is_type(const device_node *np, const char *type);
const dt_match_entry *__of_match_node(const dt_match_entry *matches, const device_node *node);
device_node *__of_find_node_by_phandle(u32 handle);

// The node's unit name, or "<no-node>".
static inline const char *of_node_full_name(const device_node *np)
{
    return np ? np->full_name : "<no-node>";
}
