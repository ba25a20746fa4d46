// What the early timer drivers use of the device tree, and the probe table
// they are listed in.
#pragma once

#include <kovra/arm_arch_timer.h>
#include <kovra/clocksource.h>
#include <kovra/types.h>

struct device_node;

// One entry of a device-tree match table: name, type and compatible text,
// then the driver data (here the initialisation function).
struct dt_match_entry {
    char name[32];
    char type[32];
    char compatible[128];
    const void *data;
};

device_node *of_find_matching_node_and_match(device_node *from, const dt_match_entry *matches,
                                             const dt_match_entry **match);
bool of_device_is_available(const device_node *node);
const void *of_get_property(const device_node *node, const char *name, int *lenp);
int of_property_read_u32_index(const device_node *node, const char *name, u32 index, u32 *out);
int of_irq_get(device_node *node, int index);
int of_irq_get_byname(device_node *node, const char *name);

static inline bool of_property_read_bool(const device_node *node, const char *name)
{
    return of_get_property(node, name, nullptr) != nullptr;
}

static inline int of_property_read_u32(const device_node *node, const char *name, u32 *out)
{
    return of_property_read_u32_index(node, name, 0, out);
}

typedef int (*timer_of_init_fn)(device_node *node);

int arch_timer_of_init(device_node *np);
