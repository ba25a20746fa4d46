// CPU affinity reverse map: for each CPU, the nearest of a driver's objects
// (typically a receive queue with its own interrupt).
#pragma once

#include <kovra/cpumask.h>
#include <kovra/gfp.h>
#include <kovra/refcount.h>

#define RMAP_DIST_UNKNOWN 0xffff

struct cpu_rmap {
    kref refcount;
    u16 size;
    u16 used;
    void **obj;
    struct {
        u16 index;
        u16 dist;
    } near[];
};

cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
int cpu_rmap_put(cpu_rmap *rmap);
int cpu_rmap_add(cpu_rmap *rmap, void *obj);
int cpu_rmap_update(cpu_rmap *rmap, u16 index, const cpumask *affinity);

static inline u16 cpu_rmap_lookup_index(const cpu_rmap *rmap, unsigned int cpu)
{
    return rmap->near[cpu].index;
}

static inline void *cpu_rmap_lookup_obj(const cpu_rmap *rmap, unsigned int cpu)
{
    return rmap->obj[rmap->near[cpu].index];
}

int irq_cpu_rmap_add(cpu_rmap *rmap, int irq);
void free_irq_cpu_rmap(cpu_rmap *rmap);
