// A made-up machine for the CPU feature code: the "live" registers of the
// CPU the code thinks it runs on, and what it asked of the machine.
#pragma once

#include <csetjmp>
#include <map>
#include <string>

#include <asm/cpufeature.h>

struct fake_cpu {
    std::map<u32, u64> regs; // by encoding; absent registers read as 0
    u64 midr = 0x410fd070;
    bool el2 = false;
    bool sre = true;
};

extern fake_cpu *current_fake_cpu;
extern int fake_taints;
extern unsigned long fake_skipped;
// Where cpu_die_early (1) and cpu_park_loop (2) return to.
extern jmp_buf *fake_cpu_stop;

// A CPU snapshot filled from a fake CPU's registers.
cpuinfo_arm64 snapshot(const fake_cpu &cpu);
// Clears every sanitised register, capability and override, as at boot.
void reset_cpu_features();
std::string take_log();

// Alternatives and text patching: the "kernel" records the passes patch,
// and words written as kernel text are plain stores here.
#include <asm/alternative.h>
extern alt_region fake_kernel_alt_region;
extern alt_region fake_vdso_alt_region;
extern int fake_icache_syncs;
extern int fake_stop_machine_calls;
