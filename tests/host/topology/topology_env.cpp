#include "topology_env.h"
#include "percpu_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <kovra/cpu_device.h>
#include <kovra/device.h>
#include <kovra/of.h>
#include <kovra/panic.h>
#include <kovra/sched.h>
#include <kovra/slab.h>
#include <kovra/vsprintf.h>
#include <asm/irqflags.h>
#include <kovra/sysfs.h>
#include <asm/cpufeature.h>
#include "../../../arch/arm64/kernel/cpufeature_internal.h"
#include <asm/setup.h>
#include <asm/sysreg.h>

bool acpi_disabled = true;
u64 __cpu_logical_map[NR_CPUS_LOGICAL_MAP];
const fwnode_operations of_fwnode_ops = {};
void *of_boot_blob;

u64 topo_env_clidr;
u64 topo_env_pfr0;
bool topo_env_erratum_2457168[8];

namespace {

std::vector<std::unique_ptr<u64[]>> tree_blocks;
std::vector<u64> blob;
device cpu_devs[NR_CPUMASK_BITS];

void *host_tree_alloc(u64 size, u64)
{
    tree_blocks.emplace_back(new u64[(size + 7) / 8]());
    return tree_blocks.back().get();
}

void load_blob(const char *tree)
{
    std::ifstream in(std::string(KOVRA_TOPOLOGY_DTB_DIR) + "/" + tree + ".dtb", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty()) << tree;
    blob.assign((bytes.size() + 7) / 8, 0);
    memcpy(blob.data(), bytes.data(), bytes.size());
}

} // namespace

void topo_env_boot(const char *tree, unsigned int possible)
{
    load_blob(tree);
    tree_blocks.clear();
    of_root = of_chosen = of_aliases_node = of_stdout_node = nullptr;
    INIT_LIST_HEAD(&of_alias_list);
    memset(of_phandle_slots, 0, sizeof(of_phandle_slots));
    of_boot_blob = blob.data();
    __unflatten_device_tree(blob.data(), nullptr, &of_root, host_tree_alloc, false);
    of_alias_scan(host_tree_alloc);

    kovra_set_possible_cpus(possible);
    kovra_set_online_cpus(possible);
    kovra_set_current_cpu(0);
    for (unsigned int cpu = 0; cpu < NR_CPUS_LOGICAL_MAP; cpu++)
        __cpu_logical_map[cpu] = cpu;
    // One memory node holding every CPU.
    cpumask_copy(&node_to_cpumask_map[0], cpu_possible_mask);
    for (unsigned int cpu = 0; cpu < NR_CPUMASK_BITS; cpu++) {
        cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
        if (ci->num_leaves)
            cacheinfo_cpu_pre_down(cpu);
        // The kernel never frees leaf arrays; the tests start afresh.
        kfree(ci->info_list);
        *ci = {};
        cpu_devs[cpu].id = cpu;
    }
    memset(topo_env_erratum_2457168, 0, sizeof(topo_env_erratum_2457168));
}

void topo_env_boot_and_store(const char *tree, unsigned int possible, u64 clidr)
{
    topo_env_boot(tree, possible);
    topo_env_clidr = clidr;
    init_cpu_topology();
    for (unsigned int cpu = 0; cpu < possible; cpu++)
        store_cpu_topology(cpu);
}

std::string mask_string(const cpumask *m)
{
    std::string s;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpumask_test_cpu(cpu, m))
            s += (s.empty() ? "" : ",") + std::to_string(cpu);
    return s;
}

// ---- CPU registers and capabilities ----

u64 read_cpu_sysreg(u32 sys_id)
{
    if (sys_id == SYS_CLIDR_EL1)
        return topo_env_clidr;
    if (sys_id == SYS_ID_AA64PFR0_EL1)
        return topo_env_pfr0;
    return 0;
}

u64 read_sanitised_ftr_reg(u32) { return 4ULL << 24; }

bool this_cpu_has_cap(unsigned int num)
{
    const unsigned int cpu = raw_smp_processor_id();
    return num == 66 && cpu < 8 && topo_env_erratum_2457168[cpu];
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int)
{
    const unsigned int was = raw_smp_processor_id();
    kovra_set_current_cpu(static_cast<unsigned int>(cpu));
    func(info);
    kovra_set_current_cpu(was);
    return 0;
}

// ---- CPU devices and the device core ----

int register_cpu(cpu *, int) { return 0; }
device *get_cpu_device(unsigned int cpu) { return cpu < nr_cpu_ids ? &cpu_devs[cpu] : nullptr; }
std::map<const device *, std::string> topo_env_devices;

device *cpu_device_create(device *parent, void *drvdata, const sysfs_attr_set **groups, const char *fmt, ...)
{
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    dev->parent = parent;
    dev->groups = groups;
    dev->release = [](device *d) { kfree(d); };
    dev_set_drvdata(dev, drvdata);
    va_list args;
    va_start(args, fmt);
    char name[64];
    vsnprintf(name, sizeof(name), fmt, args);
    va_end(args);
    topo_env_devices[dev] = name;
    return dev;
}
void put_device(device *dev)
{
    topo_env_devices.erase(dev);
    if (dev->release)
        dev->release(dev);
}
void device_unregister(device *dev) { put_device(dev); }
const sysfs_attr_set *topo_env_last_group;
int sysfs_create_group(kobject *, const sysfs_attr_set *grp)
{
    topo_env_last_group = grp;
    return 0;
}
void sysfs_remove_group(kobject *, const sysfs_attr_set *) {}

// ---- Kernel services the code under test calls ----

namespace {
task_struct host_task;
thread_local unsigned long host_daif;
} // namespace

task_struct *get_current() { return &host_task; }
extern "C" void preempt_schedule() {}
unsigned long arch_local_save_flags() { return host_daif; }
void arch_local_irq_restore(unsigned long flags) { host_daif = flags; }

int sysfs_emit(char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int len = kovra_libc::vsnprintf(buf, 4096, fmt, args);
    va_end(args);
    return len;
}

void panic(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::abort();
}
