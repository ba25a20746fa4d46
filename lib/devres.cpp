// Managed device mappings and region claims: each is recorded with the
// device and undone when its driver detaches.

#include <kovra/bug.h>
#include <kovra/device.h>
#include <kovra/device/devres.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/ioport.h>
#include <kovra/logic_pio.h>
#include <kovra/of_address.h>
#include <asm/io.h>

// ---- Mappings ----

namespace {

// The early device window maps everything Device-nGnRE: a write-combining
// request gets stricter ordering than it asked for, which is correct if
// slower, and the non-posted kind shares it until the window learns other
// attributes.
void *ioremap_kind(phys_addr_t offset, size_t size, devm_ioremap_type type)
{
    switch (type) {
    case DEVM_IOREMAP:
    case DEVM_IOREMAP_WC:
    case DEVM_IOREMAP_NP:
        return ioremap(offset, size);
    case DEVM_IOREMAP_UC:
    default:
        return nullptr;
    }
}

void devm_ioremap_release(device *, void *res) { iounmap(*static_cast<void **>(res)); }

int devm_ioremap_match(device *, void *res, void *match_data) { return *static_cast<void **>(res) == match_data; }

} // namespace

void *__devm_ioremap(device *dev, phys_addr_t offset, size_t size, devm_ioremap_type type)
{
    auto *ptr = static_cast<void **>(
        devres_alloc_node(devm_ioremap_release, sizeof(void *), GFP_KERNEL, dev_to_node(dev)));
    if (!ptr)
        return nullptr;
    void *addr = ioremap_kind(offset, size, type);
    if (!addr) {
        devres_free(ptr);
        return nullptr;
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}

void *devm_ioremap(device *dev, phys_addr_t offset, size_t size)
{
    return __devm_ioremap(dev, offset, size, DEVM_IOREMAP);
}

void *devm_ioremap_uc(device *dev, phys_addr_t offset, size_t size)
{
    return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_UC);
}

void *devm_ioremap_wc(device *dev, phys_addr_t offset, size_t size)
{
    return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_WC);
}

void devm_iounmap(device *dev, void *addr)
{
    WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
    iounmap(addr);
}

void *__devm_ioremap_resource(device *dev, const resource *res, devm_ioremap_type type)
{
    BUG_ON(!dev);
    if (!res || resource_type(res) != RES_TYPE_MEM) {
        dev_err(dev, "invalid resource\n");
        return ERR_PTR<void>(-EINVAL);
    }
    if (type == DEVM_IOREMAP && (res->flags & RES_MEM_NONPOSTED))
        type = DEVM_IOREMAP_NP;

    const u64 size = resource_size(res);
    const char *pretty = res->name ? devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name)
                                   : devm_kstrdup(dev, dev_name(dev), GFP_KERNEL);
    if (!pretty) {
        dev_err(dev, "can't generate pretty name for resource %pR\n", res);
        return ERR_PTR<void>(-ENOMEM);
    }
    if (!devm_request_mem_region(dev, res->start, size, pretty)) {
        dev_err(dev, "can't request region for resource %pR\n", res);
        return ERR_PTR<void>(-EBUSY);
    }
    void *dest = __devm_ioremap(dev, res->start, size, type);
    if (!dest) {
        dev_err(dev, "ioremap failed for resource %pR\n", res);
        devm_release_mem_region(dev, res->start, size);
        return ERR_PTR<void>(-ENOMEM);
    }
    return dest;
}

void *devm_ioremap_resource(device *dev, const resource *res)
{
    return __devm_ioremap_resource(dev, res, DEVM_IOREMAP);
}

void *devm_ioremap_resource_wc(device *dev, const resource *res)
{
    return __devm_ioremap_resource(dev, res, DEVM_IOREMAP_WC);
}

void *devm_of_iomap(device *dev, device_node *node, int index, u64 *size)
{
    resource res;
    if (of_address_to_resource(node, index, &res))
        return ERR_PTR<void>(-EINVAL);
    if (size)
        *size = resource_size(&res);
    return devm_ioremap_resource(dev, &res);
}

// ---- Port mappings ----

namespace {

// Ports live in a fixed window; nothing was mapped, so nothing is undone.
void devm_ioport_map_release(device *, void *) {}

int devm_ioport_map_match(device *, void *res, void *match_data) { return *static_cast<void **>(res) == match_data; }

void *ioport_cookie(unsigned long port)
{
    if (port > MMIO_UPPER_LIMIT)
        return nullptr;
    return reinterpret_cast<void *>(PCI_IOBASE + port);
}

} // namespace

void *devm_ioport_map(device *dev, unsigned long port, unsigned int)
{
    auto *ptr = static_cast<void **>(devres_alloc(devm_ioport_map_release, sizeof(void *), GFP_KERNEL));
    if (!ptr)
        return nullptr;
    void *addr = ioport_cookie(port);
    if (!addr) {
        devres_free(ptr);
        return nullptr;
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}

void devm_ioport_unmap(device *dev, void *addr)
{
    WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, addr));
}

// ---- Write-combining ranges ----

namespace {

// This architecture keeps no write-combining range bookkeeping.
void devm_arch_phys_ac_add_release(device *, void *) {}

struct memtype_wc_devres {
    u64 start;
    u64 size;
};

void devm_arch_io_free_memtype_wc_release(device *, void *) {}

} // namespace

int devm_arch_phys_wc_add(device *dev, unsigned long, unsigned long)
{
    auto *mtrr = static_cast<int *>(devres_alloc(devm_arch_phys_ac_add_release, sizeof(int), GFP_KERNEL));
    if (!mtrr)
        return -ENOMEM;
    *mtrr = 0;
    devres_add(dev, mtrr);
    return 0;
}

int devm_arch_io_reserve_memtype_wc(device *dev, u64 start, u64 size)
{
    auto *dr = static_cast<memtype_wc_devres *>(
        devres_alloc(devm_arch_io_free_memtype_wc_release, sizeof(memtype_wc_devres), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    dr->start = start;
    dr->size = size;
    devres_add(dev, dr);
    return 0;
}

// ---- Managed resource-tree claims ----

namespace {

void devm_resource_release(device *, void *ptr) { release_resource(*static_cast<resource **>(ptr)); }

int devm_resource_match(device *, void *res, void *data) { return *static_cast<resource **>(res) == data; }

struct region_devres {
    resource *parent;
    u64 start;
    u64 n;
};

void devm_region_release(device *, void *res)
{
    auto *this_ = static_cast<region_devres *>(res);
    __release_region(this_->parent, this_->start, this_->n);
}

int devm_region_match(device *, void *res, void *match_data)
{
    auto *this_ = static_cast<region_devres *>(res);
    auto *match = static_cast<region_devres *>(match_data);
    return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

} // namespace

int devm_request_resource(device *dev, resource *root, resource *new_res)
{
    auto *ptr = static_cast<resource **>(devres_alloc(devm_resource_release, sizeof(resource *), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    *ptr = new_res;
    resource *conflict = request_resource_conflict(root, new_res);
    if (conflict) {
        dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", new_res, conflict->name, conflict);
        devres_free(ptr);
        return -EBUSY;
    }
    devres_add(dev, ptr);
    return 0;
}

void devm_release_resource(device *dev, resource *new_res)
{
    WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, new_res));
}

resource *__devm_request_region(device *dev, resource *parent, u64 start, u64 n, const char *name)
{
    auto *dr = static_cast<region_devres *>(devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL));
    if (!dr)
        return nullptr;
    dr->parent = parent;
    dr->start = start;
    dr->n = n;
    resource *res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}

void __devm_release_region(device *dev, resource *parent, u64 start, u64 n)
{
    region_devres match_data = {parent, start, n};
    WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
    __release_region(parent, start, n);
}
