// Interrupt domains: creating and publishing them, the reverse map from
// hardware number to line, plain and hierarchical mappings, translation of
// firmware descriptions and activation of stacked lines.

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/kernel.h>
#include <kovra/errno.h>
#include <kovra/mmzone.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

#include "internals.h"

namespace {

LIST_HEAD(domain_list);
DEFINE_MUTEX(domain_list_mutex);
irq_domain *default_domain;
atomic_t unnamed_domain_count;

const char *irqchip_fwnode_get_name(const fwnode_handle *fwnode)
{
    return container_of(const_cast<fwnode_handle *>(fwnode), &irqchip_fwnode_record::fwnode)->name;
}

const fwnode_operations irqchip_fwnode_ops = {
    .get_name = irqchip_fwnode_get_name,
};

bool is_fwnode_irqchip(const fwnode_handle *fwnode)
{
    return fwnode && fwnode->ops == &irqchip_fwnode_ops;
}

irq_data *lookup_mapping(irq_domain *domain, unsigned long hwirq)
{
    if (hwirq < domain->linear_size)
        return __atomic_load_n(&domain->linear_map[hwirq], __ATOMIC_ACQUIRE);
    return static_cast<irq_data *>(radix_tree_lookup(&domain->tree_map, hwirq));
}

void clear_mapping(irq_domain *domain, unsigned long hwirq)
{
    mutex_guard g(&domain->revmap_mutex);
    if (hwirq < domain->linear_size)
        __atomic_store_n(&domain->linear_map[hwirq], nullptr, __ATOMIC_RELEASE);
    else
        radix_tree_delete(&domain->tree_map, hwirq);
}

bool domain_name_alloc(irq_domain *domain, fwnode_handle *fwnode)
{
    if (is_fwnode_irqchip(fwnode)) {
        auto *rec = container_of(fwnode, &irqchip_fwnode_record::fwnode);
        if (rec->type == IRQCHIP_FWNODE_NAMED || rec->type == IRQCHIP_FWNODE_NAMED_ID) {
            char *name = kasprintf(GFP_KERNEL, "%s", rec->name);
            if (!name)
                return false;
            domain->name = name;
            domain->flags |= IRQ_DOMAIN_NAME_OWNED;
        } else {
            domain->name = rec->name;
        }
        return true;
    }
    if (is_of_node(fwnode)) {
        const char *node_name = fwnode_get_name(fwnode);
        char *name = kasprintf(GFP_KERNEL, "%s", node_name ? node_name : "");
        if (!name)
            return false;
        for (char *p = name; *p; p++)
            if (*p == '/')
                *p = ':';
        domain->name = name;
        domain->flags |= IRQ_DOMAIN_NAME_OWNED;
        return true;
    }
    if (fwnode)
        pr_err("irq: Invalid fwnode type for irqdomain\n");
    char *name = kasprintf(GFP_KERNEL, "unknown-%d", atomic_inc_return(&unnamed_domain_count));
    if (!name)
        return false;
    domain->name = name;
    domain->flags |= IRQ_DOMAIN_NAME_OWNED;
    return true;
}

void domain_free(irq_domain *domain)
{
    if (domain->flags & IRQ_DOMAIN_NAME_OWNED)
        kfree(domain->name);
    kfree(domain);
}

int irq_domain_associate_locked(irq_domain *domain, unsigned int virq, unsigned long hwirq)
    KOVRA_REQUIRES(domain_list_mutex)
{
    if (WARN(hwirq >= domain->hwirq_limit, "error: hwirq 0x%x is too large for %s\n",
             static_cast<unsigned int>(hwirq), domain->name))
        return -EINVAL;
    irq_data *irq_data = irq_get_irq_data(virq);
    if (WARN(!irq_data, "error: virq%i is not allocated", virq))
        return -EINVAL;
    if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
        return -EINVAL;

    irq_data->hwirq = hwirq;
    irq_data->domain = domain;
    if (domain->methods->map) {
        const int ret = domain->methods->map(domain, virq, hwirq);
        if (ret) {
            if (ret != -EPERM)
                pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name,
                        hwirq, virq, ret);
            irq_data->domain = nullptr;
            irq_data->hwirq = 0;
            return ret;
        }
    }
    if (!domain->name && irq_data->chip)
        domain->name = irq_data->chip->name;
    domain->map_count++;
    irq_domain_set_mapping(domain, hwirq, irq_data);
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
    return 0;
}

unsigned int create_mapping_locked(irq_domain *domain, unsigned long hwirq, const irq_affinity_entry *affinity)
    KOVRA_REQUIRES(domain_list_mutex)
{
    const int virq = irq_domain_alloc_descs(-1, 1, hwirq, NUMA_NO_NODE, affinity);
    if (virq <= 0) {
        pr_debug("irq: -> virq allocation failed\n");
        return 0;
    }
    if (irq_domain_associate_locked(domain, static_cast<unsigned int>(virq), hwirq)) {
        irq_free_desc(static_cast<unsigned int>(virq));
        return 0;
    }
    return static_cast<unsigned int>(virq);
}

void free_parent_levels(unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned int i = 0; i < nr_irqs; i++) {
        irq_data *level0 = irq_get_irq_data(virq + i);
        if (!level0)
            continue;
        irq_data *d = level0->parent;
        level0->parent = nullptr;
        while (d) {
            irq_data *next = d->parent;
            kfree(d);
            d = next;
        }
    }
}

int alloc_parent_levels(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned int i = 0; i < nr_irqs; i++) {
        irq_data *d = irq_get_irq_data(virq + i);
        d->domain = domain;
        for (irq_domain *parent = domain->parent; parent; parent = parent->parent) {
            auto *p = static_cast<irq_data *>(kzalloc(sizeof(irq_data), GFP_KERNEL));
            if (!p) {
                free_parent_levels(virq, i + 1);
                return -ENOMEM;
            }
            p->irq = d->irq;
            p->common = d->common;
            p->domain = parent;
            d->parent = p;
            d = p;
        }
    }
    return 0;
}

bool chip_is_error(const irq_chip *chip, long *err)
{
    if (!IS_ERR(chip))
        return false;
    *err = PTR_ERR(chip);
    return true;
}

// Cuts a line's hierarchy where a level declared itself disconnected; every
// level inside the cut must have a chip and none outside it.
int trim_hierarchy(unsigned int virq)
{
    irq_data *irqd = irq_get_irq_data(virq);
    long err = 0;
    if (!irqd->chip || chip_is_error(irqd->chip, &err))
        return -EINVAL;
    irq_data *tail = nullptr;
    for (irq_data *d = irqd; d; d = d->parent) {
        if (!d->parent)
            break;
        irq_data *next = d->parent;
        if (tail) {
            if (next->chip)
                return -EINVAL;
            continue;
        }
        if (!next->chip)
            return -EINVAL;
        if (chip_is_error(next->chip, &err)) {
            if (err != -ENOTCONN)
                return -EINVAL;
            tail = d;
        }
    }
    if (!tail)
        return 0;
    pr_info("irq: IRQ%d: trimming hierarchy from %s\n", virq, tail->parent->domain->name);
    irq_data *d = tail->parent;
    tail->parent = nullptr;
    while (d) {
        irq_data *next = d->parent;
        kfree(d);
        d = next;
    }
    return 0;
}

void insert_irq_levels(unsigned int virq)
{
    for (irq_data *d = irq_get_irq_data(virq); d; d = d->parent) {
        d->domain->map_count++;
        irq_domain_set_mapping(d->domain, d->hwirq, d);
        if (!d->domain->name && d->chip && !IS_ERR(d->chip))
            d->domain->name = d->chip->name;
    }
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
}

void remove_irq_levels(unsigned int virq)
{
    irq_set_status_flags(virq, IRQ_NOREQUEST);
    irq_set_chip_and_handler(virq, nullptr, nullptr);
    for (irq_data *d = irq_get_irq_data(virq); d; d = d->parent) {
        d->domain->map_count--;
        clear_mapping(d->domain, d->hwirq);
    }
}

int alloc_irqs_locked(irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
                      bool realloc, const irq_affinity_entry *affinity) KOVRA_REQUIRES(domain_list_mutex)
{
    int virq;
    if (realloc && irq_base >= 0) {
        virq = irq_base;
    } else {
        virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
        if (virq < 0) {
            pr_debug("irq: cannot allocate IRQ(base %d, count %d)\n", irq_base, nr_irqs);
            return virq;
        }
    }
    const unsigned int first = static_cast<unsigned int>(virq);
    if (alloc_parent_levels(domain, first, nr_irqs)) {
        pr_debug("irq: cannot allocate memory for IRQ%d\n", virq);
        irq_free_descs(first, nr_irqs);
        return -ENOMEM;
    }
    int ret;
    if (!domain->methods->alloc) {
        pr_debug("irq: domain->ops->alloc() is NULL\n");
        ret = -ENOSYS;
    } else {
        ret = domain->methods->alloc(domain, first, nr_irqs, arg);
    }
    for (unsigned int i = 0; !ret && i < nr_irqs; i++)
        ret = trim_hierarchy(first + i);
    if (ret) {
        free_parent_levels(first, nr_irqs);
        irq_free_descs(first, nr_irqs);
        return ret;
    }
    for (unsigned int i = 0; i < nr_irqs; i++)
        insert_irq_levels(first + i);
    return virq;
}

int activate_level(irq_data *d, bool reserve)
{
    if (d->parent) {
        const int ret = activate_level(d->parent, reserve);
        if (ret)
            return ret;
    }
    if (d->domain && d->domain->methods->activate) {
        const int ret = d->domain->methods->activate(d->domain, d, reserve);
        if (ret && d->parent) {
            for (irq_data *p = d->parent; p; p = p->parent)
                if (p->domain && p->domain->methods->deactivate)
                    p->domain->methods->deactivate(p->domain, p);
        }
        return ret;
    }
    return 0;
}

} // namespace

void irq_domain_set_mapping(irq_domain *domain, unsigned long hwirq, irq_data *irq_data)
{
    mutex_guard g(&domain->revmap_mutex);
    if (hwirq < domain->linear_size)
        __atomic_store_n(&domain->linear_map[hwirq], irq_data, __ATOMIC_RELEASE);
    else
        radix_tree_insert(&domain->tree_map, hwirq, irq_data);
}

int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
                           const irq_affinity_entry *affinity)
{
    if (virq >= 0)
        return __irq_alloc_descs(virq, static_cast<unsigned int>(virq), cnt, node, nullptr, affinity);
    // Numbers follow the hardware number where they can; 0 is never used.
    unsigned int hint = static_cast<unsigned int>(hwirq % nr_irqs);
    if (hint == 0)
        hint++;
    virq = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
    if (virq <= 0 && hint > 1)
        virq = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
    return virq;
}

irq_domain *__irq_domain_create(fwnode_handle *fwnode, unsigned int size, unsigned long hwirq_limit,
                                int direct_max, const irq_domain_methods *methods, void *controller_data)
{
    if (WARN_ON(direct_max))
        return nullptr;
    auto *domain = static_cast<irq_domain *>(kzalloc(sizeof(irq_domain) + size * sizeof(irq_data *), GFP_KERNEL));
    if (!domain)
        return nullptr;
    if (!domain_name_alloc(domain, fwnode)) {
        kfree(domain);
        return nullptr;
    }
    domain->fwnode = fwnode;
    fwnode_handle_get(fwnode);
    fwnode_dev_initialized(fwnode, true);
    INIT_RADIX_TREE(&domain->tree_map, GFP_KERNEL);
    mutex_init(&domain->revmap_mutex);
    domain->methods = methods;
    domain->controller_data = controller_data;
    domain->hwirq_limit = hwirq_limit;
    domain->linear_size = size;
    if (methods->alloc)
        domain->flags |= IRQ_DOMAIN_HIER;
    INIT_LIST_HEAD(&domain->link);
    return domain;
}

void __irq_domain_publish(irq_domain *domain)
{
    mutex_guard g(&domain_list_mutex);
    list_add(&domain->link, &domain_list);
    pr_debug("irq: Added domain %s\n", domain->name);
}

irq_domain *__irq_domain_add(fwnode_handle *fwnode, unsigned int size, unsigned long hwirq_limit,
                             int direct_max, const irq_domain_methods *methods, void *controller_data)
{
    irq_domain *domain = __irq_domain_create(fwnode, size, hwirq_limit, direct_max, methods, controller_data);
    if (domain)
        __irq_domain_publish(domain);
    return domain;
}

irq_domain *irq_domain_create_hierarchy(irq_domain *parent, unsigned int flags, unsigned int size,
                                        fwnode_handle *fwnode, const irq_domain_methods *methods,
                                        void *controller_data)
{
    irq_domain *domain = size ? __irq_domain_create(fwnode, size, size, 0, methods, controller_data)
                              : __irq_domain_create(fwnode, 0, ~0UL, 0, methods, controller_data);
    if (!domain)
        return nullptr;
    domain->parent = parent;
    domain->flags |= flags;
    __irq_domain_publish(domain);
    return domain;
}

irq_domain *irq_domain_create_simple(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     const irq_domain_methods *methods, void *controller_data)
{
    irq_domain *domain = __irq_domain_add(fwnode, size, size, 0, methods, controller_data);
    if (!domain)
        return nullptr;
    if (first_irq > 0) {
        const int ret = __irq_alloc_descs(static_cast<int>(first_irq), first_irq, size, NUMA_NO_NODE, nullptr, nullptr);
        if (ret < 0)
            pr_info("irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", first_irq);
        irq_domain_associate_many(domain, first_irq, 0, static_cast<int>(size));
    }
    return domain;
}

void irq_domain_remove(irq_domain *domain)
{
    {
        mutex_guard g(&domain_list_mutex);
        WARN_ON(!radix_tree_empty(&domain->tree_map));
        list_del(&domain->link);
        if (default_domain == domain)
            default_domain = nullptr;
    }
    pr_debug("irq: Removed domain %s\n", domain->name);
    fwnode_dev_initialized(domain->fwnode, false);
    fwnode_handle_put(domain->fwnode);
    domain_free(domain);
}

void irq_domain_update_bus_token(irq_domain *domain, irq_domain_bus_token bus_token)
{
    if (domain->bus_kind == static_cast<u32>(bus_token))
        return;
    mutex_guard g(&domain_list_mutex);
    domain->bus_kind = bus_token;
    char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, static_cast<int>(bus_token));
    if (!name)
        return;
    if (domain->flags & IRQ_DOMAIN_NAME_OWNED)
        kfree(domain->name);
    domain->name = name;
    domain->flags |= IRQ_DOMAIN_NAME_OWNED;
}

void irq_set_default_host(irq_domain *domain)
{
    pr_debug("irq: Default domain set to @0x%p\n", static_cast<void *>(domain));
    default_domain = domain;
}

irq_domain *irq_get_default_host()
{
    return default_domain;
}

fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa)
{
    auto *rec = static_cast<irqchip_fwnode_record *>(kzalloc(sizeof(irqchip_fwnode_record), GFP_KERNEL));
    if (!rec)
        return nullptr;
    char *n;
    if (type == IRQCHIP_FWNODE_NAMED)
        n = kasprintf(GFP_KERNEL, "%s", name);
    else if (type == IRQCHIP_FWNODE_NAMED_ID)
        n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
    else
        n = kasprintf(GFP_KERNEL, "irqchip@%pa", static_cast<void *>(pa));
    if (!n) {
        kfree(rec);
        return nullptr;
    }
    rec->type = static_cast<int>(type);
    rec->name = n;
    rec->phys_addr = pa;
    rec->fwnode.ops = &irqchip_fwnode_ops;
    return &rec->fwnode;
}

void irq_domain_free_fwnode(fwnode_handle *fwnode)
{
    if (WARN_ON(!is_fwnode_irqchip(fwnode)))
        return;
    auto *rec = container_of(fwnode, &irqchip_fwnode_record::fwnode);
    kfree(rec->name);
    kfree(rec);
}

int irq_domain_associate(irq_domain *domain, unsigned int irq, unsigned long hwirq)
{
    mutex_guard g(&domain_list_mutex);
    return irq_domain_associate_locked(domain, irq, hwirq);
}

void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count)
{
    pr_debug("irq: %s(%s, irqbase=%i, hwbase=%i, count=%i)\n", __func__, domain->name, irq_base,
             static_cast<int>(hwirq_base), count);
    for (int i = 0; i < count; i++)
        irq_domain_associate(domain, irq_base + static_cast<unsigned int>(i), hwirq_base + static_cast<unsigned long>(i));
}

unsigned int irq_create_mapping_affinity(irq_domain *domain, unsigned long hwirq,
                                         const irq_affinity_entry *affinity)
{
    if (!domain)
        domain = default_domain;
    if (!domain) {
        WARN(1, "%s(, %lx) called with NULL domain\n", __func__, hwirq);
        return 0;
    }
    mutex_guard g(&domain_list_mutex);
    const unsigned int existing = irq_find_mapping(domain, hwirq);
    if (existing) {
        pr_debug("irq: existing mapping on virq %d\n", existing);
        return existing;
    }
    pr_debug("irq: irq_create_mapping(0x%p, 0x%lx)\n", static_cast<void *>(domain), hwirq);
    return create_mapping_locked(domain, hwirq, affinity);
}

irq_domain *irq_find_matching_fwspec(irq_firmware_spec *fwspec, irq_domain_bus_token bus_token)
{
    fwnode_handle *fwnode = fwspec->fwnode;
    mutex_guard g(&domain_list_mutex);
    for (irq_domain &h : list_entries(&domain_list, &irq_domain::link)) {
        int rc;
        if (h.methods->select && fwspec->cell_count)
            rc = h.methods->select(&h, fwspec, bus_token);
        else if (h.methods->match)
            rc = h.methods->match(&h, nullptr, bus_token);
        else
            rc = fwnode && h.fwnode == fwnode &&
                 (bus_token == DOMAIN_BUS_ANY || h.bus_kind == static_cast<u32>(bus_token));
        if (rc)
            return &h;
    }
    return nullptr;
}

namespace {

int translate_fwspec(irq_domain *d, irq_firmware_spec *fwspec, unsigned long *hwirq, unsigned int *type)
{
    if (d->methods->translate)
        return d->methods->translate(d, fwspec, hwirq, type);
    if (d->methods->xlate)
        return d->methods->xlate(d, nullptr, fwspec->cells, static_cast<unsigned int>(fwspec->cell_count),
                                 hwirq, type);
    *hwirq = fwspec->cells[0];
    *type = IRQ_TYPE_NONE;
    return 0;
}

} // namespace

unsigned int irq_create_fwspec_mapping(irq_firmware_spec *fwspec)
{
    irq_domain *domain;
    if (fwspec->fwnode) {
        domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
        if (!domain)
            domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
    } else {
        domain = default_domain;
    }
    if (!domain) {
        const char *name = fwnode_get_name(fwspec->fwnode);
        pr_warn("irq: no irq domain found for %s !\n", name ? name : "<no-node>");
        return 0;
    }

    unsigned long hwirq;
    unsigned int type = IRQ_TYPE_NONE;
    if (translate_fwspec(domain, fwspec, &hwirq, &type))
        return 0;
    if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
        type &= IRQ_TYPE_SENSE_MASK;

    mutex_guard g(&domain_list_mutex);
    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (virq) {
        irq_data *d = irq_get_irq_data(virq);
        if (type == IRQ_TYPE_NONE || type == irqd_get_trigger_type(d))
            return virq;
        if (irqd_get_trigger_type(d) == IRQ_TYPE_NONE) {
            irqd_set_trigger_type(d, type);
            return virq;
        }
        pr_warn("irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, domain->name);
        return 0;
    }

    if (domain->flags & IRQ_DOMAIN_HIER) {
        const int ret = alloc_irqs_locked(domain, -1, 1, NUMA_NO_NODE, fwspec, false, nullptr);
        if (ret <= 0)
            return 0;
        virq = static_cast<unsigned int>(ret);
    } else {
        virq = create_mapping_locked(domain, hwirq, nullptr);
        if (!virq)
            return 0;
    }
    irq_data *d = irq_get_irq_data(virq);
    irqd_set_trigger_type(d, type);
    return virq;
}

void irq_dispose_mapping(unsigned int virq)
{
    irq_data *d = irq_get_irq_data(virq);
    if (!virq || !d)
        return;
    irq_domain *domain = d->domain;
    if (WARN_ON(!domain))
        return;
    if (domain->flags & IRQ_DOMAIN_HIER) {
        irq_domain_free_irqs(virq, 1);
        return;
    }
    {
        mutex_guard g(&domain_list_mutex);
        if (WARN(!d || d->domain != domain, "virq%i doesn't exist; cannot disassociate\n", virq))
            return;
        const unsigned long hwirq = d->hwirq;
        irq_set_status_flags(virq, IRQ_NOREQUEST);
        irq_set_chip_and_handler(virq, nullptr, nullptr);
        if (domain->methods->unmap)
            domain->methods->unmap(domain, virq);
        d->domain = nullptr;
        d->hwirq = 0;
        domain->map_count--;
        clear_mapping(domain, hwirq);
    }
    irq_free_desc(virq);
}

irq_desc *__irq_resolve_mapping(irq_domain *domain, unsigned long hwirq, unsigned int *irq)
{
    if (!domain)
        domain = default_domain;
    if (!domain)
        return nullptr;
    rcu_read_guard g;
    irq_data *data = lookup_mapping(domain, hwirq);
    if (!data)
        return nullptr;
    if (irq)
        *irq = data->irq;
    return irq_data_to_desc(data);
}

int irq_domain_xlate_onecell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = IRQ_TYPE_NONE;
    return 0;
}

int irq_domain_xlate_twocell(irq_domain *d, device_node *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type)
{
    irq_firmware_spec fwspec{};
    fwspec.cell_count = static_cast<int>(min(intsize, static_cast<unsigned int>(IRQ_DOMAIN_IRQ_SPEC_PARAMS)));
    memcpy(fwspec.cells, intspec, fwspec.cell_count * sizeof(u32));
    return irq_domain_translate_twocell(d, &fwspec, out_hwirq, out_type);
}

int irq_domain_xlate_onetwocell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
    return 0;
}

int irq_domain_translate_onecell(irq_domain *, irq_firmware_spec *fwspec, unsigned long *out_hwirq,
                                 unsigned int *out_type)
{
    if (WARN_ON(fwspec->cell_count < 1))
        return -EINVAL;
    *out_hwirq = fwspec->cells[0];
    *out_type = IRQ_TYPE_NONE;
    return 0;
}

int irq_domain_translate_twocell(irq_domain *, irq_firmware_spec *fwspec, unsigned long *out_hwirq,
                                 unsigned int *out_type)
{
    if (WARN_ON(fwspec->cell_count < 2))
        return -EINVAL;
    *out_hwirq = fwspec->cells[0];
    *out_type = fwspec->cells[1] & IRQ_TYPE_SENSE_MASK;
    return 0;
}

int __irq_domain_alloc_irqs(irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
                            bool realloc, const irq_affinity_entry *affinity)
{
    if (!domain) {
        domain = default_domain;
        if (WARN(!domain, "domain is NULL; cannot allocate IRQ\n"))
            return -EINVAL;
    }
    mutex_guard g(&domain_list_mutex);
    return alloc_irqs_locked(domain, irq_base, nr_irqs, node, arg, realloc, affinity);
}

void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
    irq_data *data = irq_get_irq_data(virq);
    if (WARN(!data || !data->domain || !data->domain->methods->free, "NULL pointer, cannot free irq\n"))
        return;
    irq_domain *domain = data->domain;
    {
        mutex_guard g(&domain_list_mutex);
        for (unsigned int i = 0; i < nr_irqs; i++)
            remove_irq_levels(virq + i);
        domain->methods->free(domain, virq, nr_irqs);
    }
    free_parent_levels(virq, nr_irqs);
    irq_free_descs(virq, nr_irqs);
}

int irq_domain_alloc_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg)
{
    if (!domain->parent)
        return -ENOSYS;
    irq_domain *parent = domain->parent;
    return parent->methods->alloc ? parent->methods->alloc(parent, irq_base, nr_irqs, arg) : -ENOSYS;
}

void irq_domain_free_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
    if (domain->parent && domain->parent->methods->free)
        domain->parent->methods->free(domain->parent, irq_base, nr_irqs);
}

void irq_domain_free_irqs_common(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned int i = 0; i < nr_irqs; i++) {
        irq_data *d = irq_domain_get_irq_data(domain, virq + i);
        if (d)
            irq_domain_reset_irq_data(d);
    }
    irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

void irq_domain_free_irqs_top(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned int i = 0; i < nr_irqs; i++) {
        irq_set_handler_data(virq + i, nullptr);
        irq_set_handler(virq + i, nullptr);
    }
    irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq)
{
    for (irq_data *d = irq_get_irq_data(virq); d; d = d->parent)
        if (d->domain == domain)
            return d;
    return nullptr;
}

int irq_domain_set_hwirq_and_chip(irq_domain *domain, unsigned int virq, unsigned long hwirq,
                                  irq_chip *chip, void *chip_data)
{
    irq_data *d = irq_domain_get_irq_data(domain, virq);
    if (!d)
        return -ENOENT;
    d->hwirq = hwirq;
    d->chip = chip ? chip : &none_chip;
    d->chip_data = chip_data;
    return 0;
}

void irq_domain_set_info(irq_domain *domain, unsigned int virq, unsigned long hwirq, irq_chip *chip,
                         void *chip_data, irq_flow_handler_t handler, void *handler_data,
                         const char *handler_name)
{
    irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
    __irq_set_handler(virq, handler, 0, handler_name);
    irq_set_handler_data(virq, handler_data);
}

void irq_domain_reset_irq_data(irq_data *irq_data)
{
    irq_data->hwirq = 0;
    irq_data->chip = &none_chip;
    irq_data->chip_data = nullptr;
}

int irq_domain_disconnect_hierarchy(irq_domain *domain, unsigned int virq)
{
    irq_data *d = irq_domain_get_irq_data(domain, virq);
    if (!d)
        return -EINVAL;
    d->chip = ERR_PTR<irq_chip>(-ENOTCONN);
    return 0;
}

int irq_domain_activate_irq(irq_data *irq_data, bool reserve)
{
    if (irqd_test(irq_data, IRQ_STATE_ACTIVATED))
        return 0;
    const int ret = activate_level(irq_data, reserve);
    if (!ret)
        irqd_set(irq_data, IRQ_STATE_ACTIVATED);
    return ret;
}

void irq_domain_deactivate_irq(irq_data *irq_data)
{
    if (!irqd_test(irq_data, IRQ_STATE_ACTIVATED))
        return;
    for (struct irq_data *d = irq_data; d; d = d->parent)
        if (d->domain && d->domain->methods->deactivate)
            d->domain->methods->deactivate(d->domain, d);
    irqd_clear(irq_data, IRQ_STATE_ACTIVATED);
}
