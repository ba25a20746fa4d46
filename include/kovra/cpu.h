// CPU states and start-up.
#pragma once

void set_cpu_online(unsigned int cpu, bool online);
void boot_cpu_init();
void setup_nr_cpu_ids();
