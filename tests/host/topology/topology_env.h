// Stand-ins for the topology and cache tests: device trees compiled from the
// sources beside this file, CPUs whose identification registers and counters
// the tests choose.
#pragma once

#include <kovra/arch_topology.h>
#include <kovra/cacheinfo.h>
#include <kovra/cpu_device.h>
#include <kovra/percpu.h>
#include <kovra/smp.h>
#include <kovra/topology.h>

#include "percpu_host.h"

#include <map>
#include <string>

struct device;

// Unflattens the named tree (its .dts beside the tests) as the boot code
// would, makes CPUs 0..possible-1 possible and online with hardware ids
// equal to their numbers, and clears the cache records.
void topo_env_boot(const char *tree, unsigned int possible);
// topo_env_boot, then the topology set-up with CLIDR_EL1 reading `clidr` and
// every CPU brought up in order, as start-up does.
void topo_env_boot_and_store(const char *tree, unsigned int possible, u64 clidr);

// The CPUs of a mask as "0,2,3".
std::string mask_string(const cpumask *m);

// The attribute group most recently added to a CPU device.
struct sysfs_attr_set;
extern const sysfs_attr_set *topo_env_last_group;

// Devices created and not yet released, with their names.
extern std::map<const device *, std::string> topo_env_devices;

// CLIDR_EL1 and ID_AA64PFR0_EL1 as every CPU reads them.
extern u64 topo_env_clidr;
extern u64 topo_env_pfr0;
// Whether the given CPU has the constant-counter erratum.
extern bool topo_env_erratum_2457168[8];
