// Translating "reg" and "ranges" addresses of device-tree nodes to CPU
// physical addresses, and mapping them.
#pragma once

#include <kovra/ioport.h>
#include <kovra/of.h>

// No translation exists.
#define DT_ADDR_INVALID (~0ULL)

// One entry of "ranges" or "dma-ranges", merged with the contiguous
// entries that follow it.
struct of_pci_range {
    u32 flags;
    u64 bus_addr;
    u64 cpu_addr;
    u64 size;
};

struct of_bus;

struct of_pci_range_parser {
    device_node *node;
    const of_bus *bus;
    const __be32 *range;
    const __be32 *end;
    int na;
    int ns;
    int pna;
    bool dma;
};

u64 of_translate_address(device_node *dev, const __be32 *in_addr);
u64 of_translate_dma_address(device_node *dev, const __be32 *in_dma_addr);
const __be32 *__of_get_address(device_node *dev, int index, int bar_no, u64 *size, unsigned int *flags);
static inline const __be32 *of_get_address(device_node *dev, int index, u64 *size, unsigned int *flags)
{
    return __of_get_address(dev, index, -1, size, flags);
}
int of_address_to_resource(device_node *dev, int index, resource *r);
int of_pci_address_to_resource(device_node *dev, int bar, resource *r);
void *of_iomap(device_node *np, int index);
int of_pci_range_parser_init(of_pci_range_parser *parser, device_node *node);
int of_pci_dma_range_parser_init(of_pci_range_parser *parser, device_node *node);
of_pci_range *of_pci_range_parser_one(of_pci_range_parser *parser, of_pci_range *range);
bool of_dma_is_coherent(device_node *np);
device_node *__of_get_dma_parent(const device_node *np);

#define for_each_of_range(parser, range) for (; of_pci_range_parser_one(parser, range);)
