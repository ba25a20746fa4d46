// A device's n-th interrupt: found through "interrupts-extended", or
// "interrupts" read against the interrupt parent, then followed through
// any "interrupt-map" nexus until an interrupt controller owns it.

#define pr_fmt(fmt) "OF: " fmt

#include <kovra/bug.h>
#include <kovra/irq.h>
#include <kovra/irqdomain.h>
#include <kovra/kernel.h>
#include <kovra/of_irq.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

#include "../irqchip/irqchip.h"
#include "of_private.h"

namespace {

// No real tree chains interrupt parents this deep; a loop of
// "interrupt-parent" references stops here instead of hanging the boot.
constexpr int MAX_IRQ_PARENT_HOPS = 64;

// Controllers that decode their own "interrupt-map".
const char *const of_irq_imap_abusers[] = {
    "CBEA,platform-spider-pic", "sti,platform-spider-pic", "realtek,rtl-intc",  "fsl,ls1021a-extirq",
    "fsl,ls1043a-extirq",       "fsl,ls1088a-extirq",      "renesas,rza1-irqc", "pasemi,rootbus",
    nullptr,
};

bool read_cells_prop(const device_node *np, const char *name, u32 *out)
{
    return !of_property_read_u32(np, name, out);
}

irq_domain *find_irq_domain(irq_firmware_spec *fwspec)
{
    irq_domain *d = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
    return d ? d : irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
}

// The specifier in the interrupt core's form. Controllers started from the
// flattened blob before the tree existed registered their domains under a
// firmware node wrapping their blob offset; such a controller is named by
// that wrapper so that its domain is found.
irq_domain *of_irq_fwspec(const of_phandle_args *irq, irq_firmware_spec *fwspec)
{
    memset(fwspec, 0, sizeof(*fwspec));
    fwspec->fwnode = of_fwnode_handle(irq->np);
    fwspec->cell_count = irq->args_count;
    for (int i = 0; i < irq->args_count; i++)
        fwspec->cells[i] = irq->args[i];
    irq_domain *d = find_irq_domain(fwspec);
    if (d || !irq->np || irq->np->fdt_offset < 0 || of_node_check_flag(irq->np, OF_DETACHED))
        return d;
    flat_of_node *flat = of_flat_node_get(irq->np->fdt_offset);
    if (!flat)
        return nullptr;
    fwspec->fwnode = of_fwnode_handle(flat);
    d = find_irq_domain(fwspec);
    if (!d)
        fwspec->fwnode = of_fwnode_handle(irq->np);
    return d;
}

unsigned int create_of_mapping(const of_phandle_args *irq)
{
    irq_firmware_spec fwspec;
    of_irq_fwspec(irq, &fwspec);
    return irq_create_fwspec_mapping(&fwspec);
}

struct of_intc_desc {
    list_head list;
    of_irq_init_fn irq_init_cb;
    device_node *dev;
    device_node *interrupt_parent;
};

void free_intc_list(list_head *head)
{
    list_head *pos, *n;
    list_for_each_safe(pos, n, head) {
        list_del(pos);
        kfree(list_entry(pos, of_intc_desc, list));
    }
}

} // namespace

device_node *of_irq_find_parent(device_node *child)
{
    device_node *p = child;
    for (int hops = 0; p && hops < MAX_IRQ_PARENT_HOPS; hops++) {
        u32 parent;
        p = read_cells_prop(p, "interrupt-parent", &parent) ? of_find_node_by_phandle(parent) : of_get_parent(p);
        if (p && of_get_property(p, "#interrupt-cells", nullptr))
            return p;
    }
    return nullptr;
}

const __be32 *of_irq_parse_imap_parent(const __be32 *imap, int len, of_phandle_args *out_irq)
{
    if (len < 1)
        return nullptr;
    device_node *np = of_find_node_by_phandle(__builtin_bswap32(*imap));
    imap++;
    len--;
    if (!np) {
        pr_debug(" -> imap parent not found !\n");
        return nullptr;
    }
    u32 intsize, addrsize;
    if (!read_cells_prop(np, "#interrupt-cells", &intsize)) {
        pr_debug(" -> parent lacks #interrupt-cells!\n");
        return nullptr;
    }
    if (!read_cells_prop(np, "#address-cells", &addrsize))
        addrsize = 0;
    const u64 total = static_cast<u64>(addrsize) + intsize;
    if (WARN_ON(total > MAX_PHANDLE_ARGS) || static_cast<u64>(len) < total)
        return nullptr;
    imap += addrsize;
    out_irq->np = np;
    for (u32 i = 0; i < intsize; i++)
        out_irq->args[i] = __builtin_bswap32(imap[i]);
    out_irq->args_count = static_cast<int>(intsize);
    return imap + intsize;
}

int of_irq_parse_raw(const __be32 *addr, of_phandle_args *out_irq)
{
    device_node *ipar = out_irq->np;
    u32 intsize = 1;
    while (ipar && !read_cells_prop(ipar, "#interrupt-cells", &intsize))
        ipar = of_irq_find_parent(ipar);
    if (!ipar) {
        pr_debug(" -> no parent found !\n");
        return -EINVAL;
    }
    if (static_cast<u32>(out_irq->args_count) != intsize)
        return -EINVAL;

    // The address size is the controller's own or its nearest ancestor's.
    const __be32 *tmp = nullptr;
    for (const device_node *old = ipar; old && !tmp; old = old->parent)
        tmp = static_cast<const __be32 *>(of_get_property(old, "#address-cells", nullptr));
    u32 addrsize = tmp ? __builtin_bswap32(*tmp) : 2;
    if (WARN_ON(static_cast<u64>(addrsize) + intsize > MAX_PHANDLE_ARGS))
        return -EFAULT;

    __be32 initial_match_array[MAX_PHANDLE_ARGS];
    const __be32 *match_array = initial_match_array;
    for (u32 i = 0; i < addrsize; i++)
        initial_match_array[i] = addr && i < 3 ? addr[i] : 0;
    for (u32 i = 0; i < intsize; i++)
        initial_match_array[addrsize + i] = __builtin_bswap32(out_irq->args[i]);

    for (int hops = 0; ipar && hops < MAX_IRQ_PARENT_HOPS; hops++) {
        const bool intc = of_property_read_bool(ipar, "interrupt-controller");
        int imaplen;
        const auto *imap = static_cast<const __be32 *>(of_get_property(ipar, "interrupt-map", &imaplen));
        if (intc && (!imap || of_device_compatible_match(ipar, of_irq_imap_abusers))) {
            pr_debug(" -> got it !\n");
            return 0;
        }
        if (addrsize && !addr) {
            pr_debug(" -> no reg passed in when needed !\n");
            return -EINVAL;
        }
        if (!imap) {
            pr_debug(" -> no map, getting parent\n");
            ipar = of_irq_find_parent(ipar);
            continue;
        }
        imaplen /= 4;

        // A mask shorter than the key compares the missing cells in full.
        u32 imask[MAX_PHANDLE_ARGS];
        int masklen = 0;
        const auto *mask = static_cast<const __be32 *>(of_get_property(ipar, "interrupt-map-mask", &masklen));
        masklen = mask ? masklen / 4 : 0;
        for (u32 i = 0; i < addrsize + intsize; i++)
            imask[i] = static_cast<int>(i) < masklen ? mask[i] : ~0u;

        bool match = false;
        const __be32 *oldimap = nullptr;
        while (imaplen > static_cast<int>(addrsize + intsize + 1)) {
            match = true;
            for (u32 i = 0; i < addrsize + intsize; i++, imaplen--)
                match &= !((match_array[i] ^ *imap++) & imask[i]);
            oldimap = imap;
            imap = of_irq_parse_imap_parent(oldimap, imaplen, out_irq);
            if (!imap)
                return -EINVAL;
            match &= of_device_is_available(out_irq->np);
            if (match)
                break;
            imaplen -= static_cast<int>(imap - oldimap);
        }
        if (!match)
            return -EINVAL;

        match_array = oldimap + 1;
        device_node *newpar = out_irq->np;
        intsize = static_cast<u32>(out_irq->args_count);
        addrsize = static_cast<u32>(imap - match_array) - intsize;
        if (ipar == newpar) {
            pr_debug("%s interrupt-map entry to self\n", of_node_full_name(ipar));
            return 0;
        }
        ipar = newpar;
    }
    return -ENOENT;
}

int of_irq_parse_one(device_node *device, int index, of_phandle_args *out_irq)
{
    if (index < 0)
        return -EINVAL;
    __be32 addr_buf[3] = {0, 0, 0};
    int addr_len;
    if (const void *addr = of_get_property(device, "reg", &addr_len); addr && addr_len > 0)
        memcpy(addr_buf, addr, min(static_cast<size_t>(addr_len), sizeof(addr_buf)));

    if (!of_parse_phandle_with_args(device, "interrupts-extended", "#interrupt-cells", index, out_irq))
        return of_irq_parse_raw(addr_buf, out_irq);

    device_node *p = of_irq_find_parent(device);
    if (!p)
        return -EINVAL;
    u32 intsize;
    if (!read_cells_prop(p, "#interrupt-cells", &intsize) || intsize > MAX_PHANDLE_ARGS)
        return -EINVAL;
    out_irq->np = p;
    out_irq->args_count = static_cast<int>(intsize);
    for (u32 i = 0; i < intsize; i++) {
        const int res = of_property_read_u32_index(device, "interrupts", static_cast<u32>(index) * intsize + i,
                                                   out_irq->args + i);
        if (res)
            return res;
    }
    return of_irq_parse_raw(addr_buf, out_irq);
}

unsigned int irq_of_parse_and_map(device_node *dev, int index)
{
    of_phandle_args oirq;
    if (of_irq_parse_one(dev, index, &oirq))
        return 0;
    return create_of_mapping(&oirq);
}

int of_irq_get(device_node *dev, int index)
{
    of_phandle_args oirq;
    const int rc = of_irq_parse_one(dev, index, &oirq);
    if (rc)
        return rc;
    irq_firmware_spec fwspec;
    if (!of_irq_fwspec(&oirq, &fwspec))
        return -EPROBE_DEFER;
    return static_cast<int>(irq_create_fwspec_mapping(&fwspec));
}

int of_irq_get_byname(device_node *dev, const char *name)
{
    if (!name)
        return -EINVAL;
    const int index = of_property_match_string(dev, "interrupt-names", name);
    if (index < 0)
        return index;
    return of_irq_get(dev, index);
}

int of_irq_count(device_node *dev)
{
    of_phandle_args irq;
    int nr = 0;
    while (of_irq_parse_one(dev, nr, &irq) == 0)
        nr++;
    return nr;
}

int of_irq_to_resource(device_node *dev, int index, resource *r)
{
    const int irq = of_irq_get(dev, index);
    if (irq < 0)
        return irq;
    if (r && irq) {
        const char *name = nullptr;
        of_property_read_string_index(dev, "interrupt-names", index, &name);
        memset(r, 0, sizeof(*r));
        r->start = r->end = static_cast<u64>(irq);
        r->name = name ? name : of_node_full_name(dev);
        r->flags = RES_TYPE_IRQ;
        if (const irq_data *d = irq_get_irq_data(static_cast<unsigned int>(irq)))
            r->flags |= irqd_get_trigger_type(d);
    }
    return irq;
}

int of_irq_to_resource_table(device_node *dev, resource *res, int nr_irqs)
{
    int i = 0;
    for (; i < nr_irqs; i++, res++)
        if (of_irq_to_resource(dev, i, res) <= 0)
            break;
    return i;
}

void of_irq_init(const dt_match_entry *matches)
{
    LIST_HEAD(intc_desc_list);
    LIST_HEAD(intc_parent_list);
    device_node *np;
    const dt_match_entry *match;

    for_each_matching_node_and_match(np, matches, &match) {
        if (!of_property_read_bool(np, "interrupt-controller") || !of_device_is_available(np))
            continue;
        if (WARN(!match->data, "of_irq_init: no init function for %s\n", match->compatible))
            continue;
        auto *desc = static_cast<of_intc_desc *>(kzalloc(sizeof(of_intc_desc), GFP_KERNEL));
        if (!desc) {
            free_intc_list(&intc_desc_list);
            return;
        }
        desc->irq_init_cb = reinterpret_cast<of_irq_init_fn>(const_cast<void *>(match->data));
        desc->dev = np;
        desc->interrupt_parent = of_parse_phandle(np, "interrupts-extended", 0);
        if (!desc->interrupt_parent)
            desc->interrupt_parent = of_irq_find_parent(np);
        if (desc->interrupt_parent == np)
            desc->interrupt_parent = nullptr;
        list_add_tail(&desc->list, &intc_desc_list);
    }

    // Breadth first from the root controllers: the children of each
    // started controller, in tree order.
    device_node *parent = nullptr;
    while (!list_empty(&intc_desc_list)) {
        list_head *pos, *n;
        list_for_each_safe(pos, n, &intc_desc_list) {
            of_intc_desc *desc = list_entry(pos, of_intc_desc, list);
            if (desc->interrupt_parent != parent)
                continue;
            list_del(&desc->list);
            of_node_set_flag(desc->dev, OF_POPULATED);
            const int ret = desc->irq_init_cb(desc->dev, desc->interrupt_parent);
            if (ret) {
                pr_err("%s: Failed to init %s (%p), parent %p\n", "of_irq_init", of_node_full_name(desc->dev),
                       static_cast<void *>(desc->dev), static_cast<void *>(desc->interrupt_parent));
                of_node_clear_flag(desc->dev, OF_POPULATED);
                kfree(desc);
                continue;
            }
            list_add_tail(&desc->list, &intc_parent_list);
        }
        if (list_empty(&intc_parent_list)) {
            pr_err("of_irq_init: children remain, but no parents\n");
            break;
        }
        of_intc_desc *desc = list_first_entry(&intc_parent_list, of_intc_desc, list);
        list_del(&desc->list);
        parent = desc->dev;
        kfree(desc);
    }
    free_intc_list(&intc_parent_list);
    free_intc_list(&intc_desc_list);
}
