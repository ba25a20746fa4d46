// SMC calling convention: firmware calls through SMC or HVC.
#pragma once

#include <kovra/types.h>

enum fw_conduit_kind {
    SMCCC_CONDUIT_NONE,
    SMCCC_CONDUIT_SMC,
    SMCCC_CONDUIT_HVC,
};

struct arm_smccc_res {
    unsigned long a0, a1, a2, a3;
};

extern "C" void __arm_smccc_smc(unsigned long a0, unsigned long a1, unsigned long a2,
                                unsigned long a3, unsigned long a4, unsigned long a5,
                                unsigned long a6, unsigned long a7, arm_smccc_res *res);
extern "C" void __arm_smccc_hvc(unsigned long a0, unsigned long a1, unsigned long a2,
                                unsigned long a3, unsigned long a4, unsigned long a5,
                                unsigned long a6, unsigned long a7, arm_smccc_res *res);

#define ARM_SMCCC_VERSION_1_0 0x10000
#define ARM_SMCCC_VERSION_1_1 0x10001
#define ARM_SMCCC_VERSION_FUNC_ID 0x80000000

void arm_smccc_version_init(u32 version, fw_conduit_kind conduit);
u32 arm_smccc_get_version();
fw_conduit_kind arm_smccc_1_1_get_conduit();
