// Controls of the host stand-ins for kernel services.
#pragma once

#include <kovra/rcupdate.h>

// Make the (n+1)-th allocation from now fail (n = 0: the next one).
void kovra_fail_allocation_after(long n);
void kovra_allocations_succeed();
// Queue an RCU callback to run at the next rcu_barrier().
void kovra_rcu_defer(rcu_callback *head);
// Objects of a cache that are allocated and not yet freed.
struct kmem_cache;
long kovra_kmem_cache_objects(const kmem_cache *s);

// The kernel log: messages printed since the last call, in order, with their
// level markers; the log is emptied.
#include <string>
std::string kovra_take_log();
