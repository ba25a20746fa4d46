// The registry's boot-time state, in one record so that the start-up steps
// can be followed (and replayed) as a whole.
#pragma once

#include <kovra/lsm_hooks.h>

struct kmem_cache;

#define LSM_MAX_ORDERED 8

struct lsm_registry_state {
    const char *chosen_lsm_order;
    const char *chosen_major_lsm;
    bool debug;
    // Set once the general allocator works: early modules register before.
    bool allocation_ready;
    lsm_definition **ordered_lsms;
    int last_lsm;
    lsm_definition *exclusive;
    kmem_cache *lsm_file_cache;
    kmem_cache *lsm_inode_cache;
};

extern lsm_registry_state lsm_state;
extern int lsm_enabled_true;
extern int lsm_enabled_false;
