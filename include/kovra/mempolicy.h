// NUMA memory policies: where the pages of a task, of a mapped area or of a
// range of a shared object are allocated.
#pragma once

#include <abi/mempolicy.h>
#include <kovra/atomic.h>
#include <kovra/gfp.h>
#include <kovra/mmzone.h>
#include <kovra/rbtree.h>
#include <kovra/rwsem.h>
#include <kovra/types.h>

struct task_struct;
struct mm_struct;
struct vm_area_struct;
struct page;
struct folio;

// Internal flags; the mode flags of abi/mempolicy.h share the word.
#define POLICY_F_SHARED 0x0001
#define POLICY_F_MIGRATE_ON_FAULT 0x0008
#define POLICY_F_MOVE_TO_CPU_NODE 0x0010

// Internal mbind flags.
#define MBIND_DISCONTIG_OK 0x10
#define MBIND_INVERT 0x20
#define MBIND_VALID (MBIND_STRICT | MBIND_MOVE | MBIND_MOVE_ALL)

struct mempolicy {
    atomic_t refcnt;
    unsigned short mode;
    unsigned short flags;
    // For prefer: exactly the preferred node.
    nodemask_t nodes;
    int home_node;
    // With a mode flag the mask the user gave; otherwise the allowed nodes
    // the policy was made against.
    union {
        nodemask_t cpuset_mems_allowed;
        nodemask_t user_nodemask;
    } w;
};

extern mempolicy system_default_policy;
extern mempolicy node_default_policies[MAX_NUMNODES];
// Highest zone policies restrict; never the movable zone.
extern enum zone_type policy_zone;

// ---- Node masks ----
static inline bool nodes_empty(nodemask_t m) { return m.bits == 0; }
static inline unsigned int nodes_weight(nodemask_t m) { return static_cast<unsigned int>(__builtin_popcountl(m.bits)); }
static inline int first_node(nodemask_t m) { return m.bits ? __builtin_ctzl(m.bits) : MAX_NUMNODES; }
// The first node after n, MAX_NUMNODES when none.
static inline int next_node(int n, nodemask_t m)
{
    const int from = n + 1;
    if (from >= MAX_NUMNODES)
        return MAX_NUMNODES;
    const unsigned long rest = m.bits & (~0UL << from) & ((1UL << MAX_NUMNODES) - 1);
    return rest ? __builtin_ctzl(rest) : MAX_NUMNODES;
}
static inline int next_node_in(int n, nodemask_t m)
{
    const int next = next_node(n, m);
    return next == MAX_NUMNODES ? first_node(m) : next;
}
static inline nodemask_t nodemask_of_node(int nid) { return nodemask_t{1UL << nid}; }
static inline bool nodes_intersects(nodemask_t a, nodemask_t b) { return (a.bits & b.bits) != 0; }
static inline bool nodes_subset(nodemask_t a, nodemask_t b) { return (a.bits & ~b.bits) == 0; }

// Node-mask arithmetic of contextualising and rebinding.
nodemask_t mpol_relative_nodemask(nodemask_t orig, nodemask_t rel);
nodemask_t nodes_remap(nodemask_t src, nodemask_t old_nodes, nodemask_t new_nodes);
// The n-th node of a non-empty mask, counting from the lowest and wrapping.
int nth_node_of(nodemask_t m, unsigned long n);

// ---- Policy records ----
// New policy with reference 1, nullptr for default, or an error pointer.
mempolicy *mpol_new(unsigned short mode, unsigned short flags, const nodemask_t *nodes);
int mpol_set_nodemask(mempolicy *pol, const nodemask_t *nodes, nodemask_t mems_allowed);
mempolicy *__mpol_dup(mempolicy *pol);
void __mpol_put(mempolicy *pol);
bool __mpol_equal(const mempolicy *a, const mempolicy *b);

static inline bool mpol_same(const mempolicy *a, const mempolicy *b) { return a == b || __mpol_equal(a, b); }
static inline mempolicy *mpol_dup(mempolicy *pol) { return pol ? __mpol_dup(pol) : nullptr; }
static inline void mpol_get(mempolicy *pol)
{
    if (pol)
        atomic_inc(&pol->refcnt);
}
static inline void mpol_put(mempolicy *pol)
{
    if (pol)
        __mpol_put(pol);
}
// Shared policies come with a reference the caller drops after use.
static inline void mpol_cond_put(mempolicy *pol)
{
    if (pol && (pol->flags & POLICY_F_SHARED))
        __mpol_put(pol);
}

void mpol_rebind_policy(mempolicy *pol, nodemask_t newmems);
void mpol_rebind_task(task_struct *tsk, nodemask_t new_nodes);
void mpol_rebind_mm(mm_struct *mm, nodemask_t new_nodes);

// The memory nodes a task may allocate on.
nodemask_t task_mems_allowed(task_struct *tsk);

mempolicy *get_task_policy(task_struct *p);
mempolicy *__get_vma_policy(vm_area_struct *vma, unsigned long addr);
mempolicy *get_vma_policy(vm_area_struct *vma, unsigned long addr);
bool vma_policy_mof(vm_area_struct *vma);
int vma_dup_policy(vm_area_struct *src, vm_area_struct *dst);

int do_set_mempolicy(unsigned short mode, unsigned short flags, const nodemask_t *nodes);
void mpol_put_task_policy(task_struct *task);
void numa_policy_init();
void numa_default_policy();
int numa_map_to_online_node(int node);

// ---- Node choice ----
int policy_node(gfp_t gfp, const mempolicy *policy, int nd);
nodemask_t *policy_nodemask(gfp_t gfp, mempolicy *policy);
unsigned int interleave_nodes(mempolicy *policy);
int interleave_nid(mempolicy *pol, vm_area_struct *vma, unsigned long addr, int shift);
unsigned int mempolicy_slab_node();
bool init_nodemask_of_mempolicy(nodemask_t *mask);
bool mempolicy_in_oom_domain(task_struct *tsk, const nodemask_t *mask);
int mpol_misplaced(struct page *page, vm_area_struct *vma, unsigned long addr);
int huge_node(vm_area_struct *vma, unsigned long addr, gfp_t gfp_flags, mempolicy **mpol,
              nodemask_t **nodemask);

// ---- Allocation through the policy ----
// Page allocation with the current task's policy; alloc_pages hands its
// requests here.
struct page *alloc_pages_mpol(gfp_t gfp, unsigned int order);
struct folio *folio_alloc(gfp_t gfp, unsigned int order);
struct folio *vma_alloc_folio(gfp_t gfp, int order, vm_area_struct *vma, unsigned long addr, bool hugepage);
unsigned long alloc_pages_bulk_array_mempolicy(gfp_t gfp, unsigned long nr_pages, struct page **page_array);

// ---- Shared policies of objects ----
struct shared_policy_tree {
    rbtree_root root;
    struct rwsem lock;
};

struct shared_policy_node {
    rbtree_node nd;
    u64 start;
    u64 end;
    mempolicy *policy;
};

void mpol_shared_policy_init(shared_policy_tree *sp, mempolicy *mpol);
int mpol_set_shared_policy(shared_policy_tree *info, vm_area_struct *vma, mempolicy *npol);
mempolicy *mpol_shared_policy_lookup(shared_policy_tree *sp, unsigned long idx);
void mpol_free_shared_policy(shared_policy_tree *p);
// Range form used by the area operations.
int mpol_set_shared_range(shared_policy_tree *sp, unsigned long pgoff, unsigned long npages, mempolicy *npol);

// ---- Text form ----
int mpol_parse_str(char *str, mempolicy **mpol);
void mpol_to_str(char *buffer, int maxlen, mempolicy *pol);
extern const char *const policy_modes[POLICY_MAX];

// ---- Validation the system calls share ----
// Splits the mode argument; 0 or -EINVAL.
int sanitize_mpol_flags(int *mode, unsigned short *flags);

// Moves the pages of an address space from one node set to another; the
// number of pages that could not move, or an error.
long do_migrate_pages(mm_struct *mm, const nodemask_t *from, const nodemask_t *to, unsigned long flags);

// One page for a user mapping at addr, placed by the area's policy.
static inline struct page *alloc_page_vma(gfp_t gfp, vm_area_struct *vma, unsigned long addr)
{
    return reinterpret_cast<struct page *>(vma_alloc_folio(gfp, 0, vma, addr, false));
}
