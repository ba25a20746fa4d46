// For tests that build memory-area, fault or tmpfs code without the NUMA
// policy engine: no area or object ever carries a policy, and user pages come
// straight from the page allocator.

#include <kovra/mempolicy.h>
#include <kovra/mm.h>

struct folio *vma_alloc_folio(gfp_t gfp, int order, vm_area_struct *, unsigned long, bool)
{
    return reinterpret_cast<struct folio *>(alloc_pages(gfp, static_cast<unsigned int>(order)));
}

int vma_dup_policy(vm_area_struct *src, vm_area_struct *dst)
{
    dst->vm_numa_policy = src->vm_numa_policy;
    return 0;
}

mempolicy *__mpol_dup(mempolicy *pol) { return pol; }
void __mpol_put(mempolicy *) {}
bool __mpol_equal(const mempolicy *a, const mempolicy *b) { return a == b; }

mempolicy *mpol_shared_policy_lookup(shared_policy_tree *, unsigned long) { return nullptr; }
int mpol_set_shared_policy(shared_policy_tree *, vm_area_struct *, mempolicy *) { return 0; }
void mpol_free_shared_policy(shared_policy_tree *) {}
