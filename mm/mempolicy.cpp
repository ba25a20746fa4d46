// NUMA memory policies: the policy records, their creation against the
// task's allowed nodes, copies and comparison, rebinding when the allowed
// nodes change, the task's own policy and the boot set-up.

#define pr_fmt(fmt) "mempolicy: " fmt

#include "mempolicy_internal.h"

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/spinlock.h>
#include <kovra/topology.h>

kmem_cache *policy_cache;

// Local allocation for tasks without a policy of their own.
mempolicy system_default_policy = {
    .refcnt = ATOMIC_INIT(1),
    .mode = POLICY_LOCAL,
    .flags = 0,
    .nodes = {},
    .home_node = NUMA_NO_NODE,
    .w = {},
};

mempolicy node_default_policies[MAX_NUMNODES];

enum zone_type policy_zone = ZONE_DMA;

// ---- Node-mask arithmetic ----

int nth_node_of(nodemask_t m, unsigned long n)
{
    const unsigned int w = nodes_weight(m);
    if (!w)
        return MAX_NUMNODES;
    n %= w;
    int nid = first_node(m);
    while (n--)
        nid = next_node(nid, m);
    return nid;
}

// Folds orig modulo the number of nodes in rel, then maps bit i onto the
// i-th node of rel.
nodemask_t mpol_relative_nodemask(nodemask_t orig, nodemask_t rel)
{
    const unsigned int w = nodes_weight(rel);
    nodemask_t out{};
    if (!w)
        return out;
    for (int i = 0; i < MAX_NUMNODES; i++)
        if (node_isset(i, &orig))
            node_set(nth_node_of(rel, static_cast<unsigned long>(i) % w), &out);
    return out;
}

// A node that is the k-th of old_nodes becomes the (k mod |new|)-th of
// new_nodes; nodes outside old_nodes stay where they are.
nodemask_t nodes_remap(nodemask_t src, nodemask_t old_nodes, nodemask_t new_nodes)
{
    const unsigned int w = nodes_weight(new_nodes);
    if (!w || nodes_empty(old_nodes))
        return src;
    nodemask_t out{};
    for (int n = 0; n < MAX_NUMNODES; n++) {
        if (!node_isset(n, &src))
            continue;
        if (!node_isset(n, &old_nodes)) {
            node_set(n, &out);
            continue;
        }
        const unsigned long k = static_cast<unsigned long>(__builtin_popcountl(old_nodes.bits & ((1UL << n) - 1)));
        node_set(nth_node_of(new_nodes, k % w), &out);
    }
    return out;
}

// ---- The mode operations ----

namespace {

int mpol_new_nodemask(mempolicy *pol, const nodemask_t *nodes)
{
    if (nodes_empty(*nodes))
        return -EINVAL;
    pol->nodes = *nodes;
    return 0;
}

int mpol_new_preferred(mempolicy *pol, const nodemask_t *nodes)
{
    if (nodes_empty(*nodes))
        return -EINVAL;
    pol->nodes = nodemask_of_node(first_node(*nodes));
    return 0;
}

void mpol_rebind_default(mempolicy *, const nodemask_t *) {}

void mpol_rebind_nodemask(mempolicy *pol, const nodemask_t *nodes)
{
    nodemask_t tmp;
    if (pol->flags & POLICY_F_STATIC_NODES) {
        tmp.bits = pol->w.user_nodemask.bits & nodes->bits;
    } else if (pol->flags & POLICY_F_RELATIVE_NODES) {
        tmp = mpol_relative_nodemask(pol->w.user_nodemask, *nodes);
    } else {
        tmp = nodes_remap(pol->nodes, pol->w.cpuset_mems_allowed, *nodes);
        pol->w.cpuset_mems_allowed = *nodes;
    }
    if (nodes_empty(tmp))
        tmp = *nodes;
    pol->nodes = tmp;
}

void mpol_rebind_preferred(mempolicy *pol, const nodemask_t *nodes)
{
    pol->w.cpuset_mems_allowed = *nodes;
}

struct mempolicy_operations {
    int (*create)(mempolicy *pol, const nodemask_t *nodes);
    void (*rebind)(mempolicy *pol, const nodemask_t *nodes);
};

constexpr mempolicy_operations policy_mode_ops[POLICY_MAX] = {
    {.create = nullptr, .rebind = mpol_rebind_default},
    {.create = mpol_new_preferred, .rebind = mpol_rebind_preferred},
    {.create = mpol_new_nodemask, .rebind = mpol_rebind_nodemask},
    {.create = mpol_new_nodemask, .rebind = mpol_rebind_nodemask},
    {.create = nullptr, .rebind = mpol_rebind_default},
    {.create = mpol_new_nodemask, .rebind = mpol_rebind_preferred},
};

} // namespace

// ---- Creating, copying, comparing ----

int sanitize_mpol_flags(int *mode, unsigned short *flags)
{
    *flags = static_cast<unsigned short>(*mode & POLICY_MODE_FLAGS);
    *mode &= ~POLICY_MODE_FLAGS;
    if (static_cast<unsigned int>(*mode) >= POLICY_MAX)
        return -EINVAL;
    if ((*flags & POLICY_F_STATIC_NODES) && (*flags & POLICY_F_RELATIVE_NODES))
        return -EINVAL;
    if (*flags & POLICY_F_BALANCING) {
        if (*mode != POLICY_BIND)
            return -EINVAL;
        *flags |= POLICY_F_MIGRATE_ON_FAULT | POLICY_F_MOVE_TO_CPU_NODE;
    }
    return 0;
}


mempolicy *mpol_new(unsigned short mode, unsigned short flags, const nodemask_t *nodes)
{
    const nodemask_t given = nodes ? *nodes : nodemask_t{};
    pr_debug("setting mode %d flags %d nodes[0] %lx\n", mode, flags, nodes ? nodes->bits : -1UL);

    if (mode == POLICY_DEFAULT) {
        if (!nodes_empty(given))
            return ERR_PTR<mempolicy>(-EINVAL);
        return nullptr;
    }
    const unsigned short user_flags = POLICY_F_STATIC_NODES | POLICY_F_RELATIVE_NODES;
    if (nodes_empty(given)) {
        if (mode == POLICY_PREFERRED) {
            if (flags & user_flags)
                return ERR_PTR<mempolicy>(-EINVAL);
            mode = POLICY_LOCAL;
        } else if (mode != POLICY_LOCAL) {
            return ERR_PTR<mempolicy>(-EINVAL);
        }
    } else if (mode == POLICY_LOCAL) {
        return ERR_PTR<mempolicy>(-EINVAL);
    }
    if (mode == POLICY_LOCAL && (flags & user_flags))
        return ERR_PTR<mempolicy>(-EINVAL);

    auto *policy = static_cast<mempolicy *>(kmem_cache_alloc(policy_cache, GFP_KERNEL));
    if (!policy)
        return ERR_PTR<mempolicy>(-ENOMEM);
    atomic_set(&policy->refcnt, 1);
    policy->mode = mode;
    policy->flags = flags;
    policy->nodes = {};
    policy->home_node = NUMA_NO_NODE;
    policy->w.user_nodemask = {};
    return policy;
}

int mpol_set_nodemask(mempolicy *pol, const nodemask_t *nodes, nodemask_t mems_allowed)
{
    if (!pol || pol->mode == POLICY_LOCAL)
        return 0;
    const nodemask_t given = nodes ? *nodes : nodemask_t{};
    const nodemask_t usable{mems_allowed.bits & node_states[N_MEMORY].bits};
    nodemask_t tmp;
    if (pol->flags & POLICY_F_RELATIVE_NODES)
        tmp = mpol_relative_nodemask(given, usable);
    else
        tmp.bits = given.bits & usable.bits;
    if (mpol_store_user_nodemask(pol))
        pol->w.user_nodemask = given;
    else
        pol->w.cpuset_mems_allowed = mems_allowed;
    return policy_mode_ops[pol->mode].create(pol, &tmp);
}

mempolicy *__mpol_dup(mempolicy *old)
{
    auto *copy = static_cast<mempolicy *>(kmem_cache_alloc(policy_cache, GFP_KERNEL));
    if (!copy)
        return ERR_PTR<mempolicy>(-ENOMEM);
    task_struct *tsk = current;
    if (old == tsk->mempolicy) {
        spin_guard g(&tsk->alloc_lock);
        *copy = *old;
    } else {
        *copy = *old;
    }
    atomic_set(&copy->refcnt, 1);
    return copy;
}

void __mpol_put(mempolicy *pol)
{
    if (!atomic_dec_and_test(&pol->refcnt))
        return;
    // The static policies start at one and are never handed out counted.
    if (WARN_ON_ONCE(pol == &system_default_policy ||
                     (pol >= node_default_policies && pol < node_default_policies + MAX_NUMNODES)))
        return;
    kmem_cache_free(policy_cache, pol);
}

bool __mpol_equal(const mempolicy *a, const mempolicy *b)
{
    if (!a || !b)
        return false;
    if (a->mode != b->mode || a->flags != b->flags || a->home_node != b->home_node)
        return false;
    if (mpol_store_user_nodemask(a) && !nodes_equal(a->w.user_nodemask, b->w.user_nodemask))
        return false;
    switch (a->mode) {
    case POLICY_BIND:
    case POLICY_INTERLEAVE:
    case POLICY_PREFERRED:
    case POLICY_PREFERRED_MANY:
        return nodes_equal(a->nodes, b->nodes);
    case POLICY_LOCAL:
        return true;
    default:
        WARN_ON_ONCE(1);
        return false;
    }
}

// ---- Rebinding ----

void mpol_rebind_policy(mempolicy *pol, nodemask_t newmems)
{
    if (!pol || pol->mode == POLICY_LOCAL)
        return;
    if (!mpol_store_user_nodemask(pol) && nodes_equal(pol->w.cpuset_mems_allowed, newmems))
        return;
    policy_mode_ops[pol->mode].rebind(pol, &newmems);
}

void mpol_rebind_task(task_struct *tsk, nodemask_t new_nodes)
{
    spin_guard g(&tsk->alloc_lock);
    mpol_rebind_policy(tsk->mempolicy, new_nodes);
}

void mpol_rebind_mm(mm_struct *mm, nodemask_t new_nodes)
{
    mmap_write_lock(mm);
    for (vm_area_struct *vma = find_vma(mm, 0); vma; vma = find_vma(mm, vma->vm_end))
        mpol_rebind_policy(vma->vm_numa_policy, new_nodes);
    mmap_write_unlock(mm);
}

// ---- Where a task and an area get their policy ----

// There are no cpusets: a task may use every node with memory.
nodemask_t task_mems_allowed(task_struct *)
{
    return node_states[N_MEMORY];
}

mempolicy *get_task_policy(task_struct *p)
{
    if (p->mempolicy)
        return p->mempolicy;
    const int node = numa_node_id();
    if (node != NUMA_NO_NODE && node_default_policies[node].mode)
        return &node_default_policies[node];
    return &system_default_policy;
}

mempolicy *__get_vma_policy(vm_area_struct *vma, unsigned long addr)
{
    if (!vma)
        return nullptr;
    if (vma->vm_callbacks && vma->vm_callbacks->get_policy)
        return vma->vm_callbacks->get_policy(vma, addr);
    mempolicy *pol = vma->vm_numa_policy;
    // A shared record is only held by its tree: pin it for the caller.
    if (pol && (pol->flags & POLICY_F_SHARED))
        mpol_get(pol);
    return pol;
}

mempolicy *get_vma_policy(vm_area_struct *vma, unsigned long addr)
{
    mempolicy *pol = __get_vma_policy(vma, addr);
    return pol ? pol : get_task_policy(current);
}

bool vma_policy_mof(vm_area_struct *vma)
{
    if (vma->vm_callbacks && vma->vm_callbacks->get_policy) {
        mempolicy *pol = vma->vm_callbacks->get_policy(vma, vma->vm_start);
        const bool mof = pol && (pol->flags & POLICY_F_MIGRATE_ON_FAULT);
        mpol_cond_put(pol);
        return mof;
    }
    const mempolicy *pol = vma->vm_numa_policy ? vma->vm_numa_policy : get_task_policy(current);
    return pol->flags & POLICY_F_MIGRATE_ON_FAULT;
}

int vma_dup_policy(vm_area_struct *src, vm_area_struct *dst)
{
    mempolicy *pol = mpol_dup(src->vm_numa_policy);
    if (IS_ERR(pol))
        return PTR_ERR(pol);
    dst->vm_numa_policy = pol;
    return 0;
}

// ---- The task's own policy ----

int do_set_mempolicy(unsigned short mode, unsigned short flags, const nodemask_t *nodes)
{
    mempolicy *fresh = mpol_new(mode, flags, nodes);
    if (IS_ERR(fresh))
        return PTR_ERR(fresh);
    task_struct *tsk = current;
    mempolicy *old;
    {
        spin_guard g(&tsk->alloc_lock);
        const int ret = mpol_set_nodemask(fresh, nodes, task_mems_allowed(tsk));
        if (ret) {
            // Dropped outside the lock, like the old policy below.
            old = fresh;
            fresh = ERR_PTR<mempolicy>(ret);
        } else {
            old = tsk->mempolicy;
            tsk->mempolicy = fresh;
            // The walk starts after the last node, so the lowest node comes first.
            if (fresh && fresh->mode == POLICY_INTERLEAVE)
                tsk->il_prev = MAX_NUMNODES - 1;
        }
    }
    mpol_put(old);
    return IS_ERR(fresh) ? PTR_ERR(fresh) : 0;
}

void mpol_put_task_policy(task_struct *task)
{
    mempolicy *pol;
    {
        spin_guard g(&task->alloc_lock);
        pol = task->mempolicy;
        task->mempolicy = nullptr;
    }
    mpol_put(pol);
}

void numa_default_policy()
{
    do_set_mempolicy(POLICY_DEFAULT, 0, nullptr);
}

// ---- Node distance and the nearest online node ----

int numa_map_to_online_node(int node)
{
    if (node == NUMA_NO_NODE || node_online(node))
        return node;
    int min_node = node;
    int min_dist = 0x7fffffff;
    for_each_online_node(n) {
        const int dist = node_distance(node, n);
        if (dist < min_dist) {
            min_dist = dist;
            min_node = n;
        }
    }
    return min_node;
}

// ---- Boot ----

nodemask_t boot_interleave_nodes(const unsigned long *present_pages, nodemask_t memory_nodes)
{
    nodemask_t nodes{};
    unsigned long most = 0;
    int largest = NUMA_NO_NODE;
    for (int nid = 0; nid < MAX_NUMNODES; nid++) {
        if (!node_isset(nid, &memory_nodes))
            continue;
        const unsigned long pages = present_pages[nid];
        if (largest == NUMA_NO_NODE || pages > most) {
            most = pages;
            largest = nid;
        }
        if ((pages << PAGE_SHIFT) >= (16UL << 20))
            node_set(nid, &nodes);
    }
    if (nodes_empty(nodes) && largest != NUMA_NO_NODE)
        node_set(largest, &nodes);
    return nodes;
}

static void compute_policy_zone()
{
    int zone = ZONE_DMA;
    for_each_online_node(nid) {
        if (!NODE_DATA(nid))
            continue;
        for (int z = ZONE_NORMAL; z > zone; z--)
            if (populated_zone(&NODE_DATA(nid)->node_zones[z]))
                zone = z;
    }
    policy_zone = static_cast<enum zone_type>(zone);
}

void numa_policy_init()
{
    policy_cache = kmem_cache_create("numa_policy", sizeof(mempolicy), 0, SLAB_PANIC, nullptr);
    shared_policy_cache_init();

    for_each_node_state(nid, N_POSSIBLE) {
        mempolicy *pol = &node_default_policies[nid];
        atomic_set(&pol->refcnt, 1);
        pol->mode = POLICY_PREFERRED;
        pol->flags = POLICY_F_MIGRATE_ON_FAULT | POLICY_F_MOVE_TO_CPU_NODE;
        pol->nodes = nodemask_of_node(nid);
        pol->home_node = NUMA_NO_NODE;
    }
    compute_policy_zone();

    unsigned long present[MAX_NUMNODES] = {};
    for_each_node_state(nid, N_MEMORY)
        if (NODE_DATA(nid))
            present[nid] = NODE_DATA(nid)->node_present_pages;
    const nodemask_t interleave = boot_interleave_nodes(present, node_states[N_MEMORY]);
    if (do_set_mempolicy(POLICY_INTERLEAVE, 0, &interleave))
        pr_err("%s: interleaving failed\n", "numa_policy_init");
}

// ---- Moving a node set onto another ----

int next_migration_pair(nodemask_t tmp, nodemask_t from, nodemask_t to, int *dest)
{
    int source = NUMA_NO_NODE;
    for (int s = 0; s < MAX_NUMNODES; s++) {
        if (!node_isset(s, &tmp))
            continue;
        // With sets of different sizes a node that is also a target keeps
        // its pages.
        if (nodes_weight(from) != nodes_weight(to) && node_isset(s, &to))
            continue;
        const int d = first_node(nodes_remap(nodemask_of_node(s), from, to));
        if (s == d)
            continue;
        source = s;
        *dest = d;
        // A target that is still to be emptied must move first.
        if (!node_isset(d, &tmp))
            break;
    }
    return source;
}
