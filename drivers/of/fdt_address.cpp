// Translating a node's first "reg" address to a CPU physical address through
// the "ranges" of its parent buses, on the flattened tree.

#include <kovra/of_fdt.h>

extern "C" {
#include <libfdt.h>
}

namespace {

struct bus_cells {
    int na;
    int ns;
};

bus_cells cells_of(int bus)
{
    bus_cells c{OF_ROOT_NODE_ADDR_CELLS_DEFAULT, OF_ROOT_NODE_SIZE_CELLS_DEFAULT};
    int len;
    if (const auto *p = static_cast<const __be32 *>(fdt_getprop(of_boot_blob, bus, "#address-cells", &len)))
        c.na = static_cast<int>(be32_to_cpup(p));
    if (const auto *p = static_cast<const __be32 *>(fdt_getprop(of_boot_blob, bus, "#size-cells", &len)))
        c.ns = static_cast<int>(be32_to_cpup(p));
    return c;
}

bool cells_valid(bus_cells c)
{
    return c.na > 0 && c.na <= 4 && c.ns >= 0 && c.ns <= 4;
}

// Maps addr from the child bus (child cells cc) into the parent bus through
// bus's "ranges". An empty "ranges" is a one-to-one map; a missing one means
// the bus is not memory-mapped.
bool translate_one(int bus, bus_cells cc, bus_cells pc, u64 &addr)
{
    int len;
    const auto *ranges = static_cast<const __be32 *>(fdt_getprop(of_boot_blob, bus, "ranges", &len));
    if (!ranges)
        return false;
    if (len == 0)
        return true;
    const int entry = cc.na + pc.na + cc.ns;
    for (int n = len / 4; n >= entry; n -= entry, ranges += entry) {
        const u64 child = of_read_number(ranges, cc.na);
        const u64 parent = of_read_number(ranges + cc.na, pc.na);
        const u64 size = of_read_number(ranges + cc.na + pc.na, cc.ns);
        if (addr >= child && addr - child < size) {
            addr = parent + (addr - child);
            return true;
        }
    }
    return false;
}

} // namespace

u64 of_flat_dt_translate_address(unsigned long node_offset)
{
    const int node = static_cast<int>(node_offset);
    int bus = fdt_parent_offset(of_boot_blob, node);
    if (bus < 0)
        return OF_BAD_ADDR;
    bus_cells cc = cells_of(bus);
    if (!cells_valid(cc))
        return OF_BAD_ADDR;
    int len;
    const auto *reg = static_cast<const __be32 *>(fdt_getprop(of_boot_blob, node, "reg", &len));
    if (!reg || len < cc.na * 4)
        return OF_BAD_ADDR;
    u64 addr = of_read_number(reg, cc.na);

    // Climb until the root: each bus maps into its own parent.
    while (bus != 0) {
        const int parent = fdt_parent_offset(of_boot_blob, bus);
        if (parent < 0)
            return OF_BAD_ADDR;
        const bus_cells pc = cells_of(parent);
        if (!cells_valid(pc) || !translate_one(bus, cc, pc, addr))
            return OF_BAD_ADDR;
        bus = parent;
        cc = pc;
    }
    return addr;
}
