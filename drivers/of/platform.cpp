// Turning device-tree nodes into platform devices: every enabled node with
// a "compatible" below the root or below a bus node gets one, named after
// its translated register address.

#define pr_fmt(fmt) "OF: " fmt

#include <kovra/amba/bus.h>
#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/init.h>
#include <kovra/mmzone.h>
#include <kovra/of_address.h>
#include <kovra/of_platform.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

#include "of_private.h"

#define DT_MATCH_COMPATIBLE(c) {"", "", c, nullptr}
#define DT_MATCH_END {"", "", "", nullptr}

const dt_match_entry of_default_bus_match_table[] = {
    DT_MATCH_COMPATIBLE("simple-bus"),
    DT_MATCH_COMPATIBLE("simple-mfd"),
    DT_MATCH_COMPATIBLE("isa"),
    DT_MATCH_COMPATIBLE("arm,amba-bus"),
    DT_MATCH_END,
};

namespace {

constexpr dt_match_entry of_skipped_node_table[] = {
    DT_MATCH_COMPATIBLE("operating-points-v2"),
    DT_MATCH_END,
};

constexpr dt_match_entry reserved_mem_matches[] = {
    DT_MATCH_COMPATIBLE("phram"),       DT_MATCH_COMPATIBLE("qcom,rmtfs-mem"), DT_MATCH_COMPATIBLE("qcom,cmd-db"),
    DT_MATCH_COMPATIBLE("qcom,smem"),   DT_MATCH_COMPATIBLE("ramoops"),        DT_MATCH_COMPATIBLE("nvmem-rmem"),
    DT_MATCH_COMPATIBLE("google,open-dice"), DT_MATCH_END,
};

constexpr size_t BUS_ID_SIZE = 256;

int node_name_len(const device_node *np)
{
    return static_cast<int>(strchrnul(np->full_name, '@') - np->full_name);
}

const char *kbasename(const char *path)
{
    const char *tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

// Walks up from the node until an ancestor (or the node) has a translatable
// address, which makes the name unique; the unit names passed on the way
// are kept behind it.
void of_device_make_bus_id(device *dev)
{
    char name[BUS_ID_SIZE] = "";
    char tmp[BUS_ID_SIZE];
    for (device_node *node = dev->of_node; node->parent; node = node->parent) {
        const auto *reg = static_cast<const __be32 *>(of_get_property(node, "reg", nullptr));
        u64 addr;
        if (reg && (addr = of_translate_address(node, reg)) != DT_ADDR_INVALID) {
            const unsigned long long a = addr;
            const int nlen = node_name_len(node);
            u32 mask;
            int n;
            if (!of_property_read_u32(node, "mask", &mask))
                n = snprintf(tmp, sizeof(tmp), "%llx.%x.%.*s", a, ffs(static_cast<int>(mask)) - 1, nlen,
                             node->full_name);
            else
                n = snprintf(tmp, sizeof(tmp), "%llx.%.*s", a, nlen, node->full_name);
            if (name[0] && n >= 0 && static_cast<size_t>(n) < sizeof(tmp))
                snprintf(tmp + n, sizeof(tmp) - static_cast<size_t>(n), ":%s", name);
            dev_set_name(dev, "%s", tmp);
            return;
        }
        if (name[0])
            snprintf(tmp, sizeof(tmp), "%s:%s", kbasename(node->full_name), name);
        else
            snprintf(tmp, sizeof(tmp), "%s", kbasename(node->full_name));
        memcpy(name, tmp, sizeof(name));
    }
    dev_set_name(dev, "%s", name);
}

int of_address_count(device_node *np)
{
    resource res;
    int count = 0;
    while (!of_address_to_resource(np, count, &res))
        count++;
    return count;
}

const of_dev_auxdata *of_dev_lookup(const of_dev_auxdata *lookup, device_node *np)
{
    if (!lookup)
        return nullptr;
    int compatible = 0;
    for (const of_dev_auxdata *auxdata = lookup; auxdata->compatible; auxdata++) {
        if (!of_device_is_compatible(np, auxdata->compatible))
            continue;
        compatible++;
        resource res;
        if (!of_address_to_resource(np, 0, &res) && res.start != auxdata->phys_addr)
            continue;
        pr_debug("%s: devname=%s\n", of_node_full_name(np), auxdata->name);
        return auxdata;
    }
    if (!compatible)
        return nullptr;
    for (const of_dev_auxdata *auxdata = lookup; auxdata->compatible; auxdata++) {
        if (!of_device_is_compatible(np, auxdata->compatible))
            continue;
        if (!auxdata->phys_addr && !auxdata->name) {
            pr_debug("%s: compatible match\n", of_node_full_name(np));
            return auxdata;
        }
    }
    return nullptr;
}

// A PrimeCell node becomes a device of the AMBA bus; its ids are read by
// the bus unless the node presets them.
amba_device *of_amba_device_create(device_node *node, const char *bus_id, void *platform_data, device *parent)
{
    if (!of_device_is_available(node) || of_node_test_and_set_flag(node, OF_POPULATED))
        return nullptr;
    amba_device *dev = amba_device_alloc(nullptr, 0, 0);
    if (!dev)
        goto err_clear_flag;
    dev->dev.coherent_dma_mask = 0xffffffffULL;
    dev->dev.of_node = of_node_get(node);
    dev->dev.fwnode = of_fwnode_handle(node);
    dev->dev.parent = parent ? parent : &platform_bus;
    dev->dev.platform_data = platform_data;
    if (bus_id)
        dev_set_name(&dev->dev, "%s", bus_id);
    else
        of_device_make_bus_id(&dev->dev);
    dev->res.name = dev_name(&dev->dev);
    of_property_read_u32(node, "arm,primecell-periphid", &dev->periphid);
    if (of_address_to_resource(node, 0, &dev->res)) {
        pr_err("amba: of_address_to_resource() failed (%d) for %pOF\n", -EINVAL, node);
        goto err_free;
    }
    dev->res.name = dev_name(&dev->dev);
    {
        const int ret = amba_device_add(dev, &iomem_resource);
        if (ret) {
            pr_err("amba_device_add() failed (%d) for %pOF\n", ret, node);
            goto err_free;
        }
    }
    return dev;
err_free:
    amba_device_put(dev);
err_clear_flag:
    of_node_clear_flag(node, OF_POPULATED);
    return nullptr;
}

int of_platform_bus_create(device_node *bus, const dt_match_entry *matches, const of_dev_auxdata *lookup,
                           device *parent, bool strict)
{
    if (strict && !of_get_property(bus, "compatible", nullptr)) {
        pr_debug("%s() - skipping %s, no compatible prop\n", __func__, of_node_full_name(bus));
        return 0;
    }
    if (of_match_node(of_skipped_node_table, bus)) {
        pr_debug("%s() - skipping %s node\n", __func__, of_node_full_name(bus));
        return 0;
    }
    if (of_node_check_flag(bus, OF_POPULATED_BUS)) {
        pr_debug("%s() - skipping %s, already populated\n", __func__, of_node_full_name(bus));
        return 0;
    }
    const char *bus_id = nullptr;
    void *platform_data = nullptr;
    if (const of_dev_auxdata *auxdata = of_dev_lookup(lookup, bus)) {
        bus_id = auxdata->name;
        platform_data = auxdata->platform_data;
    }
    if (of_device_is_compatible(bus, "arm,primecell")) {
        // AMBA devices have no children to walk.
        of_amba_device_create(bus, bus_id, platform_data, parent);
        return 0;
    }

    platform_device *dev = of_platform_device_create_pdata(bus, bus_id, platform_data, parent);
    if (!dev || !of_match_node(matches, bus))
        return 0;
    int rc = 0;
    device_node *child;
    for_each_child_of_node(bus, child) {
        pr_debug("   create child: %s\n", of_node_full_name(child));
        rc = of_platform_bus_create(child, matches, lookup, &dev->dev, strict);
        if (rc)
            break;
    }
    of_node_set_flag(bus, OF_POPULATED_BUS);
    return rc;
}

ssize_t of_modalias(const device_node *np, char *str, ssize_t len)
{
    const char *type = static_cast<const char *>(of_get_property(np, "device_type", nullptr));
    ssize_t csize = snprintf(str, len > 0 ? static_cast<size_t>(len) : 0, "of:N%.*s%c%s", node_name_len(np),
                             np->full_name, 'T', type);
    ssize_t tsize = csize;
    len -= csize;
    if (str && len > 0)
        str += csize;
    const property *p;
    const char *compat;
    of_property_for_each_string(np, "compatible", p, compat) {
        csize = static_cast<ssize_t>(strlen(compat)) + 1;
        tsize += csize;
        if (csize >= len)
            continue;
        csize = snprintf(str, static_cast<size_t>(len), "C%s", compat);
        for (char *c = str; (c = strchr(c, ' '));)
            *c++ = '_';
        len -= csize;
        str += csize;
    }
    return tsize;
}

} // namespace

platform_device *of_device_alloc(device_node *np, const char *bus_id, device *parent)
{
    platform_device *dev = platform_device_alloc("", PLATFORM_DEVID_NONE);
    if (!dev)
        return nullptr;
    const int num_reg = of_address_count(np);
    if (num_reg) {
        auto *res = static_cast<resource *>(kcalloc(static_cast<size_t>(num_reg), sizeof(resource), GFP_KERNEL));
        if (!res) {
            platform_device_put(dev);
            return nullptr;
        }
        dev->num_resources = static_cast<u32>(num_reg);
        dev->resource = res;
        for (int i = 0; i < num_reg; i++)
            WARN_ON(of_address_to_resource(np, i, &res[i]));
    }
    dev->dev.of_node = np;
    dev->dev.fwnode = of_fwnode_handle(np);
    dev->dev.parent = parent ? parent : &platform_bus;
    if (bus_id)
        dev_set_name(&dev->dev, "%s", bus_id);
    else
        of_device_make_bus_id(&dev->dev);
    return dev;
}

int of_device_add(platform_device *ofdev)
{
    if (!ofdev->dev.of_node)
        return -EINVAL;
    ofdev->name = dev_name(&ofdev->dev);
    ofdev->id = PLATFORM_DEVID_NONE;
    // Node ids from the tree arrive with NUMA support.
    ofdev->dev.numa_node = NUMA_NO_NODE;
    return device_add(&ofdev->dev);
}

platform_device *of_platform_device_create_pdata(device_node *np, const char *bus_id, void *platform_data,
                                                 device *parent)
{
    if (!of_device_is_available(np) || of_node_test_and_set_flag(np, OF_POPULATED))
        return nullptr;
    platform_device *dev = of_device_alloc(np, bus_id, parent);
    if (!dev) {
        of_node_clear_flag(np, OF_POPULATED);
        return nullptr;
    }
    dev->dev.coherent_dma_mask = 0xFFFFFFFFULL;
    if (!dev->dev.dma_mask)
        dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
    dev->dev.bus = &platform_bus_type;
    dev->dev.platform_data = platform_data;
    if (of_device_add(dev) != 0) {
        platform_device_put(dev);
        of_node_clear_flag(np, OF_POPULATED);
        return nullptr;
    }
    return dev;
}

platform_device *of_platform_device_create(device_node *np, const char *bus_id, device *parent)
{
    return of_platform_device_create_pdata(np, bus_id, nullptr, parent);
}

int of_platform_bus_probe(device_node *root, const dt_match_entry *matches, device *parent)
{
    root = root ? root : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    if (of_match_node(matches, root))
        return of_platform_bus_create(root, matches, nullptr, parent, false);
    int rc = 0;
    device_node *child;
    for_each_child_of_node(root, child) {
        if (!of_match_node(matches, child))
            continue;
        rc = of_platform_bus_create(child, matches, nullptr, parent, false);
        if (rc)
            break;
    }
    return rc;
}

int of_platform_populate(device_node *root, const dt_match_entry *matches, const of_dev_auxdata *lookup,
                         device *parent)
{
    root = root ? root : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    device_links_supplier_sync_state_pause();
    int rc = 0;
    device_node *child;
    for_each_child_of_node(root, child) {
        rc = of_platform_bus_create(child, matches, lookup, parent, true);
        if (rc)
            break;
    }
    device_links_supplier_sync_state_resume();
    of_node_set_flag(root, OF_POPULATED_BUS);
    return rc;
}

int of_platform_default_populate(device_node *root, const of_dev_auxdata *lookup, device *parent)
{
    return of_platform_populate(root, of_default_bus_match_table, lookup, parent);
}

int of_platform_device_destroy(device *dev, void *)
{
    if (!dev->of_node || !of_node_check_flag(dev->of_node, OF_POPULATED))
        return 0;
    if (of_node_check_flag(dev->of_node, OF_POPULATED_BUS))
        device_for_each_child(dev, nullptr, of_platform_device_destroy);
    of_node_clear_flag(dev->of_node, OF_POPULATED);
    of_node_clear_flag(dev->of_node, OF_POPULATED_BUS);
    if (dev->bus == &platform_bus_type)
        platform_device_unregister(to_platform_device(dev));
    return 0;
}

void of_platform_depopulate(device *parent)
{
    if (parent->of_node && of_node_check_flag(parent->of_node, OF_POPULATED_BUS)) {
        device_for_each_child_reverse(parent, nullptr, of_platform_device_destroy);
        of_node_clear_flag(parent->of_node, OF_POPULATED_BUS);
    }
}

platform_device *of_find_device_by_node(device_node *np)
{
    device *dev = bus_find_device_by_of_node(&platform_bus_type, np);
    return dev ? to_platform_device(dev) : nullptr;
}

ssize_t of_device_get_modalias(const device *dev, char *str, ssize_t len)
{
    if (!dev || !dev->of_node || dev->of_node_shared)
        return -ENODEV;
    return of_modalias(dev->of_node, str, len);
}

ssize_t of_device_modalias(device *dev, char *str, ssize_t len)
{
    const ssize_t sl = of_device_get_modalias(dev, str, len - 2);
    if (sl < 0)
        return sl;
    if (sl > len - 2)
        return -ENOMEM;
    str[sl] = '\n';
    str[sl + 1] = '\0';
    return sl + 1;
}

extern "C" int of_platform_default_populate_init()
{
    device_links_supplier_sync_state_pause();
    if (!of_have_populated_dt())
        return -ENODEV;
    device_node *node;
    for_each_matching_node(node, reserved_mem_matches)
        of_platform_device_create(node, nullptr, nullptr);
    if ((node = of_find_node_by_path("/firmware")))
        of_platform_populate(node, of_default_bus_match_table, nullptr, nullptr);
    of_platform_device_create(of_get_compatible_child(of_chosen, "simple-framebuffer"), nullptr, nullptr);
    of_platform_default_populate(nullptr, nullptr, nullptr);
    return 0;
}
arch_initcall(of_platform_default_populate_init);

extern "C" int of_platform_sync_state_init()
{
    device_links_supplier_sync_state_resume();
    return 0;
}
late_initcall(of_platform_sync_state_init);
