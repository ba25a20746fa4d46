// Lock debugging on or off.
#pragma once

extern int debug_locks;
// Set while tests provoke lock reports on purpose.
extern int debug_locks_silent;

// 1 when this call switched lock debugging off and the caller should report.
int debug_locks_off();
