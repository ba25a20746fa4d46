#include "of_env.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include <kovra/amba/bus.h>
#include <kovra/slab.h>
#include <kovra/vsprintf.h>

#include "../../../drivers/irqchip/irqchip.h"

extern "C" {
int fdt_create(void *buf, int bufsize);
int fdt_finish_reservemap(void *fdt);
int fdt_begin_node(void *fdt, const char *name);
int fdt_end_node(void *fdt);
int fdt_finish(void *fdt);
}

namespace {

const char *flat_name(const fwnode_handle *)
{
    return "flat";
}

std::vector<std::unique_ptr<u64[]>> tree_blocks;

void *host_tree_alloc(u64 size, u64)
{
    tree_blocks.emplace_back(new u64[(size + 7) / 8]());
    return tree_blocks.back().get();
}

std::vector<fwnode_handle *> domains;
std::map<int, std::unique_ptr<flat_of_node>> flat_nodes;
irq_domain fake_domain;
unsigned int next_virq = 32;

struct env_device {
    platform_device pdev;
    std::string name;
};
std::vector<env_device *> devices;

} // namespace

const fwnode_operations of_fwnode_ops = {.get_name = flat_name};
void *of_boot_blob;

const void *of_env_board_blob()
{
    static std::vector<u64> blob;
    if (blob.empty()) {
        std::ifstream in(KOVRA_OF_TEST_DTB, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(bytes.empty());
        blob.resize((bytes.size() + 7) / 8);
        memcpy(blob.data(), bytes.data(), bytes.size());
    }
    return blob.data();
}

device_node *of_env_unflatten(const void *blob)
{
    tree_blocks.clear();
    of_root = of_chosen = of_aliases_node = of_stdout_node = nullptr;
    of_stdout_opts = nullptr;
    INIT_LIST_HEAD(&of_alias_list);
    memset(of_phandle_slots, 0, sizeof(of_phandle_slots));
    of_boot_blob = const_cast<void *>(blob);
    __unflatten_device_tree(blob, nullptr, &of_root, host_tree_alloc, false);
    of_alias_scan(host_tree_alloc);
    return of_root;
}

std::vector<u64> of_env_nested_blob(int depth)
{
    std::vector<u64> buf(8192);
    void *fdt = buf.data();
    fdt_create(fdt, static_cast<int>(buf.size() * 8));
    fdt_finish_reservemap(fdt);
    fdt_begin_node(fdt, "");
    for (int i = 0; i < depth; i++) {
        char name[16];
        snprintf(name, sizeof(name), "n%d", i + 1);
        fdt_begin_node(fdt, name);
    }
    for (int i = 0; i <= depth; i++)
        fdt_end_node(fdt);
    fdt_finish(fdt);
    return buf;
}

void of_env_reset_domains()
{
    domains.clear();
    next_virq = 32;
    of_env_last_fwspec = {};
}

void of_env_add_domain(fwnode_handle *fwnode)
{
    domains.push_back(fwnode);
}

irq_firmware_spec of_env_last_fwspec;

fwnode_handle *of_env_flat_fwnode(int offset)
{
    return of_fwnode_handle(of_flat_node_get(offset));
}

flat_of_node *of_flat_node_get(int offset)
{
    std::unique_ptr<flat_of_node> &node = flat_nodes[offset];
    if (!node) {
        node = std::make_unique<flat_of_node>();
        node->fwnode.ops = &of_fwnode_ops;
        node->offset = offset;
    }
    return node.get();
}

irq_domain *irq_find_matching_fwspec(irq_firmware_spec *fwspec, irq_domain_bus_token)
{
    for (fwnode_handle *f : domains)
        if (f == fwspec->fwnode)
            return &fake_domain;
    return nullptr;
}

unsigned int irq_create_fwspec_mapping(irq_firmware_spec *fwspec)
{
    of_env_last_fwspec = *fwspec;
    return irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY) ? next_virq++ : 0;
}

irq_data *irq_get_irq_data(unsigned int)
{
    return nullptr;
}

std::vector<std::pair<u64, u64>> of_env_ioremaps;

void *ioremap(phys_addr_t phys, size_t size)
{
    of_env_ioremaps.emplace_back(phys, size);
    return reinterpret_cast<void *>(0x1000);
}

// AMBA devices are not modelled: creating one fails, so PrimeCell nodes get
// no device.
amba_device *amba_device_alloc(const char *, u64, size_t) { return nullptr; }
int amba_device_add(amba_device *, resource *) { return -ENODEV; }
void amba_device_put(amba_device *) {}
resource iomem_resource;

// The platform bus.

bus_type platform_bus_type = {"platform"};
device platform_bus;
int of_env_sync_state_paused;

void device_links_supplier_sync_state_pause()
{
    of_env_sync_state_paused++;
}

void device_links_supplier_sync_state_resume()
{
    of_env_sync_state_paused--;
}

platform_device *platform_device_alloc(const char *name, int id)
{
    auto *d = new env_device{};
    d->pdev.name = name;
    d->pdev.id = id;
    d->pdev.dev.dma_mask = nullptr;
    return &d->pdev;
}

static env_device *env_of(platform_device *pdev)
{
    return reinterpret_cast<env_device *>(pdev);
}

void platform_device_put(platform_device *pdev)
{
    kfree(pdev->resource);
    delete env_of(pdev);
}

void platform_device_unregister(platform_device *pdev)
{
    std::erase(devices, env_of(pdev));
    platform_device_put(pdev);
}

const char *dev_name(const device *dev)
{
    return env_of(to_platform_device(const_cast<device *>(dev)))->name.c_str();
}

int dev_set_name(device *dev, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    env_of(to_platform_device(dev))->name = buf;
    return 0;
}

int device_add(device *dev)
{
    devices.push_back(env_of(to_platform_device(dev)));
    return 0;
}

int device_for_each_child(device *parent, void *data, int (*fn)(device *, void *))
{
    std::vector<env_device *> snapshot = devices;
    for (env_device *d : snapshot)
        if (d->pdev.dev.parent == parent)
            if (int rc = fn(&d->pdev.dev, data))
                return rc;
    return 0;
}

int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *, void *))
{
    std::vector<env_device *> snapshot = devices;
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it)
        if ((*it)->pdev.dev.parent == parent)
            if (int rc = fn(&(*it)->pdev.dev, data))
                return rc;
    return 0;
}

device *bus_find_device_by_of_node(const bus_type *bus, const device_node *np)
{
    for (env_device *d : devices)
        if (d->pdev.dev.bus == bus && d->pdev.dev.of_node == np)
            return &d->pdev.dev;
    return nullptr;
}

std::vector<platform_device *> of_env_devices()
{
    std::vector<platform_device *> out;
    for (env_device *d : devices)
        out.push_back(&d->pdev);
    return out;
}

std::vector<std::string> of_env_device_names()
{
    std::vector<std::string> out;
    for (env_device *d : devices)
        out.push_back(d->name);
    return out;
}

void of_env_reset_devices()
{
    for (env_device *d : devices)
        platform_device_put(&d->pdev);
    devices.clear();
    of_env_sync_state_paused = 0;
}

void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    abort();
}
