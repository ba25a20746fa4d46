// The firmware and system registers the speculation mitigations see on a
// made-up machine.
#pragma once

#include <map>

#include <kovra/arm-smccc.h>
#include <kovra/types.h>

struct fake_firmware {
    fw_conduit_kind conduit = SMCCC_CONDUIT_NONE;
    // ARCH_FEATURES answers by workaround id; an absent id is "not supported".
    std::map<u32, long> features;
    int workaround_2_calls = 0;
    unsigned long workaround_2_last = ~0UL;
};

struct fake_machine_state {
    u64 sctlr = 0;
    u64 tcr = 0;
    int ssbs = -1; // PSTATE.SSBS as last written, -1 never
    bool hyp_mode = false;
    bool unpriv_ebpf = false;
    int undef_hooks = 0;
    unsigned long vbar = 0; // as last written by a vector selection
    int ng_rewrites = 0;
};

extern fake_firmware fake_fw;
extern fake_machine_state fake_machine;
// What "mitigations=off" would have set.
extern bool host_mitigations_off;

// Puts the firmware, the machine and the mitigation state back to boot.
void reset_spectre_env();
