// PSCI: find the firmware interface in the device tree, pick the conduit,
// learn the version and install the CPU and system power operations.

#define pr_fmt(fmt) "psci: " fmt

#include <kovra/arm-smccc.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/of_fdt.h>
#include <kovra/printk.h>
#include <kovra/psci.h>
#include <kovra/reboot.h>
#include <kovra/string.h>

extern "C" {
#include <libfdt.h>
}


psci_operations psci_call_table;

namespace {

typedef unsigned long (*psci_fn)(unsigned long, unsigned long, unsigned long, unsigned long);

psci_fn psci_issue;
fw_conduit_kind psci_fw_conduit;
u32 psci_v01_ids[4];
u32 psci_suspend_feature_word;
bool psci_reset2_present;
int trusted_os_cpu = -1;
u32 smccc_version = ARM_SMCCC_VERSION_1_0;

unsigned long __invoke_psci_fn_smc(unsigned long fn, unsigned long a0, unsigned long a1,
                                   unsigned long a2)
{
    arm_smccc_res res;
    __arm_smccc_smc(fn, a0, a1, a2, 0, 0, 0, 0, &res);
    return res.a0;
}

unsigned long __invoke_psci_fn_hvc(unsigned long fn, unsigned long a0, unsigned long a1,
                                   unsigned long a2)
{
    arm_smccc_res res;
    __arm_smccc_hvc(fn, a0, a1, a2, 0, 0, 0, 0, &res);
    return res.a0;
}

// Firmware return codes -9..0 to error numbers; anything else is -EINVAL.
int psci_to_errno(int code)
{
    static constexpr int table[] = {
        -EINVAL, -EINVAL, -EINVAL, -EINVAL, -EINVAL, -EINVAL, -EPERM, -EINVAL, -EOPNOTSUPP, 0,
    };
    if (code < -9 || code > 0)
        return -EINVAL;
    return table[code + 9];
}

int issue(u32 fn, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0)
{
    return static_cast<int>(psci_issue(fn, a0, a1, a2));
}

u32 psci_0_2_get_version()
{
    return static_cast<u32>(issue(PSCI_0_2_FN_PSCI_VERSION));
}

int psci_0_2_cpu_suspend(u32 state, unsigned long entry)
{
    return psci_to_errno(issue(PSCI_0_2_FN64_CPU_SUSPEND, state, entry));
}

int psci_0_2_cpu_off(u32 state)
{
    return psci_to_errno(issue(PSCI_0_2_FN_CPU_OFF, state));
}

int psci_0_2_cpu_on(unsigned long cpuid, unsigned long entry)
{
    return psci_to_errno(issue(PSCI_0_2_FN64_CPU_ON, cpuid, entry));
}

int psci_0_2_migrate(unsigned long cpuid)
{
    return psci_to_errno(issue(PSCI_0_2_FN64_MIGRATE, cpuid));
}

int psci_affinity_info(unsigned long target, unsigned long level)
{
    return issue(PSCI_0_2_FN64_AFFINITY_INFO, target, level);
}

int psci_migrate_info_type()
{
    return issue(PSCI_0_2_FN_MIGRATE_INFO_TYPE);
}

u32 psci_0_1_get_version()
{
    return 1;
}

int psci_0_1_cpu_suspend(u32 state, unsigned long entry)
{
    return psci_to_errno(issue(psci_v01_ids[0], state, entry));
}

int psci_0_1_cpu_on(unsigned long cpuid, unsigned long entry)
{
    return psci_to_errno(issue(psci_v01_ids[1], cpuid, entry));
}

int psci_0_1_cpu_off(u32 state)
{
    return psci_to_errno(issue(psci_v01_ids[2], state));
}

int psci_0_1_migrate(unsigned long cpuid)
{
    return psci_to_errno(issue(psci_v01_ids[3], cpuid));
}

void psci_sys_poweroff()
{
    issue(PSCI_0_2_FN_SYSTEM_OFF);
}

int psci_sys_reset(reboot_mode mode)
{
    if ((mode == REBOOT_WARM || mode == REBOOT_SOFT) && psci_reset2_present)
        issue(PSCI_1_1_FN64_SYSTEM_RESET2, 0, 0);
    else
        issue(PSCI_0_2_FN_SYSTEM_RESET);
    return 0;
}

void set_conduit(fw_conduit_kind conduit)
{
    psci_fw_conduit = conduit;
    psci_issue = conduit == SMCCC_CONDUIT_HVC ? __invoke_psci_fn_hvc : __invoke_psci_fn_smc;
}

int get_set_conduit_method(int node)
{
    pr_info("probing for conduit method from DT.\n");
    const char *method = static_cast<const char *>(fdt_getprop(of_boot_blob, node, "method", nullptr));
    if (!method) {
        pr_warn("missing \"method\" property\n");
        return -ENXIO;
    }
    if (!strcmp("hvc", method)) {
        set_conduit(SMCCC_CONDUIT_HVC);
    } else if (!strcmp("smc", method)) {
        set_conduit(SMCCC_CONDUIT_SMC);
    } else {
        pr_warn("invalid \"method\" property: %s\n", method);
        return -EINVAL;
    }
    return 0;
}

int psci_features(u32 fn)
{
    return issue(PSCI_1_0_FN_PSCI_FEATURES, fn);
}

void psci_init_migrate()
{
    const int type = psci_call_table.migrate_info_type();
    if (type == 2) {
        pr_info("Trusted OS migration not required\n");
        return;
    }
    if (type == PSCI_RET_NOT_SUPPORTED) {
        pr_info("MIGRATE_INFO_TYPE not supported.\n");
        return;
    }
    if (type != 0 && type != 1) {
        pr_err("MIGRATE_INFO_TYPE returned unknown type (%d)\n", type);
        return;
    }
    const unsigned long cpuid = static_cast<unsigned long>(
        psci_issue(PSCI_0_2_FN64_MIGRATE_INFO_UP_CPU, 0, 0, 0));
    if (cpuid & ~0xff00ffffffUL) {
        pr_warn("MIGRATE_INFO_UP_CPU reported invalid physical ID (0x%lx)\n", cpuid);
        return;
    }
    // Only the boot CPU is known until SMP bring-up records the others.
    u64 mpidr;
    __asm__("mrs %0, mpidr_el1" : "=r"(mpidr));
    trusted_os_cpu = (mpidr & 0xff00ffffffUL) == cpuid ? 0 : -1;
    pr_info("Trusted OS resident on physical CPU 0x%lx\n", cpuid);
}

void psci_init_smccc()
{
    u32 ver = ARM_SMCCC_VERSION_1_0;
    if (psci_features(ARM_SMCCC_VERSION_FUNC_ID) != PSCI_RET_NOT_SUPPORTED) {
        const u32 v = static_cast<u32>(issue(ARM_SMCCC_VERSION_FUNC_ID));
        if (v > ARM_SMCCC_VERSION_1_0) {
            arm_smccc_version_init(v, psci_fw_conduit);
            ver = v;
        }
    }
    pr_info("SMC Calling Convention v%d.%d\n", ver >> 16, ver & 0xffff);
}

int psci_probe()
{
    const u32 ver = psci_0_2_get_version();
    const u32 major = ver >> 16, minor = ver & 0xffff;
    pr_info("PSCIv%d.%d detected in firmware.\n", major, minor);
    if (major == 0 && minor <= 1) {
        pr_err("Conflicting PSCI version detected.\n");
        return -EINVAL;
    }

    pr_info("Using standard PSCI v0.2 function IDs\n");
    psci_call_table = {
        .get_version = psci_0_2_get_version,
        .cpu_suspend = psci_0_2_cpu_suspend,
        .cpu_off = psci_0_2_cpu_off,
        .cpu_on = psci_0_2_cpu_on,
        .migrate = psci_0_2_migrate,
        .affinity_info = psci_affinity_info,
        .migrate_info_type = psci_migrate_info_type,
    };
    register_restart_handler_fn(psci_sys_reset, 129);
    pm_power_off = psci_sys_poweroff;

    psci_init_migrate();

    if (major >= 1) {
        psci_init_smccc();
        const int feature = psci_features(PSCI_0_2_FN64_CPU_SUSPEND);
        if (feature != PSCI_RET_NOT_SUPPORTED)
            psci_suspend_feature_word = static_cast<u32>(feature);
        // System suspend joins with the suspend framework.
        if (psci_features(PSCI_1_1_FN64_SYSTEM_RESET2) != PSCI_RET_NOT_SUPPORTED)
            psci_reset2_present = true;
    }
    return 0;
}

int psci_0_1_init(int node)
{
    if (const int err = get_set_conduit_method(node))
        return err;
    pr_info("Using PSCI v0.1 Function IDs from DT\n");
    psci_call_table.get_version = psci_0_1_get_version;

    static constexpr const char *names[] = {"cpu_suspend", "cpu_off", "cpu_on", "migrate"};
    // psci_v01_ids is ordered cpu_suspend, cpu_on, cpu_off, migrate.
    static constexpr int slot[] = {0, 2, 1, 3};
    for (int i = 0; i < 4; i++) {
        int len;
        const void *p = fdt_getprop(of_boot_blob, node, names[i], &len);
        if (!p || len < 4)
            continue;
        psci_v01_ids[slot[i]] = be32_to_cpup(static_cast<const __be32 *>(p));
        switch (slot[i]) {
        case 0: psci_call_table.cpu_suspend = psci_0_1_cpu_suspend; break;
        case 1: psci_call_table.cpu_on = psci_0_1_cpu_on; break;
        case 2: psci_call_table.cpu_off = psci_0_1_cpu_off; break;
        case 3: psci_call_table.migrate = psci_0_1_migrate; break;
        }
    }
    return 0;
}

int psci_0_2_init(int node)
{
    if (const int err = get_set_conduit_method(node))
        return err;
    return psci_probe();
}

int psci_1_0_init(int node)
{
    const int err = psci_0_2_init(node);
    if (!err && (psci_suspend_feature_word & 1)) {
        pr_info("OSI mode supported.\n");
        issue(PSCI_1_0_FN_SET_SUSPEND_MODE, 0);
    }
    return err;
}

bool node_available(int node)
{
    int len;
    const char *status = static_cast<const char *>(fdt_getprop(of_boot_blob, node, "status", &len));
    return !status || !strcmp(status, "ok") || !strcmp(status, "okay");
}

} // namespace

int psci_dt_init()
{
    static constexpr struct {
        const char *compatible;
        int (*init)(int);
    } matches[] = {
        {"arm,psci", psci_0_1_init},
        {"arm,psci-0.2", psci_0_2_init},
        {"arm,psci-1.0", psci_1_0_init},
    };
    if (!of_boot_blob)
        return -ENODEV;
    // The first node in tree order that matches any entry wins; its most
    // specific compatible string selects the init routine.
    for (int node = fdt_next_node(of_boot_blob, -1, nullptr); node >= 0;
         node = fdt_next_node(of_boot_blob, node, nullptr)) {
        const auto *best = static_cast<decltype(&matches[0])>(nullptr);
        int best_score = 0;
        for (const auto &m : matches) {
            const int score = of_flat_dt_is_compatible(static_cast<unsigned long>(node), m.compatible);
            if (score && (!best_score || score < best_score)) {
                best = &m;
                best_score = score;
            }
        }
        if (!best)
            continue;
        if (!node_available(node))
            return -ENODEV;
        return best->init(node);
    }
    return -ENODEV;
}

namespace {
fw_conduit_kind smccc_conduit = SMCCC_CONDUIT_NONE;
} // namespace

void arm_smccc_version_init(u32 version, fw_conduit_kind conduit)
{
    smccc_version = version;
    smccc_conduit = conduit;
}

// The conduit for SMCCC 1.1 calls; none when the firmware speaks only 1.0.
fw_conduit_kind arm_smccc_1_1_get_conduit()
{
    return smccc_version < ARM_SMCCC_VERSION_1_1 ? SMCCC_CONDUIT_NONE : smccc_conduit;
}

u32 arm_smccc_get_version()
{
    return smccc_version;
}
