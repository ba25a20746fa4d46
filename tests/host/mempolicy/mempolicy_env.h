// What the policy tests see of their stand-in page allocator.
#pragma once

#include <kovra/mempolicy.h>

#include <vector>

struct alloc_call {
    gfp_t gfp;
    unsigned int order;
    int nid;
    // ~0: no mask.
    unsigned long mask;
    // Pages asked of a bulk call; 0 for single allocations.
    unsigned long bulk;
};

extern std::vector<alloc_call> alloc_calls;
// Pages a bulk call may place before it runs dry.
extern unsigned long bulk_fill_limit;

// Memory and normal-memory node masks (bit per node); the possible and
// online masks follow the memory mask.
void set_memory_nodes(unsigned long memory, unsigned long normal);
