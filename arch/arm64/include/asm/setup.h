// Architecture start-up entry points called from start_kernel.
#pragma once

#include <kovra/types.h>

void smp_setup_processor_id();
void setup_arch(char **cmdline_p);
void *get_early_fdt_ptr();
extern "C" void early_fdt_map(phys_addr_t dt_phys);
extern u64 __cpu_logical_map[];
