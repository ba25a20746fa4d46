// The driver core on the host: deferred-probe retries run at once, in the
// caller, instead of on a workqueue.
#include <kovra/device.h>

void deferred_probe_work_func();

const fwnode_operations of_fwnode_ops = {};

void deferred_probe_schedule() { deferred_probe_work_func(); }
void deferred_probe_flush() {}
