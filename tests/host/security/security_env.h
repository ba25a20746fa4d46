// The stand-ins the security code runs against on the host: the module
// tables of a full configuration, a current task with settable credentials,
// and a way back to an empty registry.
#pragma once

#include <string>
#include <vector>

#include <kovra/lsm_hooks.h>

#include "task_env.h"

// The order in which module init functions ran since the last reset.
extern std::vector<std::string> init_calls;
// The own switches of the three legacy major modules.
extern int sekovra_enabled, tomoyo_enabled, apparmor_enabled;

// Back to the state before boot: empty lists, pristine tables, no options.
void registry_reset();
// Runs both start-up steps with the given options (null: not given).
void registry_boot(const char *lsm, const char *security, bool debug = false);
lsm_definition *find_module(const char *name);
