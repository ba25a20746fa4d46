// Interrupt domains: the translation between one controller's hardware
// interrupt numbers and virqs, single-level or stacked into hierarchies.
#pragma once

#include <kovra/fwnode.h>
#include <kovra/irq.h>
#include <kovra/list.h>
#include <kovra/radix-tree.h>
#include <kovra/spinlock.h>

struct device;
struct device_node;
struct irq_affinity_entry;

#define IRQ_DOMAIN_IRQ_SPEC_PARAMS 16

// The firmware description of one interrupt.
struct irq_firmware_spec {
    fwnode_handle *fwnode;
    int cell_count;
    u32 cells[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

// Bus tokens.
enum irq_domain_bus_token {
    DOMAIN_BUS_ANY = 0,
    DOMAIN_BUS_WIRED = 1,
};

// Domain flags.
#define IRQ_DOMAIN_HIER (1u << 0)
#define IRQ_DOMAIN_NAME_OWNED (1u << 1)
#define IRQ_DOMAIN_IPI_PER_CPU_MODE (1u << 2)
#define IRQ_DOMAIN_IPI_SINGLE_MODE (1u << 3)
#define IRQ_DOMAIN_IS_MSI (1u << 4)
#define IRQ_DOMAIN_IS_MSI_REMAP (1u << 5)

struct irq_domain;

struct irq_domain_methods {
    int (*match)(irq_domain *d, device_node *node, irq_domain_bus_token bus_token);
    int (*select)(irq_domain *d, irq_firmware_spec *fwspec, irq_domain_bus_token bus_token);
    int (*map)(irq_domain *d, unsigned int virq, unsigned long hwirq);
    void (*unmap)(irq_domain *d, unsigned int virq);
    int (*xlate)(irq_domain *d, device_node *node, const u32 *intspec, unsigned int intsize,
                 unsigned long *out_hwirq, unsigned int *out_type);
    int (*alloc)(irq_domain *d, unsigned int virq, unsigned int nr_irqs, void *arg);
    void (*free)(irq_domain *d, unsigned int virq, unsigned int nr_irqs);
    int (*activate)(irq_domain *d, irq_data *irqd, bool reserve);
    void (*deactivate)(irq_domain *d, irq_data *irqd);
    int (*translate)(irq_domain *d, irq_firmware_spec *fwspec, unsigned long *out_hwirq,
                     unsigned int *out_type);
};

struct irq_domain {
    list_head link;
    const char *name;
    const irq_domain_methods *methods;
    void *controller_data;
    u32 flags;
    u32 map_count;
    fwnode_handle *fwnode;
    u32 bus_kind;
    void *generic_banks;
    device *pm_device;
    irq_domain *parent;
    unsigned long hwirq_limit;
    u32 linear_size;
    radix_tree_root tree_map;
    struct mutex revmap_mutex;
    irq_data *linear_map[];
};

// A firmware node made up for a controller that has none.
#define IRQCHIP_FWNODE_REAL 0
#define IRQCHIP_FWNODE_NAMED 1
#define IRQCHIP_FWNODE_NAMED_ID 2

struct irqchip_fwnode_record {
    fwnode_handle fwnode;
    int type;
    const char *name;
    phys_addr_t *phys_addr;
};

irq_domain *__irq_domain_create(fwnode_handle *fwnode, unsigned int size, unsigned long hwirq_limit,
                                int direct_max, const irq_domain_methods *methods, void *controller_data);
void __irq_domain_publish(irq_domain *domain);
irq_domain *__irq_domain_add(fwnode_handle *fwnode, unsigned int size, unsigned long hwirq_limit,
                             int direct_max, const irq_domain_methods *methods, void *controller_data);
irq_domain *irq_domain_create_hierarchy(irq_domain *parent, unsigned int flags, unsigned int size,
                                        fwnode_handle *fwnode, const irq_domain_methods *methods,
                                        void *controller_data);
irq_domain *irq_domain_create_simple(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     const irq_domain_methods *methods, void *controller_data);
static inline irq_domain *irq_domain_create_linear(fwnode_handle *fwnode, unsigned int size,
                                                   const irq_domain_methods *methods, void *data)
{
    return __irq_domain_add(fwnode, size, size, 0, methods, data);
}
static inline irq_domain *irq_domain_create_tree(fwnode_handle *fwnode, const irq_domain_methods *methods,
                                                 void *data)
{
    return __irq_domain_add(fwnode, 0, ~0UL, 0, methods, data);
}
void irq_domain_remove(irq_domain *domain);
void irq_domain_update_bus_token(irq_domain *domain, irq_domain_bus_token bus_token);
void irq_set_default_host(irq_domain *domain);
irq_domain *irq_get_default_host();

fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa);
static inline fwnode_handle *irq_domain_alloc_fwnode(phys_addr_t *pa)
{
    return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_REAL, 0, nullptr, pa);
}
void irq_domain_free_fwnode(fwnode_handle *fwnode);

// Mapping.
int irq_domain_associate(irq_domain *domain, unsigned int irq, unsigned long hwirq);
void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count);
unsigned int irq_create_mapping_affinity(irq_domain *domain, unsigned long hwirq,
                                         const irq_affinity_entry *affinity);
static inline unsigned int irq_create_mapping(irq_domain *domain, unsigned long hwirq)
{
    return irq_create_mapping_affinity(domain, hwirq, nullptr);
}
unsigned int irq_create_fwspec_mapping(irq_firmware_spec *fwspec);
void irq_dispose_mapping(unsigned int virq);
irq_desc *__irq_resolve_mapping(irq_domain *domain, unsigned long hwirq, unsigned int *irq);
static inline unsigned int irq_find_mapping(irq_domain *domain, unsigned long hwirq)
{
    unsigned int irq;
    return __irq_resolve_mapping(domain, hwirq, &irq) ? irq : 0;
}
irq_domain *irq_find_matching_fwspec(irq_firmware_spec *fwspec, irq_domain_bus_token bus_token);

// Translation helpers.
int irq_domain_xlate_onecell(irq_domain *d, device_node *node, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(irq_domain *d, device_node *node, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(irq_domain *d, device_node *node, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_translate_onecell(irq_domain *d, irq_firmware_spec *fwspec, unsigned long *out_hwirq,
                                 unsigned int *out_type);
int irq_domain_translate_twocell(irq_domain *d, irq_firmware_spec *fwspec, unsigned long *out_hwirq,
                                 unsigned int *out_type);

// Hierarchy.
int __irq_domain_alloc_irqs(irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
                            bool realloc, const irq_affinity_entry *affinity);
static inline int irq_domain_alloc_irqs(irq_domain *domain, unsigned int nr_irqs, int node, void *arg)
{
    return __irq_domain_alloc_irqs(domain, -1, nr_irqs, node, arg, false, nullptr);
}
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs);
int irq_domain_alloc_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg);
void irq_domain_free_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs);
void irq_domain_free_irqs_common(irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
void irq_domain_free_irqs_top(irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq);
int irq_domain_set_hwirq_and_chip(irq_domain *domain, unsigned int virq, unsigned long hwirq,
                                  irq_chip *chip, void *chip_data);
void irq_domain_set_info(irq_domain *domain, unsigned int virq, unsigned long hwirq, irq_chip *chip,
                         void *chip_data, irq_flow_handler_t handler, void *handler_data,
                         const char *handler_name);
void irq_domain_reset_irq_data(irq_data *irq_data);
int irq_domain_disconnect_hierarchy(irq_domain *domain, unsigned int virq);
int irq_domain_activate_irq(irq_data *irq_data, bool reserve);
void irq_domain_deactivate_irq(irq_data *irq_data);
