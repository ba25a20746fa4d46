// Configuration shared by the GIC drivers: trigger types, the reset-time
// set-up of distributor and banked interrupts, and errata tables.
#pragma once

#include <kovra/types.h>

#define GIC_DIST_ENABLE_SET 0x100
#define GIC_DIST_ENABLE_CLEAR 0x180
#define GIC_DIST_PENDING_SET 0x200
#define GIC_DIST_PENDING_CLEAR 0x280
#define GIC_DIST_ACTIVE_SET 0x300
#define GIC_DIST_ACTIVE_CLEAR 0x380
#define GIC_DIST_PRI 0x400
#define GIC_DIST_CONFIG 0xc00

#define GICD_INT_DEF_PRI 0xa0
#define GICD_INT_DEF_PRI_X4 0xa0a0a0a0u

// One erratum or firmware workaround. Entries with neither a compatible
// string nor a property match by implementer id, the others by node.
struct gic_quirk {
    const char *desc;
    const char *compatible;
    const char *property;
    bool (*init)(void *data);
    u32 iidr;
    u32 mask;
};

int gic_configure_irq(unsigned int irq, unsigned int type, void *base, void (*sync_access)());
void gic_dist_config(void *base, int gic_irqs, void (*sync_access)());
void gic_cpu_config(void *base, int nr, void (*sync_access)());
void gic_enable_quirks(u32 iidr, const gic_quirk *quirks, void *data);
// node is an offset into the flattened device tree.
void gic_enable_of_quirks(int node, const gic_quirk *quirks, void *data);
