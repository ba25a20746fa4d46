// What the NUMA policy files share among themselves.
#pragma once

#include <kovra/mempolicy.h>
#include <kovra/slab.h>

extern kmem_cache *policy_cache;
extern kmem_cache *sn_cache;

// Creates the cache of shared range records (boot, panics on failure).
void shared_policy_cache_init();

static inline bool mpol_store_user_nodemask(const mempolicy *pol)
{
    return pol->flags & POLICY_MODE_FLAGS;
}

static inline bool nodes_equal(nodemask_t a, nodemask_t b) { return a.bits == b.bits; }

// The boot interleave set from each possible node's present pages: nodes
// with at least 16 MiB, else the largest one.
nodemask_t boot_interleave_nodes(const unsigned long *present_pages, nodemask_t memory_nodes);

// The next (source, destination) pair of moving `from` onto `to`, given the
// sources still to do; NUMA_NO_NODE when nothing moves.
int next_migration_pair(nodemask_t tmp, nodemask_t from, nodemask_t to, int *dest);
