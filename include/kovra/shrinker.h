// Shrinkers: caches that can give memory back register a count and a scan
// callback; under memory pressure the allocator asks each of them to free
// part of what it holds.
#pragma once

#include <kovra/gfp.h>
#include <kovra/list.h>
#include <kovra/types.h>

// What a shrinker is asked to do: how many objects to scan, for which
// allocation; `nr_scanned` may be lowered by the scan to say how far it got.
struct shrink_control {
    gfp_t gfp_mask;
    int nid;
    unsigned long nr_to_scan;
    unsigned long nr_scanned;
};

// A scan that cannot make progress now returns this; no more calls follow
// in the same pass.
#define SHRINK_STOP (~0UL)
// A count that found the cache empty (as 0).
#define SHRINK_EMPTY (~0UL - 1)
// Objects scanned per scan call unless the shrinker names its own batch.
#define SHRINK_BATCH 128UL
// The cost of recreating an object, relative to a page-cache page.
#define DEFAULT_SEEKS 2
// The lowest pressure: 1/4096 of each cache is scanned at that priority.
#define DEF_PRIORITY 12

struct shrinker {
    unsigned long (*count_objects)(shrinker *s, shrink_control *sc);
    unsigned long (*scan_objects)(shrinker *s, shrink_control *sc);
    long batch;       // 0: SHRINK_BATCH
    int seeks;        // 0: DEFAULT_SEEKS
    unsigned int flags;
    list_head list;
    const char *name;
    void *private_data;
};

[[gnu::format(printf, 2, 3)]] int register_shrinker(shrinker *s, const char *fmt, ...);
void unregister_shrinker(shrinker *s);
// One pass over every registered shrinker at a pressure between
// DEF_PRIORITY (least) and 0 (most); returns the objects they freed.
unsigned long shrink_slab(gfp_t gfp, int nid, int priority);
// The allocator's last resort before failing a request that may sleep:
// passes of growing pressure until one frees something.
unsigned long shrink_slab_all(gfp_t gfp, int nid);
