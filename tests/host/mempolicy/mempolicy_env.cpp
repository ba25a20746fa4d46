// Stand-ins of the policy tests: one current task, node states the tests
// set, and a page allocator that records where it was asked to allocate.

#include "mempolicy_env.h"

#include <kovra/mm.h>
#include <kovra/rwsem.h>
#include <kovra/sched.h>
#include <kovra/vmstat.h>

#include <cstdlib>

nodemask_t node_states[NR_NODE_STATES];
pglist_data *node_data[MAX_NUMNODES];
int sysctl_vm_numa_stat;
std::vector<alloc_call> alloc_calls;
unsigned long bulk_fill_limit = ~0UL;

task_struct *get_current()
{
    static task_struct *task = static_cast<task_struct *>(calloc(1, sizeof(task_struct)));
    return task;
}

void __count_numa_events(struct zone *, enum numa_stat_item, long) {}

int __node_distance(int from, int to)
{
    if (from == to)
        return 10;
    const int d = from > to ? from - to : to - from;
    return 10 + 10 * d;
}

// No node has zones here: the zone-list walks find nothing.
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type, nodemask_t *) { return z; }

extern "C" void preempt_schedule() {}

struct page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
    alloc_calls.push_back({gfp, order, preferred_nid, nodemask ? nodemask->bits : ~0UL, 0});
    return nullptr;
}

struct folio *__folio_alloc(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
    return reinterpret_cast<struct folio *>(__alloc_pages(gfp | __GFP_COMP, order, preferred_nid, nodemask));
}

// Fills the empty slots, at most bulk_fill_limit of them per call, with
// dummy non-null pointers.
unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, nodemask_t *nodemask, unsigned long nr_pages,
                                 list_head *, struct page **page_array)
{
    alloc_calls.push_back({gfp, 0, preferred_nid, nodemask ? nodemask->bits : ~0UL, nr_pages});
    static char dummy;
    unsigned long filled = 0;
    unsigned long n = 0;
    for (; n < nr_pages; n++) {
        if (page_array[n])
            continue;
        if (filled == bulk_fill_limit)
            break;
        page_array[n] = reinterpret_cast<struct page *>(&dummy);
        filled++;
    }
    return n;
}

vm_area_struct *find_vma(mm_struct *, unsigned long) { return nullptr; }

// Single-threaded tests: the tree lock has nothing to exclude.
void __init_rwsem(struct rwsem *, const char *, void *) {}
void down_read(struct rwsem *) KOVRA_NO_TSA {}
void up_read(struct rwsem *) KOVRA_NO_TSA {}
void down_write(struct rwsem *) KOVRA_NO_TSA {}
void up_write(struct rwsem *) KOVRA_NO_TSA {}

void set_memory_nodes(unsigned long memory, unsigned long normal)
{
    node_states[N_POSSIBLE].bits = memory | 1;
    node_states[N_ONLINE].bits = memory | 1;
    node_states[N_MEMORY].bits = memory;
    node_states[N_NORMAL_MEMORY].bits = normal;
}
