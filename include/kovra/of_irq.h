// Interrupts of device-tree nodes: resolving "interrupts",
// "interrupts-extended" and "interrupt-map" to a controller and specifier,
// and mapping them to interrupt numbers.
#pragma once

#include <kovra/ioport.h>
#include <kovra/of.h>

// Start-up routine of an interrupt controller: its node and its parent
// controller's node (null for a root controller).
typedef int (*of_irq_init_fn)(device_node *node, device_node *parent);

device_node *of_irq_find_parent(device_node *child);
int of_irq_parse_one(device_node *device, int index, of_phandle_args *out_irq);
int of_irq_parse_raw(const __be32 *addr, of_phandle_args *out_irq);
const __be32 *of_irq_parse_imap_parent(const __be32 *imap, int len, of_phandle_args *out_irq);
unsigned int irq_of_parse_and_map(device_node *dev, int index);
int of_irq_get(device_node *dev, int index);
int of_irq_get_byname(device_node *dev, const char *name);
int of_irq_count(device_node *dev);
int of_irq_to_resource(device_node *dev, int index, resource *r);
int of_irq_to_resource_table(device_node *dev, resource *res, int nr_irqs);
void of_irq_init(const dt_match_entry *matches);
