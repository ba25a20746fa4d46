// Allocation through NUMA policies: the preferred node and the allowed mask
// of a request, interleaving, and the page, folio, bulk, slab and huge-page
// entry points that apply them.

#include "mempolicy_internal.h"
#include "internal.h"

#include <kovra/bug.h>
#include <kovra/mm.h>
#include <kovra/preempt.h>
#include <kovra/sched.h>
#include <kovra/spinlock.h>
#include <kovra/topology.h>
#include <kovra/vmstat.h>

// ---- Node and mask of a request ----

int policy_node(gfp_t gfp, const mempolicy *policy, int nd)
{
    if (policy->mode == POLICY_PREFERRED)
        nd = first_node(policy->nodes);
    else
        WARN_ON_ONCE(policy->mode == POLICY_BIND && (gfp & __GFP_THISNODE));
    if ((policy->mode == POLICY_BIND || policy->mode == POLICY_PREFERRED_MANY) &&
        policy->home_node != NUMA_NO_NODE)
        return policy->home_node;
    return nd;
}

// A bind mask made only of nodes without normal memory restricts only the
// movable requests.
static bool apply_policy_zone(const mempolicy *policy, enum zone_type zone)
{
    enum zone_type dynamic_policy_zone = policy_zone;
    if (!nodes_intersects(policy->nodes, node_states[N_HIGH_MEMORY]))
        dynamic_policy_zone = ZONE_MOVABLE;
    return zone >= dynamic_policy_zone;
}

nodemask_t *policy_nodemask(gfp_t gfp, mempolicy *policy)
{
    if (policy->mode == POLICY_BIND && apply_policy_zone(policy, gfp_zone(gfp)) &&
        nodes_intersects(policy->nodes, task_mems_allowed(current)))
        return &policy->nodes;
    if (policy->mode == POLICY_PREFERRED_MANY)
        return &policy->nodes;
    return nullptr;
}

// ---- Interleaving ----

unsigned int interleave_nodes(mempolicy *policy)
{
    task_struct *me = current;
    const int next = next_node_in(me->il_prev, policy->nodes);
    if (next < MAX_NUMNODES)
        me->il_prev = static_cast<u16>(next);
    return static_cast<unsigned int>(next);
}

// The n-th node of the mask counted from the lowest (wrapping); the current
// node for an empty mask.
static int offset_il_node(const mempolicy *pol, unsigned long n)
{
    if (nodes_empty(pol->nodes))
        return numa_node_id();
    return nth_node_of(pol->nodes, n);
}

int interleave_nid(mempolicy *pol, vm_area_struct *vma, unsigned long addr, int shift)
{
    if (!vma)
        return static_cast<int>(interleave_nodes(pol));
    // The file offset keeps the choice stable across mappings of one object.
    unsigned long off = vma->vm_page_index >> (shift - PAGE_SHIFT);
    off += (addr - vma->vm_start) >> shift;
    return offset_il_node(pol, off);
}

static struct page *alloc_page_interleave(gfp_t gfp, unsigned int order, int nid)
{
    struct page *page = __alloc_pages(gfp, order, nid, nullptr);
    if (sysctl_vm_numa_stat && page && page_to_nid(page) == nid) {
        preempt_guard g;
        __count_numa_events(page_zone(page), NUMA_INTERLEAVE, 1);
    }
    return page;
}

// The try on the policy's own nodes: quiet and without reclaim, as the
// other nodes may still have room.
static gfp_t preferred_many_gfp(gfp_t gfp)
{
    return (gfp | __GFP_NOWARN) & ~(__GFP_DIRECT_RECLAIM | __GFP_NOFAIL);
}

// First only the policy's nodes, quietly and without reclaim; then anywhere.
static struct page *alloc_pages_preferred_many(gfp_t gfp, unsigned int order, int nid, mempolicy *pol)
{
    struct page *page = __alloc_pages(preferred_many_gfp(gfp), order, nid, &pol->nodes);
    if (!page)
        page = __alloc_pages(gfp, order, nid, nullptr);
    return page;
}

// Interrupts and requests pinned to a node do not follow the task.
static mempolicy *request_policy(gfp_t gfp)
{
    if (!in_task() || (gfp & __GFP_THISNODE))
        return &system_default_policy;
    return get_task_policy(current);
}

// ---- Entry points ----

struct page *alloc_pages_mpol(gfp_t gfp, unsigned int order)
{
    mempolicy *pol = request_policy(gfp);
    if (pol->mode == POLICY_INTERLEAVE)
        return alloc_page_interleave(gfp, order, static_cast<int>(interleave_nodes(pol)));
    if (pol->mode == POLICY_PREFERRED_MANY)
        return alloc_pages_preferred_many(gfp, order, policy_node(gfp, pol, numa_node_id()), pol);
    return __alloc_pages(gfp, order, policy_node(gfp, pol, numa_node_id()), policy_nodemask(gfp, pol));
}

struct folio *folio_alloc(gfp_t gfp, unsigned int order)
{
    return reinterpret_cast<struct folio *>(alloc_pages_mpol(gfp | __GFP_COMP, order));
}

struct folio *vma_alloc_folio(gfp_t gfp, int order, vm_area_struct *vma, unsigned long addr, bool hugepage)
{
    (void)hugepage;
    const unsigned int ord = static_cast<unsigned int>(order);
    mempolicy *pol = get_vma_policy(vma, addr);
    struct page *page;
    if (pol->mode == POLICY_INTERLEAVE) {
        const int nid = interleave_nid(pol, vma, addr, PAGE_SHIFT + order);
        mpol_cond_put(pol);
        page = alloc_page_interleave(gfp | __GFP_COMP, ord, nid);
    } else if (pol->mode == POLICY_PREFERRED_MANY) {
        gfp |= __GFP_COMP;
        page = alloc_pages_preferred_many(gfp, ord, policy_node(gfp, pol, numa_node_id()), pol);
        mpol_cond_put(pol);
    } else {
        const int preferred = policy_node(gfp, pol, numa_node_id());
        page = reinterpret_cast<struct page *>(__folio_alloc(gfp, ord, preferred, policy_nodemask(gfp, pol)));
        mpol_cond_put(pol);
    }
    return reinterpret_cast<struct folio *>(page);
}

static unsigned long alloc_pages_bulk_array_interleave(gfp_t gfp, mempolicy *pol, unsigned long nr_pages,
                                                       struct page **page_array)
{
    const unsigned long nodes = nodes_weight(pol->nodes);
    const unsigned long per_node = nr_pages / nodes;
    unsigned long delta = nr_pages - nodes * per_node;
    unsigned long total = 0;
    for (unsigned long i = 0; i < nodes; i++) {
        unsigned long want = per_node;
        if (delta) {
            want++;
            delta--;
        }
        const unsigned long got =
            __alloc_pages_bulk(gfp, static_cast<int>(interleave_nodes(pol)), nullptr, want, nullptr, page_array);
        page_array += got;
        total += got;
    }
    return total;
}

static unsigned long alloc_pages_bulk_array_preferred_many(gfp_t gfp, int nid, mempolicy *pol,
                                                           unsigned long nr_pages, struct page **page_array)
{
    const unsigned long got = __alloc_pages_bulk(preferred_many_gfp(gfp), nid, &pol->nodes, nr_pages, nullptr, page_array);
    if (got >= nr_pages)
        return got;
    return got + __alloc_pages_bulk(gfp, numa_node_id(), nullptr, nr_pages - got, nullptr, page_array + got);
}

unsigned long alloc_pages_bulk_array_mempolicy(gfp_t gfp, unsigned long nr_pages, struct page **page_array)
{
    mempolicy *pol = request_policy(gfp);
    if (pol->mode == POLICY_INTERLEAVE)
        return alloc_pages_bulk_array_interleave(gfp, pol, nr_pages, page_array);
    if (pol->mode == POLICY_PREFERRED_MANY)
        return alloc_pages_bulk_array_preferred_many(gfp, numa_node_id(), pol, nr_pages, page_array);
    return __alloc_pages_bulk(gfp, policy_node(gfp, pol, numa_node_id()), policy_nodemask(gfp, pol), nr_pages,
                              nullptr, page_array);
}

// ---- Other users of the policy ----

static int first_allowed_node(int from, gfp_t gfp, enum zone_type highest, nodemask_t *mask, int fallback)
{
    if (!NODE_DATA(from))
        return fallback;
    zoneref *z = first_zones_zonelist(node_zonelist(from, gfp), highest, mask);
    return z->zone ? zone_to_nid(z->zone) : fallback;
}

unsigned int mempolicy_slab_node()
{
    const int node = numa_node_id();
    if (!in_task())
        return static_cast<unsigned int>(node);
    mempolicy *policy = current->mempolicy;
    if (!policy)
        return static_cast<unsigned int>(node);
    switch (policy->mode) {
    case POLICY_PREFERRED:
        return static_cast<unsigned int>(first_node(policy->nodes));
    case POLICY_INTERLEAVE:
        return interleave_nodes(policy);
    case POLICY_BIND:
    case POLICY_PREFERRED_MANY:
        return static_cast<unsigned int>(first_allowed_node(node, 0, ZONE_NORMAL, &policy->nodes, node));
    default:
        return static_cast<unsigned int>(node);
    }
}

int huge_node(vm_area_struct *vma, unsigned long addr, gfp_t gfp_flags, mempolicy **mpol, nodemask_t **nodemask)
{
    *mpol = get_vma_policy(vma, addr);
    *nodemask = nullptr;
    if ((*mpol)->mode == POLICY_INTERLEAVE)
        return interleave_nid(*mpol, vma, addr, PMD_SHIFT);
    const int nid = policy_node(gfp_flags, *mpol, numa_node_id());
    if ((*mpol)->mode == POLICY_BIND || (*mpol)->mode == POLICY_PREFERRED_MANY)
        *nodemask = &(*mpol)->nodes;
    return nid;
}

bool init_nodemask_of_mempolicy(nodemask_t *mask)
{
    task_struct *me = current;
    if (!(mask && me->mempolicy))
        return false;
    spin_guard g(&me->alloc_lock);
    const mempolicy *pol = me->mempolicy;
    switch (pol->mode) {
    case POLICY_PREFERRED:
    case POLICY_PREFERRED_MANY:
    case POLICY_BIND:
    case POLICY_INTERLEAVE:
        *mask = pol->nodes;
        break;
    case POLICY_LOCAL:
        *mask = nodemask_of_node(numa_node_id());
        break;
    default:
        BUG();
    }
    return true;
}

bool mempolicy_in_oom_domain(task_struct *tsk, const nodemask_t *mask)
{
    if (!mask)
        return true;
    spin_guard g(&tsk->alloc_lock);
    const mempolicy *pol = tsk->mempolicy;
    if (pol && pol->mode == POLICY_BIND)
        return nodes_intersects(pol->nodes, *mask);
    return true;
}

int mpol_misplaced(struct page *page, vm_area_struct *vma, unsigned long addr)
{
    mempolicy *pol = get_vma_policy(vma, addr);
    const int curnid = page_to_nid(page);
    const int thisnid = numa_node_id();
    int polnid = NUMA_NO_NODE;
    int ret = NUMA_NO_NODE;
    if (!(pol->flags & POLICY_F_MIGRATE_ON_FAULT))
        goto out;

    switch (pol->mode) {
    case POLICY_INTERLEAVE:
        polnid = interleave_nid(pol, vma, addr, PAGE_SHIFT);
        break;
    case POLICY_PREFERRED:
        if (node_isset(curnid, &pol->nodes))
            goto out;
        polnid = first_node(pol->nodes);
        break;
    case POLICY_LOCAL:
        polnid = thisnid;
        break;
    case POLICY_BIND:
        if (pol->flags & POLICY_F_MOVE_TO_CPU_NODE) {
            if (node_isset(thisnid, &pol->nodes))
                break;
            goto out;
        }
        [[fallthrough]];
    case POLICY_PREFERRED_MANY:
        if (node_isset(curnid, &pol->nodes))
            goto out;
        polnid = first_allowed_node(thisnid, GFP_HIGHUSER, gfp_zone(GFP_HIGHUSER), &pol->nodes, NUMA_NO_NODE);
        break;
    default:
        BUG();
    }
    if (pol->flags & POLICY_F_MOVE_TO_CPU_NODE)
        polnid = thisnid;
    if (curnid != polnid)
        ret = polnid;
out:
    mpol_cond_put(pol);
    return ret;
}
