// Stand-ins and fixtures for the device-tree core tests.
#pragma once

#include <kovra/irqdomain.h>
#include <kovra/of.h>
#include <kovra/platform_device.h>

#include <string>
#include <vector>

// The test board's blob, read once (8-byte aligned, never freed).
const void *of_env_board_blob();
// Unflattens a blob as the boot code does, into fresh global state; the
// memory is released at the next call.
device_node *of_env_unflatten(const void *blob);
// A blob whose nodes nest `depth` levels below the root.
std::vector<u64> of_env_nested_blob(int depth);

// Interrupt domains: a domain registered under a firmware node answers
// every lookup for it; mappings hand out increasing numbers.
void of_env_reset_domains();
void of_env_add_domain(fwnode_handle *fwnode);
extern irq_firmware_spec of_env_last_fwspec;
// The flattened-tree wrapper of a blob offset, as the interrupt-controller
// start-up creates it.
fwnode_handle *of_env_flat_fwnode(int offset);

// Platform devices added and not yet removed, in the order they were added.
std::vector<platform_device *> of_env_devices();
std::vector<std::string> of_env_device_names();
void of_env_reset_devices();
extern int of_env_sync_state_paused;

extern std::vector<std::pair<u64, u64>> of_env_ioremaps;
