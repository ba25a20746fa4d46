// Translating bus addresses up the tree to CPU physical addresses through
// each level's "ranges" (or "dma-ranges"), and turning "reg" entries into
// resources and mappings.

#define pr_fmt(fmt) "OF: " fmt

#include <asm/io.h>
#include <kovra/of_address.h>
#include <kovra/printk.h>
#include <kovra/string.h>

#include "of_private.h"

namespace {

constexpr int OF_MAX_ADDR_CELLS = 4;

bool of_check_addr_count(int na)
{
    return na > 0 && na <= OF_MAX_ADDR_CELLS;
}

bool of_check_counts(int na, int ns)
{
    return of_check_addr_count(na) && ns > 0;
}

u64 read_cells(const __be32 *cell, int size)
{
    u64 r = 0;
    for (int i = 0; i < size; i++)
        r = (r << 32) | __builtin_bswap32(cell[i]);
    return r;
}

} // namespace

// One kind of bus: how its child addresses look and how they map through
// one "ranges" entry into the parent.
struct of_bus {
    const char *name;
    const char *addresses;
    bool (*match)(const device_node *parent);
    void (*count_cells)(const device_node *child, int *addrc, int *sizec);
    u64 (*map)(const __be32 *addr, const __be32 *range, int na, int ns, int pna, int fna);
    void (*translate)(__be32 *addr, u64 offset, int na);
    int flag_cells;
    unsigned int (*get_flags)(const __be32 *addr);
};

namespace {

void default_count_cells(const device_node *dev, int *addrc, int *sizec)
{
    *addrc = of_n_addr_cells(dev);
    *sizec = of_n_size_cells(dev);
}

// Offset of addr inside the range, or DT_ADDR_INVALID; the first fna cells
// are flags and take no part.
u64 default_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna, int fna)
{
    const u64 cp = read_cells(range + fna, na - fna);
    const u64 s = read_cells(range + na + pna, ns);
    const u64 da = read_cells(addr + fna, na - fna);
    pr_debug("default map, cp=%llx, s=%llx, da=%llx\n", static_cast<unsigned long long>(cp),
             static_cast<unsigned long long>(s), static_cast<unsigned long long>(da));
    if (da < cp || da - cp >= s)
        return DT_ADDR_INVALID;
    return da - cp;
}

void default_translate(__be32 *addr, u64 offset, int na)
{
    u64 a = read_cells(addr, na);
    memset(addr, 0, static_cast<size_t>(na) * 4);
    a += offset;
    if (na > 1)
        addr[na - 2] = __builtin_bswap32(static_cast<u32>(a >> 32));
    addr[na - 1] = __builtin_bswap32(static_cast<u32>(a));
}

// The flagged kinds keep their first cell.
void flags_translate(__be32 *addr, u64 offset, int na)
{
    default_translate(addr + 1, offset, na - 1);
}

unsigned int default_get_flags(const __be32 *)
{
    return RES_TYPE_MEM;
}

bool default_match(const device_node *)
{
    return true;
}

bool default_flags_match(const device_node *np)
{
    return of_bus_n_addr_cells(np) == 3;
}

u64 default_flags_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna, int fna)
{
    if (*addr != *range)
        return DT_ADDR_INVALID;
    return default_map(addr, range, na, ns, pna, fna);
}

unsigned int default_flags_get_flags(const __be32 *addr)
{
    return __builtin_bswap32(*addr);
}

bool pci_match(const device_node *np)
{
    static bool warned;
    if (__of_node_is_type(np, "pci") || __of_node_is_type(np, "pciex") || __of_node_is_type(np, "vci") ||
        __of_node_is_type(np, "ht"))
        return true;
    if (of_node_name_eq(np, "pcie")) {
        if (!warned) {
            warned = true;
            pr_warn("%s: Missing device_type\n", of_node_full_name(np));
        }
        return true;
    }
    return false;
}

void pci_count_cells(const device_node *, int *addrc, int *sizec)
{
    *addrc = 3;
    *sizec = 2;
}

unsigned int pci_get_flags(const __be32 *addr)
{
    const u32 w = __builtin_bswap32(*addr);
    unsigned int flags = 0;
    switch ((w >> 24) & 0x03) {
    case 0x01:
        flags |= RES_TYPE_IO;
        break;
    case 0x02:
        flags |= RES_TYPE_MEM;
        break;
    case 0x03:
        flags |= RES_TYPE_MEM | RES_MEM_64;
        break;
    }
    if (w & 0x40000000)
        flags |= RES_PREFETCH;
    return flags;
}

u64 pci_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna, int fna)
{
    const unsigned int af = pci_get_flags(addr);
    const unsigned int rf = pci_get_flags(range);
    if ((af ^ rf) & (RES_TYPE_MEM | RES_TYPE_IO))
        return DT_ADDR_INVALID;
    return default_map(addr, range, na, ns, pna, fna);
}

bool isa_match(const device_node *np)
{
    return of_node_name_eq(np, "isa");
}

void isa_count_cells(const device_node *, int *addrc, int *sizec)
{
    *addrc = 2;
    *sizec = 1;
}

unsigned int isa_get_flags(const __be32 *addr)
{
    return (__builtin_bswap32(*addr) & 1) ? RES_TYPE_IO : RES_TYPE_MEM;
}

u64 isa_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna, int fna)
{
    if ((__builtin_bswap32(*addr) ^ __builtin_bswap32(*range)) & 1)
        return DT_ADDR_INVALID;
    return default_map(addr, range, na, ns, pna, fna);
}

// Tried in order; the last matches everything.
constexpr of_bus of_busses[] = {
    {"pci", "assigned-addresses", pci_match, pci_count_cells, pci_map, flags_translate, 1, pci_get_flags},
    {"isa", "reg", isa_match, isa_count_cells, isa_map, flags_translate, 1, isa_get_flags},
    {"default-flags", "reg", default_flags_match, default_count_cells, default_flags_map, flags_translate, 1,
     default_flags_get_flags},
    {"default", "reg", default_match, default_count_cells, default_map, default_translate, 0, default_get_flags},
};

const of_bus *of_match_bus(const device_node *np)
{
    for (const of_bus &bus : of_busses)
        if (bus.match(np))
            return &bus;
    return &of_busses[sizeof(of_busses) / sizeof(of_busses[0]) - 1];
}

// One level up: addr (na cells on the child bus) becomes an address on the
// parent bus (pna cells). False when the level does not translate.
bool of_translate_one(const device_node *parent, const of_bus *bus, const of_bus *pbus, __be32 *addr, int na,
                      int ns, int pna, const char *rprop)
{
    int rlen;
    const auto *ranges = static_cast<const __be32 *>(of_get_property(parent, rprop, &rlen));
    u64 offset = DT_ADDR_INVALID;
    if (!ranges && strcmp(rprop, "dma-ranges")) {
        pr_debug("no ranges; cannot translate\n");
        return false;
    }
    if (!ranges || rlen == 0) {
        offset = read_cells(addr, na);
        memset(addr + pbus->flag_cells, 0, static_cast<size_t>(pna - pbus->flag_cells) * 4);
        pr_debug("empty ranges; 1:1 translation\n");
    } else {
        const int rone = na + pna + ns;
        for (int n = rlen / 4; n >= rone; n -= rone, ranges += rone) {
            offset = bus->map(addr, ranges, na, ns, pna, bus->flag_cells);
            if (offset != DT_ADDR_INVALID)
                break;
        }
        if (offset == DT_ADDR_INVALID) {
            pr_debug("not found !\n");
            return false;
        }
        memcpy(addr, ranges + na, static_cast<size_t>(pna) * 4);
    }
    pbus->translate(addr, offset, pna);
    return true;
}

u64 __of_translate_address(device_node *dev, device_node *(*get_parent)(const device_node *),
                           const __be32 *in_addr, const char *rprop)
{
    __be32 addr[OF_MAX_ADDR_CELLS];
    device_node *parent = get_parent(dev);
    if (!parent)
        return DT_ADDR_INVALID;
    const of_bus *bus = of_match_bus(parent);
    int na, ns;
    bus->count_cells(dev, &na, &ns);
    if (!of_check_counts(na, ns)) {
        pr_debug("Bad cell count for %s\n", of_node_full_name(dev));
        return DT_ADDR_INVALID;
    }
    memcpy(addr, in_addr, static_cast<size_t>(na) * 4);

    for (;;) {
        dev = parent;
        parent = get_parent(dev);
        if (!parent)
            return read_cells(addr, na);
        const of_bus *pbus = of_match_bus(parent);
        int pna, pns;
        pbus->count_cells(dev, &pna, &pns);
        if (!of_check_counts(pna, pns)) {
            pr_err("Bad cell count for %s\n", of_node_full_name(dev));
            return DT_ADDR_INVALID;
        }
        if (!of_translate_one(dev, bus, pbus, addr, na, ns, pna, rprop))
            return DT_ADDR_INVALID;
        na = pna;
        ns = pns;
        bus = pbus;
    }
}

device_node *plain_parent(const device_node *np)
{
    return of_get_parent(np);
}

int __of_address_to_resource(device_node *dev, int index, int bar_no, resource *r)
{
    u64 size;
    unsigned int flags;
    const __be32 *addrp = __of_get_address(dev, index, bar_no, &size, &flags);
    if (!addrp)
        return -EINVAL;
    const char *name = nullptr;
    if (index >= 0)
        of_property_read_string_index(dev, "reg-names", index, &name);
    // Port numbers come from the PCI I/O ranges, which no bus has
    // registered here: an I/O entry has no port.
    if (!(flags & RES_TYPE_MEM))
        return -EINVAL;
    const u64 taddr = of_translate_address(dev, addrp);
    if (taddr == DT_ADDR_INVALID)
        return -EINVAL;
    memset(r, 0, sizeof(*r));
    r->start = taddr;
    r->end = taddr + size - 1;
    r->flags = flags;
    r->name = name ? name : dev->full_name;
    return 0;
}

int parser_init(of_pci_range_parser *parser, device_node *node, const char *name)
{
    memset(parser, 0, sizeof(*parser));
    parser->node = node;
    parser->pna = of_n_addr_cells(node);
    parser->na = of_bus_n_addr_cells(node);
    parser->ns = of_bus_n_size_cells(node);
    parser->dma = !strcmp(name, "dma-ranges");
    parser->bus = of_match_bus(node);
    int rlen;
    parser->range = static_cast<const __be32 *>(of_get_property(node, name, &rlen));
    if (!parser->range)
        return -ENOENT;
    parser->end = parser->range + (rlen > 0 ? rlen : 0) / 4;
    return 0;
}

struct range_entry {
    u32 flags;
    u64 bus_addr;
    u64 cpu_addr;
    u64 size;
};

range_entry read_range(of_pci_range_parser *parser)
{
    const int na = parser->na;
    const int fna = parser->bus->flag_cells;
    range_entry e;
    e.flags = parser->bus->get_flags(parser->range);
    e.bus_addr = read_cells(parser->range + fna, na - fna);
    e.cpu_addr = parser->dma ? of_translate_dma_address(parser->node, parser->range + na)
                             : of_translate_address(parser->node, parser->range + na);
    e.size = read_cells(parser->range + parser->pna + na, parser->ns);
    parser->range += parser->pna + na + parser->ns;
    return e;
}

bool range_entry_left(const of_pci_range_parser *parser)
{
    const int np = parser->pna + parser->na + parser->ns;
    return parser->range && np > 0 && parser->end - parser->range >= np;
}

} // namespace

u64 of_translate_address(device_node *dev, const __be32 *in_addr)
{
    return __of_translate_address(dev, plain_parent, in_addr, "ranges");
}

device_node *__of_get_dma_parent(const device_node *np)
{
    const int index = of_property_match_string(np, "interconnect-names", "dma-mem");
    if (index < 0)
        return of_get_parent(np);
    of_phandle_args args;
    if (of_parse_phandle_with_args(np, "interconnects", "#interconnect-cells", index, &args) < 0)
        return of_get_parent(np);
    return args.np;
}

u64 of_translate_dma_address(device_node *dev, const __be32 *in_dma_addr)
{
    return __of_translate_address(dev, __of_get_dma_parent, in_dma_addr, "dma-ranges");
}

const __be32 *__of_get_address(device_node *dev, int index, int bar_no, u64 *size, unsigned int *flags)
{
    const device_node *parent = of_get_parent(dev);
    if (!parent)
        return nullptr;
    const of_bus *bus = of_match_bus(parent);
    if (strcmp(bus->name, "pci") && bar_no >= 0)
        return nullptr;
    int na, ns;
    bus->count_cells(dev, &na, &ns);
    if (!of_check_addr_count(na) || ns < 0)
        return nullptr;
    int psize;
    const auto *prop = static_cast<const __be32 *>(of_get_property(dev, bus->addresses, &psize));
    if (!prop)
        return nullptr;
    const int onesize = na + ns;
    for (int n = psize / 4, i = 0; n >= onesize; n -= onesize, prop += onesize, i++) {
        const u32 val = __builtin_bswap32(prop[0]);
        if ((bar_no >= 0 && (val & 0xff) == static_cast<u32>(bar_no * 4 + 0x10)) || (index >= 0 && i == index)) {
            if (size)
                *size = read_cells(prop + na, ns);
            if (flags)
                *flags = bus->get_flags(prop);
            return prop;
        }
    }
    return nullptr;
}

int of_address_to_resource(device_node *dev, int index, resource *r)
{
    return __of_address_to_resource(dev, index, -1, r);
}

int of_pci_address_to_resource(device_node *dev, int bar, resource *r)
{
    if (bar < 0)
        return -EINVAL;
    return __of_address_to_resource(dev, -1, bar, r);
}

void *of_iomap(device_node *np, int index)
{
    resource res;
    if (of_address_to_resource(np, index, &res))
        return nullptr;
    // Non-posted regions get the same device mapping: the mapping layer has
    // no separate non-posted type.
    return ioremap(res.start, resource_size(&res));
}

int of_pci_range_parser_init(of_pci_range_parser *parser, device_node *node)
{
    return parser_init(parser, node, "ranges");
}

int of_pci_dma_range_parser_init(of_pci_range_parser *parser, device_node *node)
{
    return parser_init(parser, node, "dma-ranges");
}

of_pci_range *of_pci_range_parser_one(of_pci_range_parser *parser, of_pci_range *range)
{
    if (!range || !range_entry_left(parser))
        return nullptr;
    const range_entry first = read_range(parser);
    range->flags = first.flags;
    range->bus_addr = first.bus_addr;
    range->cpu_addr = first.cpu_addr;
    range->size = first.size;
    while (range_entry_left(parser)) {
        const __be32 *pos = parser->range;
        const range_entry next = read_range(parser);
        if (next.flags != range->flags || next.bus_addr != range->bus_addr + range->size ||
            next.cpu_addr != range->cpu_addr + range->size) {
            parser->range = pos;
            break;
        }
        range->size += next.size;
    }
    return range;
}

bool of_dma_is_coherent(device_node *np)
{
    for (device_node *node = np; node; node = __of_get_dma_parent(node)) {
        if (of_property_read_bool(node, "dma-coherent"))
            return true;
        if (of_property_read_bool(node, "dma-noncoherent"))
            return false;
    }
    return false;
}
