// Controls of the host stand-ins for kernel services.
#pragma once

#include <kovra/rcupdate.h>

// Make the (n+1)-th allocation from now fail (n = 0: the next one).
void kovra_fail_allocation_after(long n);
void kovra_allocations_succeed();
// Queue an RCU callback to run at the next rcu_barrier().
void kovra_rcu_defer(rcu_callback *head);
