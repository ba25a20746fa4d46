// Managed device resources: records on a device's resource list that the
// driver core undoes, newest first, when the driver detaches or its probe
// fails.
#pragma once

#include <kovra/gfp.h>
#include <kovra/mmzone.h>
#include <kovra/types.h>

#include <stdarg.h>

struct device;

typedef void (*dr_release_t)(device *dev, void *res);
typedef int (*dr_match_t)(device *dev, void *res, void *match_data);

// The payload starts this far into a node, aligned for DMA buffers.
inline constexpr size_t DEVRES_HEADER_SIZE = 128;

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name);
#define devres_alloc(release, size, gfp) __devres_alloc_node(release, size, gfp, NUMA_NO_NODE, #release)
#define devres_alloc_node(release, size, gfp, nid) __devres_alloc_node(release, size, gfp, nid, #release)
void devres_free(void *res);
void devres_add(device *dev, void *res);
void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data);
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(device *, void *, void *), void *data);
int devres_release_all(device *dev);

void *devres_open_group(device *dev, void *id, gfp_t gfp);
void devres_close_group(device *dev, void *id);
void devres_remove_group(device *dev, void *id);
int devres_release_group(device *dev, void *id);

void *devm_kmalloc(device *dev, size_t size, gfp_t gfp);
static inline void *devm_kzalloc(device *dev, size_t size, gfp_t gfp)
{
    return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}
void *devm_krealloc(device *dev, void *ptr, size_t new_size, gfp_t gfp);
void devm_kfree(device *dev, const void *p);
char *devm_kstrdup(device *dev, const char *s, gfp_t gfp);
const char *devm_kstrdup_const(device *dev, const char *s, gfp_t gfp);
void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp);
char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap);
__attribute__((format(printf, 3, 4))) char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...);

int devm_add_action(device *dev, void (*action)(void *), void *data);
void devm_remove_action(device *dev, void (*action)(void *), void *data);
void devm_release_action(device *dev, void (*action)(void *), void *data);

unsigned long devm_get_free_pages(device *dev, gfp_t gfp, unsigned int order);
void devm_free_pages(device *dev, unsigned long addr);
void *__devm_alloc_percpu(device *dev, size_t size, size_t align);
void devm_free_percpu(device *dev, void *pdata);

// Managed device mappings.
struct resource;
struct device_node;

enum devm_ioremap_type {
    DEVM_IOREMAP = 0,
    DEVM_IOREMAP_UC,
    DEVM_IOREMAP_WC,
    DEVM_IOREMAP_NP,
};

void *__devm_ioremap(device *dev, phys_addr_t offset, size_t size, devm_ioremap_type type);
void *devm_ioremap(device *dev, phys_addr_t offset, size_t size);
void *devm_ioremap_uc(device *dev, phys_addr_t offset, size_t size);
void *devm_ioremap_wc(device *dev, phys_addr_t offset, size_t size);
void devm_iounmap(device *dev, void *addr);
void *__devm_ioremap_resource(device *dev, const resource *res, devm_ioremap_type type);
void *devm_ioremap_resource(device *dev, const resource *res);
void *devm_ioremap_resource_wc(device *dev, const resource *res);
void *devm_of_iomap(device *dev, device_node *node, int index, u64 *size);
void *devm_ioport_map(device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(device *dev, void *addr);
int devm_arch_phys_wc_add(device *dev, unsigned long base, unsigned long size);
int devm_arch_io_reserve_memtype_wc(device *dev, u64 start, u64 size);
