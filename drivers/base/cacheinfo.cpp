// Each CPU's cache leaves: counted early from the device tree or by the
// architecture, filled from the cache nodes, linked to the CPUs that share
// them, and published under /sys/devices/system/cpu/cpuN/cache/indexM.

#include <kovra/arch_topology.h>
#include <kovra/cacheinfo.h>
#include <kovra/cpu_device.h>
#include <kovra/device.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/of.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/sysfs.h>

extern bool acpi_disabled;

namespace {

cpu_cacheinfo ci_cpu_cacheinfo[NR_CPUMASK_BITS];
unsigned int coherency_max_size;

cacheinfo *leaf_of(unsigned int cpu, unsigned int index)
{
    return &get_cpu_cacheinfo(cpu)->info_list[index];
}

bool cache_leaves_are_shared(const cacheinfo *this_leaf, const cacheinfo *sib_leaf)
{
    // Both ids known: they decide. Otherwise the describing node does.
    if ((this_leaf->attributes & CACHE_ID) && (sib_leaf->attributes & CACHE_ID))
        return this_leaf->id == sib_leaf->id;
    return sib_leaf->fw_token == this_leaf->fw_token;
}

// ---- Counting and filling from the device tree ----

unsigned int of_count_cache_leaves(const device_node *np)
{
    static constexpr const char *size_props[] = {"cache-size", "i-cache-size", "d-cache-size"};
    unsigned int leaves = 0;
    for (const char *prop : size_props)
        if (of_property_read_bool(np, prop))
            leaves++;
    if (leaves)
        return leaves;
    // A node with no sizes at all is taken as split unless it says unified.
    return of_property_read_bool(np, "cache-unified") ? 1 : 2;
}

struct cache_type_props {
    const char *size_prop;
    const char *line_size_props[2];
    const char *nr_sets_prop;
};

constexpr cache_type_props cache_type_info[] = {
    {"cache-size", {"cache-line-size", "cache-block-size"}, "cache-sets"},
    {"i-cache-size", {"i-cache-line-size", "i-cache-block-size"}, "i-cache-sets"},
    {"d-cache-size", {"d-cache-line-size", "d-cache-block-size"}, "d-cache-sets"},
};

const cache_type_props &props_of(cache_type type)
{
    switch (type) {
    case CACHE_TYPE_INST:
        return cache_type_info[1];
    case CACHE_TYPE_DATA:
        return cache_type_info[2];
    default:
        return cache_type_info[0];
    }
}

void cache_of_set_props(cacheinfo *leaf, const device_node *np)
{
    if (leaf->type == CACHE_TYPE_NOCACHE && of_property_read_bool(np, "cache-unified"))
        leaf->type = CACHE_TYPE_UNIFIED;
    const cache_type_props &p = props_of(leaf->type);
    of_property_read_u32(np, p.size_prop, &leaf->size);
    for (const char *prop : p.line_size_props)
        if (of_property_read_u32(np, prop, &leaf->coherency_line_size) == 0)
            break;
    of_property_read_u32(np, p.nr_sets_prop, &leaf->number_of_sets);
    // One set means fully associative, which shows as 0 ways.
    if (leaf->size && leaf->coherency_line_size && leaf->number_of_sets > 1)
        leaf->ways_of_associativity = leaf->size / leaf->number_of_sets / leaf->coherency_line_size;
}

int cache_setup_of_node(unsigned int cpu)
{
    device_node *np = of_get_cpu_node(cpu);
    if (!np) {
        pr_err("cacheinfo: Failed to find cpu%d device node\n", cpu);
        return -ENOENT;
    }
    const cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    unsigned int index = 0;
    for (; index < ci->num_leaves; index++) {
        cacheinfo *leaf = leaf_of(cpu, index);
        if (leaf->level != 1) {
            np = of_find_next_cache_node(np);
            if (!np)
                break;
        }
        cache_of_set_props(leaf, np);
        leaf->fw_token = np;
    }
    return index == ci->num_leaves ? 0 : -ENOENT;
}

// ---- Sharing masks ----

// The first leaf of `sibling` that is the same cache as `leaf`.
cacheinfo *shared_leaf_of(unsigned int sibling, const cacheinfo *leaf)
{
    const cpu_cacheinfo *sib = get_cpu_cacheinfo(sibling);
    for (unsigned int i = 0; i < sib->num_leaves && sib->info_list; i++) {
        cacheinfo *sib_leaf = &sib->info_list[i];
        if (sib_leaf->level == leaf->level && sib_leaf->type == leaf->type &&
            cache_leaves_are_shared(leaf, sib_leaf))
            return sib_leaf;
    }
    return nullptr;
}

// Enters (or takes out) `cpu` and each CPU of `cpus` holding the same cache
// in each other's masks for `leaf`.
void link_shared_leaf(unsigned int cpu, cacheinfo *leaf, const cpumask *cpus, bool shared)
{
    int i;
    for_each_cpu(i, cpus) {
        const unsigned int other = static_cast<unsigned int>(i);
        cacheinfo *sib_leaf = other == cpu ? nullptr : shared_leaf_of(other, leaf);
        if (!sib_leaf)
            continue;
        if (shared) {
            cpumask_set_cpu(cpu, &sib_leaf->shared_cpu_map);
            cpumask_set_cpu(other, &leaf->shared_cpu_map);
        } else {
            cpumask_clear_cpu(cpu, &sib_leaf->shared_cpu_map);
            cpumask_clear_cpu(other, &leaf->shared_cpu_map);
        }
    }
}

int cache_shared_cpu_map_setup(unsigned int cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    if (ci->cpu_map_populated)
        return 0;
    for (unsigned int index = 0; index < ci->num_leaves; index++) {
        cacheinfo *leaf = leaf_of(cpu, index);
        cpumask_set_cpu(cpu, &leaf->shared_cpu_map);
        link_shared_leaf(cpu, leaf, cpu_online_mask, true);
        if (leaf->coherency_line_size > coherency_max_size)
            coherency_max_size = leaf->coherency_line_size;
    }
    ci->cpu_map_populated = true;
    return 0;
}

void cache_shared_cpu_map_remove(unsigned int cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    for (unsigned int index = 0; index < ci->num_leaves && ci->info_list; index++) {
        cacheinfo *leaf = leaf_of(cpu, index);
        link_shared_leaf(cpu, leaf, &leaf->shared_cpu_map, false);
    }
    ci->cpu_map_populated = false;
}

int allocate_cache_info(unsigned int cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    ci->info_list = static_cast<cacheinfo *>(kcalloc(ci->num_leaves, sizeof(cacheinfo), GFP_ATOMIC));
    if (!ci->info_list) {
        ci->num_leaves = 0;
        return -ENOMEM;
    }
    return 0;
}

} // namespace

cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu)
{
    return cpu < NR_CPUMASK_BITS ? &ci_cpu_cacheinfo[cpu] : nullptr;
}

unsigned int cache_coherency_max_size()
{
    return coherency_max_size;
}

int init_of_cache_level(unsigned int cpu)
{
    const device_node *np = of_get_cpu_node(cpu);
    if (!np)
        return -ENOENT;
    unsigned int leaves = of_count_cache_leaves(np);
    unsigned int levels = leaves ? 1 : 0;
    for (const device_node *prev = np; (np = of_find_next_cache_node(prev)); prev = np) {
        u32 level = 0;
        if (!of_device_is_compatible(np, "cache") || of_property_read_u32(np, "cache-level", &level) ||
            level <= levels)
            return -EINVAL;
        leaves += of_count_cache_leaves(np);
        levels = level;
    }
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    ci->num_levels = levels;
    ci->num_leaves = leaves;
    return 0;
}

int fetch_cache_info(unsigned int cpu)
{
    if (!acpi_disabled)
        return -ENOENT; // no ACPI cache tables are read
    if (int ret = init_of_cache_level(cpu))
        return ret;
    if (!get_cpu_cacheinfo(cpu)->num_leaves)
        return -ENOENT;
    return allocate_cache_info(cpu);
}

bool last_level_cache_is_valid(unsigned int cpu)
{
    const cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    if (!ci || !ci->num_leaves || !ci->info_list)
        return false;
    const cacheinfo *llc = &ci->info_list[ci->num_leaves - 1];
    return (llc->attributes & CACHE_ID) || llc->fw_token != nullptr;
}

bool last_level_cache_is_shared(unsigned int cpu_x, unsigned int cpu_y)
{
    if (!last_level_cache_is_valid(cpu_x) || !last_level_cache_is_valid(cpu_y))
        return false;
    const cpu_cacheinfo *x = get_cpu_cacheinfo(cpu_x);
    const cpu_cacheinfo *y = get_cpu_cacheinfo(cpu_y);
    return cache_leaves_are_shared(&x->info_list[x->num_leaves - 1], &y->info_list[y->num_leaves - 1]);
}

int detect_cache_attributes(unsigned int cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    if (!ci)
        return -EINVAL;
    if (!ci->info_list) {
        if (init_cache_level(cpu) || !ci->num_leaves)
            return -ENOENT;
        if (int ret = allocate_cache_info(cpu))
            return ret;
    }
    if (!last_level_cache_is_valid(cpu)) {
        if (int ret = populate_cache_leaves(cpu)) {
            cache_shared_cpu_map_remove(cpu);
            return ret;
        }
    }
    if (ci->cpu_map_populated)
        return 0;
    if (!last_level_cache_is_valid(cpu)) {
        const int ret = of_have_populated_dt() ? cache_setup_of_node(cpu) : -ENOENT;
        if (ret) {
            pr_warn("cacheinfo: Unable to detect cache hierarchy for CPU %d\n", cpu);
            cache_shared_cpu_map_remove(cpu);
            return ret;
        }
    }
    return cache_shared_cpu_map_setup(cpu);
}

// ---- Sysfs ----

namespace {

struct cpu_cache_dirs {
    device *cache_dev;
    device **index_devs;
};

cpu_cache_dirs cache_dirs[NR_CPUMASK_BITS];
cpumask cache_dev_map;

const cacheinfo *leaf_of_dev(const device *dev)
{
    return static_cast<const cacheinfo *>(dev_get_drvdata(dev));
}

ssize_t id_show(device *dev, dev_attr *, char *buf) { return sysfs_emit(buf, "%u\n", leaf_of_dev(dev)->id); }
ssize_t level_show(device *dev, dev_attr *, char *buf) { return sysfs_emit(buf, "%u\n", leaf_of_dev(dev)->level); }
ssize_t coherency_line_size_show(device *dev, dev_attr *, char *buf)
{
    return sysfs_emit(buf, "%u\n", leaf_of_dev(dev)->coherency_line_size);
}
ssize_t ways_of_associativity_show(device *dev, dev_attr *, char *buf)
{
    return sysfs_emit(buf, "%u\n", leaf_of_dev(dev)->ways_of_associativity);
}
ssize_t number_of_sets_show(device *dev, dev_attr *, char *buf)
{
    return sysfs_emit(buf, "%u\n", leaf_of_dev(dev)->number_of_sets);
}
ssize_t physical_line_partition_show(device *dev, dev_attr *, char *buf)
{
    return sysfs_emit(buf, "%u\n", leaf_of_dev(dev)->physical_line_partition);
}
ssize_t size_show(device *dev, dev_attr *, char *buf) { return sysfs_emit(buf, "%uK\n", leaf_of_dev(dev)->size >> 10); }

ssize_t shared_cpu_map_show(device *dev, dev_attr *, char *buf)
{
    return sysfs_emit(buf, "%*pb\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&leaf_of_dev(dev)->shared_cpu_map));
}

ssize_t shared_cpu_list_show(device *dev, dev_attr *, char *buf)
{
    return sysfs_emit(buf, "%*pbl\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&leaf_of_dev(dev)->shared_cpu_map));
}

ssize_t type_show(device *dev, dev_attr *, char *buf)
{
    switch (leaf_of_dev(dev)->type) {
    case CACHE_TYPE_DATA:
        return sysfs_emit(buf, "Data\n");
    case CACHE_TYPE_INST:
        return sysfs_emit(buf, "Instruction\n");
    case CACHE_TYPE_UNIFIED:
        return sysfs_emit(buf, "Unified\n");
    default:
        return -EINVAL;
    }
}

ssize_t allocation_policy_show(device *dev, dev_attr *, char *buf)
{
    const u32 ci_attr = leaf_of_dev(dev)->attributes;
    if ((ci_attr & CACHE_READ_ALLOCATE) && (ci_attr & CACHE_WRITE_ALLOCATE))
        return sysfs_emit(buf, "ReadWriteAllocate\n");
    if (ci_attr & CACHE_READ_ALLOCATE)
        return sysfs_emit(buf, "ReadAllocate\n");
    if (ci_attr & CACHE_WRITE_ALLOCATE)
        return sysfs_emit(buf, "WriteAllocate\n");
    return 0;
}

ssize_t write_policy_show(device *dev, dev_attr *, char *buf)
{
    const u32 ci_attr = leaf_of_dev(dev)->attributes;
    if (ci_attr & CACHE_WRITE_THROUGH)
        return sysfs_emit(buf, "WriteThrough\n");
    if (ci_attr & CACHE_WRITE_BACK)
        return sysfs_emit(buf, "WriteBack\n");
    return 0;
}

DEVICE_ATTR_RO(id);
DEVICE_ATTR_RO(level);
DEVICE_ATTR_RO(type);
DEVICE_ATTR_RO(coherency_line_size);
DEVICE_ATTR_RO(ways_of_associativity);
DEVICE_ATTR_RO(number_of_sets);
DEVICE_ATTR_RO(size);
DEVICE_ATTR_RO(allocation_policy);
DEVICE_ATTR_RO(write_policy);
DEVICE_ATTR_RO(shared_cpu_map);
DEVICE_ATTR_RO(shared_cpu_list);
DEVICE_ATTR_RO(physical_line_partition);

attribute *cache_default_attrs[] = {
    &dev_attr_id.attr,
    &dev_attr_type.attr,
    &dev_attr_level.attr,
    &dev_attr_shared_cpu_map.attr,
    &dev_attr_shared_cpu_list.attr,
    &dev_attr_coherency_line_size.attr,
    &dev_attr_ways_of_associativity.attr,
    &dev_attr_number_of_sets.attr,
    &dev_attr_size.attr,
    &dev_attr_allocation_policy.attr,
    &dev_attr_write_policy.attr,
    &dev_attr_physical_line_partition.attr,
    nullptr,
};

// A file shows only when its value means something for this leaf.
umode_t cache_default_attrs_is_visible(kobject *kobj, attribute *attr, int)
{
    const cacheinfo *leaf = leaf_of_dev(kobj_to_dev(kobj));
    const umode_t mode = attr->mode;
    if (attr == &dev_attr_id.attr)
        return (leaf->attributes & CACHE_ID) ? mode : 0;
    if (attr == &dev_attr_type.attr)
        return leaf->type ? mode : 0;
    if (attr == &dev_attr_level.attr)
        return leaf->level ? mode : 0;
    if (attr == &dev_attr_shared_cpu_map.attr || attr == &dev_attr_shared_cpu_list.attr)
        return cpumask_empty(&leaf->shared_cpu_map) ? 0 : mode;
    if (attr == &dev_attr_coherency_line_size.attr)
        return leaf->coherency_line_size ? mode : 0;
    if (attr == &dev_attr_ways_of_associativity.attr || attr == &dev_attr_size.attr)
        return leaf->size ? mode : 0;
    if (attr == &dev_attr_number_of_sets.attr)
        return leaf->number_of_sets ? mode : 0;
    if (attr == &dev_attr_allocation_policy.attr)
        return (leaf->attributes & CACHE_ALLOCATE_POLICY_MASK) ? mode : 0;
    if (attr == &dev_attr_write_policy.attr)
        return (leaf->attributes & CACHE_WRITE_POLICY_MASK) ? mode : 0;
    if (attr == &dev_attr_physical_line_partition.attr)
        return leaf->physical_line_partition ? mode : 0;
    return 0;
}

const sysfs_attr_set cache_default_group = {
    .name = nullptr,
    .is_visible = cache_default_attrs_is_visible,
    .is_bin_visible = nullptr,
    .attrs = cache_default_attrs,
    .bin_attrs = nullptr,
};

const sysfs_attr_set *cache_default_groups[] = {&cache_default_group, nullptr};

void cpu_cache_sysfs_exit(unsigned int cpu)
{
    cpu_cache_dirs &d = cache_dirs[cpu];
    const cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    if (d.index_devs) {
        for (unsigned int i = 0; i < ci->num_leaves; i++)
            if (d.index_devs[i])
                device_unregister(d.index_devs[i]);
        kfree(d.index_devs);
        d.index_devs = nullptr;
    }
    if (d.cache_dev)
        device_unregister(d.cache_dev);
    d.cache_dev = nullptr;
}

int cpu_cache_sysfs_init(unsigned int cpu)
{
    device *parent = get_cpu_device(cpu);
    if (!get_cpu_cacheinfo(cpu)->num_leaves)
        return -ENOENT;
    device *cache_dev = cpu_device_create(parent, nullptr, nullptr, "cache");
    if (IS_ERR(cache_dev))
        return static_cast<int>(PTR_ERR(cache_dev));
    cache_dirs[cpu].cache_dev = cache_dev;
    cache_dirs[cpu].index_devs =
        static_cast<device **>(kcalloc(get_cpu_cacheinfo(cpu)->num_leaves, sizeof(device *), GFP_KERNEL));
    if (!cache_dirs[cpu].index_devs) {
        cpu_cache_sysfs_exit(cpu);
        return -ENOMEM;
    }
    return 0;
}

int cache_add_dev(unsigned int cpu)
{
    if (int rc = cpu_cache_sysfs_init(cpu))
        return rc;
    const cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    for (unsigned int i = 0; i < ci->num_leaves; i++) {
        cacheinfo *leaf = &ci->info_list[i];
        if (leaf->disable_sysfs)
            continue;
        if (leaf->type == CACHE_TYPE_NOCACHE)
            break;
        device *ci_dev =
            cpu_device_create(cache_dirs[cpu].cache_dev, leaf, cache_default_groups, "index%1u", i);
        if (IS_ERR(ci_dev)) {
            cpu_cache_sysfs_exit(cpu);
            return static_cast<int>(PTR_ERR(ci_dev));
        }
        cache_dirs[cpu].index_devs[i] = ci_dev;
    }
    cpumask_set_cpu(cpu, &cache_dev_map);
    return 0;
}

} // namespace

int cacheinfo_cpu_online(unsigned int cpu)
{
    int rc = detect_cache_attributes(cpu);
    if (rc)
        return rc;
    rc = cache_add_dev(cpu);
    if (rc)
        cache_shared_cpu_map_remove(cpu);
    return rc;
}

int cacheinfo_cpu_pre_down(unsigned int cpu)
{
    if (cpumask_test_and_clear_cpu(cpu, &cache_dev_map))
        cpu_cache_sysfs_exit(cpu);
    if (get_cpu_cacheinfo(cpu)->num_leaves)
        cache_shared_cpu_map_remove(cpu);
    return 0;
}

// The CPU directories exist by now; CPUs never leave once up.
extern "C" int cacheinfo_sysfs_init()
{
    int cpu;
    for_each_online_cpu(cpu)
        cacheinfo_cpu_online(static_cast<unsigned int>(cpu));
    return 0;
}
device_initcall(cacheinfo_sysfs_init);
