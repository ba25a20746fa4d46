// The security modules built into this kernel and the boot options that
// choose among them.

#include <kovra/init.h>
#include <kovra/lsm_hooks.h>

lsm_definition lsm_modules[] = {
    {"capability", LSM_ORDER_FIRST, 0, nullptr, capability_init, nullptr},
};
const size_t lsm_modules_count = sizeof(lsm_modules) / sizeof(lsm_modules[0]);

// No module needs to be running before the boot options are read.
lsm_definition early_lsm_modules[1];
const size_t early_lsm_modules_count = 0;

__setup("lsm=", choose_lsm_order);
__setup("security=", choose_major_lsm);
__setup("lsm.debug", enable_debug);
