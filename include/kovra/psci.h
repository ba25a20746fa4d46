// Power State Coordination Interface: CPU and system power through firmware.
#pragma once

#include <kovra/types.h>

#define PSCI_0_2_FN_PSCI_VERSION 0x84000000
#define PSCI_0_2_FN64_CPU_SUSPEND 0xC4000001
#define PSCI_0_2_FN_CPU_OFF 0x84000002
#define PSCI_0_2_FN64_CPU_ON 0xC4000003
#define PSCI_0_2_FN64_AFFINITY_INFO 0xC4000004
#define PSCI_0_2_FN64_MIGRATE 0xC4000005
#define PSCI_0_2_FN_MIGRATE_INFO_TYPE 0x84000006
#define PSCI_0_2_FN64_MIGRATE_INFO_UP_CPU 0xC4000007
#define PSCI_0_2_FN_SYSTEM_OFF 0x84000008
#define PSCI_0_2_FN_SYSTEM_RESET 0x84000009
#define PSCI_1_0_FN_PSCI_FEATURES 0x8400000A
#define PSCI_1_0_FN64_SYSTEM_SUSPEND 0xC400000E
#define PSCI_1_0_FN_SET_SUSPEND_MODE 0x8400000F
#define PSCI_1_1_FN64_SYSTEM_RESET2 0xC4000012

#define PSCI_RET_SUCCESS 0
#define PSCI_RET_NOT_SUPPORTED -1

struct psci_operations {
    u32 (*get_version)();
    int (*cpu_suspend)(u32 state, unsigned long entry_point);
    int (*cpu_off)(u32 state);
    int (*cpu_on)(unsigned long cpuid, unsigned long entry_point);
    int (*migrate)(unsigned long cpuid);
    int (*affinity_info)(unsigned long target_affinity, unsigned long lowest_affinity_level);
    int (*migrate_info_type)();
};

extern psci_operations psci_call_table;

int psci_dt_init();
