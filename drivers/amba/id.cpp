// Peripheral ids: reading them from a window and matching them against a
// driver's id table.
#include <kovra/amba/bus.h>

void amba_ids_from_window(u32 (*read)(const void *ctx, unsigned long offset), const void *ctx, unsigned long size,
                          u32 *pid, u32 *cid)
{
    u32 p = 0, c = 0;
    for (unsigned i = 0; i < 4; i++)
        p |= (read(ctx, size - 0x20 + 4 * i) & 0xff) << (i * 8);
    for (unsigned i = 0; i < 4; i++)
        c |= (read(ctx, size - 0x10 + 4 * i) & 0xff) << (i * 8);
    *pid = p;
    *cid = c;
}

// CoreSight components with a devarch mask in the entry must also match
// the device's type and architecture; a mismatch moves on to later entries.
static bool amba_cs_uci_id_match(const amba_id_entry *table, const amba_device *dev)
{
    const auto *uci = static_cast<const coresight_id_match *>(table->data);
    if (!uci->devarch_mask)
        return true;
    return dev->coresight.devtype == uci->devtype &&
           (dev->coresight.devarch & uci->devarch_mask) == uci->devarch;
}

const amba_id_entry *amba_lookup(const amba_id_entry *table, const amba_device *dev)
{
    for (; table->mask; table++) {
        if ((dev->periphid & table->mask) != table->id)
            continue;
        if (dev->component_id == CORESIGHT_CID && table->data && !amba_cs_uci_id_match(table, dev))
            continue;
        return table;
    }
    return nullptr;
}
