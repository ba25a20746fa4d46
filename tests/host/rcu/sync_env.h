// A hand-driven RCU for tests of rcu_sync: grace periods are counted (and may
// be held up by the test), callbacks wait until the test runs them.
#pragma once

#include <kovra/rcupdate.h>

#include <functional>

namespace sync_env {
void reset();
// Number of synchronize_rcu calls since reset.
int synchronize_calls();
// Runs inside synchronize_rcu, on the caller's thread, when set.
extern std::function<void()> on_synchronize;
// Callbacks queued and not yet run.
int pending();
// Runs the callbacks queued so far (not those they queue); returns how many.
int run_pending();
} // namespace sync_env
