// Configuration shared by the GIC drivers.

#include <kovra/errno.h>
#include <kovra/of_fdt.h>
#include <kovra/printk.h>
#include <kovra/spinlock.h>
#include <asm/io.h>

#include "irq-gic-common.h"

namespace {

// Read-modify-writes of one configuration word by different CPUs must not
// interleave.
DEFINE_RAW_SPINLOCK(irq_controller_lock);

volatile u32 *reg(void *base, unsigned long off)
{
    return reinterpret_cast<volatile u32 *>(static_cast<char *>(base) + off);
}

} // namespace

int gic_configure_irq(unsigned int irq, unsigned int type, void *base, void (*sync_access)())
{
    const u32 confmask = 0x2u << ((irq % 16) * 2);
    const unsigned long confoff = (irq / 16) * 4;
    int ret = 0;

    const unsigned long flags = raw_spin_lock_irqsave(&irq_controller_lock);
    const u32 oldval = readl_relaxed(reg(base, confoff));
    u32 val = oldval;
    if (type & 0xcu) {
        val &= ~confmask;
    } else if (type & 0x3u) {
        val |= confmask;
    } else {
        raw_spin_unlock_irqrestore(&irq_controller_lock, flags);
        return 0;
    }
    if (val == oldval) {
        raw_spin_unlock_irqrestore(&irq_controller_lock, flags);
        return 0;
    }
    // Secure or fixed interrupts do not keep the value written.
    writel_relaxed(val, reg(base, confoff));
    if (readl_relaxed(reg(base, confoff)) != val)
        ret = -EINVAL;
    raw_spin_unlock_irqrestore(&irq_controller_lock, flags);
    if (sync_access)
        sync_access();
    return ret;
}

void gic_dist_config(void *base, int gic_irqs, void (*sync_access)())
{
    if (gic_irqs > 32) {
        for (int i = 32; i < gic_irqs; i += 16)
            writel_relaxed(0, reg(base, GIC_DIST_CONFIG + i / 4));
        for (int i = 32; i < gic_irqs; i += 4)
            writel_relaxed(GICD_INT_DEF_PRI_X4, reg(base, GIC_DIST_PRI + i));
        for (int i = 32; i < gic_irqs; i += 32) {
            writel_relaxed(0xffffffffu, reg(base, GIC_DIST_ACTIVE_CLEAR + i / 8));
            writel_relaxed(0xffffffffu, reg(base, GIC_DIST_ENABLE_CLEAR + i / 8));
        }
    }
    if (sync_access)
        sync_access();
}

void gic_cpu_config(void *base, int nr, void (*sync_access)())
{
    for (int i = 0; i < nr; i += 32) {
        writel_relaxed(0xffffffffu, reg(base, GIC_DIST_ACTIVE_CLEAR + i / 8));
        writel_relaxed(0xffffffffu, reg(base, GIC_DIST_ENABLE_CLEAR + i / 8));
    }
    for (int i = 0; i < nr; i += 4)
        writel_relaxed(GICD_INT_DEF_PRI_X4, reg(base, GIC_DIST_PRI + i));
    if (sync_access)
        sync_access();
}

void gic_enable_quirks(u32 iidr, const gic_quirk *quirks, void *data)
{
    for (; quirks->desc; quirks++) {
        if (quirks->compatible || quirks->property)
            continue;
        if (quirks->iidr != (quirks->mask & iidr))
            continue;
        if (quirks->init(data))
            pr_info("GIC: enabling workaround for %s\n", quirks->desc);
    }
}

void gic_enable_of_quirks(int node, const gic_quirk *quirks, void *data)
{
    for (; quirks->desc; quirks++) {
        if (!quirks->compatible && !quirks->property)
            continue;
        if (quirks->compatible && !of_flat_dt_is_compatible(static_cast<unsigned long>(node), quirks->compatible))
            continue;
        if (quirks->property && !of_get_flat_dt_prop(static_cast<unsigned long>(node), quirks->property, nullptr))
            continue;
        if (quirks->init(data))
            pr_info("GIC: enabling workaround for %s\n", quirks->desc);
    }
}
