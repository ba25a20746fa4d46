// Kernel virtual ranges outside the linear map: address-ordered trees of busy,
// free and lazily freed areas. The free tree caches, per node, the largest
// free range below it, so the lowest fitting range is found in log time.

#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/log2.h>
#include <kovra/mm.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/rbtree_augmented.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <kovra/vmalloc.h>
#include <kovra/workqueue.h>

#include "vmalloc_internal.h"

bool vmap_initialized;
atomic_long_t vmap_lazy_nr;
vm_struct *vmlist;

DEFINE_SPINLOCK(vmap_area_lock);
rbtree_root vmap_area_root KOVRA_GUARDED_BY(vmap_area_lock) = RB_ROOT;
LIST_HEAD(vmap_area_list);
DEFINE_SPINLOCK(purge_vmap_area_lock);
LIST_HEAD(purge_vmap_area_list);
DEFINE_MUTEX(vmap_purge_lock);

namespace {

kmem_cache *vmap_area_cachep;

DEFINE_SPINLOCK(free_vmap_area_lock);
rbtree_root free_vmap_area_root KOVRA_GUARDED_BY(free_vmap_area_lock) = RB_ROOT;
LIST_HEAD(free_vmap_area_list);
rbtree_root purge_vmap_area_root KOVRA_GUARDED_BY(purge_vmap_area_lock) = RB_ROOT;

// A spare object per CPU so that splitting a free range in the middle, the
// common case, needs no allocation under the free lock.
vmap_area **ne_fit_preload_node;

work_item drain_vmap_work;

unsigned long va_size(const vmap_area *va)
{
    return va->va_end - va->va_start;
}

using va_augment = rb_augment_max<vmap_area, &vmap_area::rb_link, unsigned long,
                                  &vmap_area::subtree_max_size, va_size>;

vmap_area *va_of(rbtree_node *n)
{
    return container_of(n, &vmap_area::rb_link);
}

vmap_area *va_of_list(list_head *l)
{
    return container_of(l, &vmap_area::list_link);
}

unsigned long get_subtree_max_size(rbtree_node *n)
{
    return n ? va_of(n)->subtree_max_size : 0;
}

// Where va goes in a tree, starting at root or, for a split, at the node
// from. Null on overlap, with the warning; *parent is null for an empty tree.
rbtree_node **find_va_links(vmap_area *va, rbtree_root *root, rbtree_node *from,
                            rbtree_node **parent)
{
    rbtree_node **link;
    if (root) {
        link = &root->rb_node;
        if (!*link) {
            *parent = nullptr;
            return link;
        }
    } else {
        link = &from;
    }

    vmap_area *tmp;
    do {
        tmp = va_of(*link);
        if (va->va_end <= tmp->va_start) {
            link = &(*link)->rb_left;
        } else if (va->va_start >= tmp->va_end) {
            link = &(*link)->rb_right;
        } else {
            pr_warn("vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start,
                    va->va_end, tmp->va_start, tmp->va_end);
            return nullptr;
        }
    } while (*link);
    *parent = &tmp->rb_link;
    return link;
}

// The list element the new area will precede.
list_head *get_va_next_sibling(rbtree_node *parent, rbtree_node **link, list_head *head)
{
    if (!parent)
        return head;
    return (&parent->rb_right == link) ? va_of(parent)->list_link.next : &va_of(parent)->list_link;
}

void link_va(vmap_area *va, rbtree_root *root, rbtree_node *parent, rbtree_node **link,
             list_head *next, bool augment)
{
    if (augment)
        va->subtree_max_size = va_size(va);
    rb_link_node(&va->rb_link, parent, link);
    if (augment) {
        rb_insert_augmented(&va->rb_link, root, &va_augment::callbacks);
        va->subtree_max_size = 0;
    } else {
        rb_insert_color(&va->rb_link, root);
    }
    list_add_tail(&va->list_link, next);
}

void unlink_va(vmap_area *va, rbtree_root *root, bool augment)
{
    if (WARN_ON(RB_EMPTY_NODE(&va->rb_link)))
        return;
    if (augment)
        rb_erase_augmented(&va->rb_link, root, &va_augment::callbacks);
    else
        rb_erase(&va->rb_link, root);
    list_del_init(&va->list_link);
    RB_CLEAR_NODE(&va->rb_link);
}

void augment_tree_propagate_from(vmap_area *va)
{
    va_augment::propagate(&va->rb_link, nullptr);
}

void insert_vmap_area(vmap_area *va, rbtree_root *root, list_head *head)
{
    rbtree_node *parent;
    rbtree_node **link = find_va_links(va, root, nullptr, &parent);
    if (link)
        link_va(va, root, parent, link, get_va_next_sibling(parent, link, head), false);
}

void insert_vmap_area_augment(vmap_area *va, rbtree_node *from, rbtree_root *root,
                              list_head *head)
{
    rbtree_node *parent;
    rbtree_node **link = from ? find_va_links(va, nullptr, from, &parent)
                              : find_va_links(va, root, nullptr, &parent);
    if (!link)
        return;
    link_va(va, root, parent, link, get_va_next_sibling(parent, link, head), true);
    augment_tree_propagate_from(va);
}

// Puts va into a tree, merging it with the ranges it touches. Returns the
// area that now holds the range (va may have been freed), or null on overlap.
vmap_area *merge_or_add_vmap_area(vmap_area *va, rbtree_root *root, list_head *head, bool augment)
{
    rbtree_node *parent;
    rbtree_node **link = find_va_links(va, root, nullptr, &parent);
    if (!link)
        return nullptr;

    list_head *next = get_va_next_sibling(parent, link, head);
    bool merged = false;
    if (next != head) {
        vmap_area *sibling = va_of_list(next);
        if (sibling->va_start == va->va_end) {
            sibling->va_start = va->va_start;
            kmem_cache_free(vmap_area_cachep, va);
            va = sibling;
            merged = true;
        }
    }
    if (next->prev != head) {
        vmap_area *sibling = va_of_list(next->prev);
        if (sibling->va_end == va->va_start) {
            // va is the right neighbour it already merged into: it goes away.
            if (merged)
                unlink_va(va, root, augment);
            sibling->va_end = va->va_end;
            kmem_cache_free(vmap_area_cachep, va);
            va = sibling;
            merged = true;
        }
    }
    if (!merged)
        link_va(va, root, parent, link, next, augment);
    if (augment)
        augment_tree_propagate_from(va);
    return va;
}

bool is_within_this_va(const vmap_area *va, unsigned long size, unsigned long align,
                       unsigned long vstart)
{
    unsigned long nva = va->va_start > vstart ? va->va_start : vstart;
    nva = ALIGN_UP(nva, align);
    if (nva + size < nva || nva < vstart)
        return false;
    return nva + size <= va->va_end;
}

vmap_area *find_vmap_lowest_match(unsigned long size, unsigned long align, unsigned long vstart,
                                  bool adjust_search_size) KOVRA_REQUIRES(free_vmap_area_lock)
{
    const unsigned long length = adjust_search_size ? size + align - 1 : size;
    rbtree_node *node = free_vmap_area_root.rb_node;

    while (node) {
        vmap_area *va = va_of(node);
        if (get_subtree_max_size(node->rb_left) >= length && vstart < va->va_start) {
            node = node->rb_left;
            continue;
        }
        if (is_within_this_va(va, size, align, vstart))
            return va;
        if (get_subtree_max_size(node->rb_right) >= length) {
            node = node->rb_right;
            continue;
        }
        // Nothing below fits: climb to the first parent that fits itself or
        // has a large enough right subtree not yet searched.
        while ((node = rb_parent(node))) {
            va = va_of(node);
            if (is_within_this_va(va, size, align, vstart))
                return va;
            if (get_subtree_max_size(node->rb_right) >= length && vstart <= va->va_start) {
                vstart = va->va_start + 1;
                node = node->rb_right;
                break;
            }
        }
    }
    return nullptr;
}

// Cuts [nva, nva + size) out of the free range va. False when it cannot.
bool adjust_va_to_fit_type(vmap_area *va, unsigned long nva, unsigned long size)
    KOVRA_REQUIRES(free_vmap_area_lock)
{
    if (WARN_ON_ONCE(nva < va->va_start || nva + size > va->va_end))
        return false;

    vmap_area *lva = nullptr;
    if (va->va_start == nva && va->va_end == nva + size) {
        unlink_va(va, &free_vmap_area_root, true);
        kmem_cache_free(vmap_area_cachep, va);
        return true;
    }
    if (va->va_start == nva) {
        va->va_start += size;
    } else if (va->va_end == nva + size) {
        va->va_end = nva;
    } else {
        lva = __atomic_exchange_n(this_cpu_ptr(ne_fit_preload_node), nullptr, __ATOMIC_RELAXED);
        if (!lva)
            lva = static_cast<vmap_area *>(kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT));
        if (WARN_ON_ONCE(!lva))
            return false;
        lva->va_start = va->va_start;
        lva->va_end = nva;
        va->va_start = nva + size;
    }
    augment_tree_propagate_from(va);
    if (lva)
        insert_vmap_area_augment(lva, &va->rb_link, &free_vmap_area_root, &free_vmap_area_list);
    return true;
}

bool __alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                       unsigned long vend, unsigned long *addr) KOVRA_REQUIRES(free_vmap_area_lock)
{
    // An exactly sized window must not be missed for want of alignment slack.
    const bool adjust_search_size = !(align <= PAGE_SIZE || vend - vstart == size);
    vmap_area *va = find_vmap_lowest_match(size, align, vstart, adjust_search_size);
    if (!va)
        return false;
    const unsigned long nva = ALIGN_UP(va->va_start > vstart ? va->va_start : vstart, align);
    if (nva + size > vend || nva + size < nva)
        return false;
    if (!adjust_va_to_fit_type(va, nva, size))
        return false;
    *addr = nva;
    return true;
}

void preload_this_cpu_lock(gfp_t gfp_mask, int node) KOVRA_ACQUIRE(free_vmap_area_lock)
{
    vmap_area *va = nullptr;
    if (!READ_ONCE(*this_cpu_ptr(ne_fit_preload_node)))
        va = static_cast<vmap_area *>(kmem_cache_alloc_node(vmap_area_cachep, gfp_mask, node));
    spin_lock(&free_vmap_area_lock);
    if (va && cmpxchg_ptr(this_cpu_ptr(ne_fit_preload_node), static_cast<vmap_area *>(nullptr), va))
        kmem_cache_free(vmap_area_cachep, va);
}

vmap_area *new_free_range(unsigned long start, unsigned long end)
{
    auto *va = static_cast<vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
    if (WARN_ON_ONCE(!va))
        return nullptr;
    va->va_start = start;
    va->va_end = end;
    return va;
}

void drain_vmap_area_work(work_item *)
{
    do {
        mutex_guard g(&vmap_purge_lock);
        __purge_vmap_area_lazy(~0UL, 0);
    } while (static_cast<unsigned long>(atomic_long_read(&vmap_lazy_nr)) > lazy_max_pages());
}

} // namespace

vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                           unsigned long vend, int node, gfp_t gfp_mask)
{
    BUG_ON(!size);
    BUG_ON(size & (PAGE_SIZE - 1));
    BUG_ON(!is_power_of_2(align));

    if (!vmap_initialized)
        return ERR_PTR<vmap_area>(-EBUSY);

    gfp_mask &= GFP_RECLAIM_MASK;
    auto *va = static_cast<vmap_area *>(kmem_cache_alloc_node(vmap_area_cachep, gfp_mask, node));
    if (!va)
        return ERR_PTR<vmap_area>(-ENOMEM);

    bool purged = false;
    unsigned long addr = 0;
    for (;;) {
        preload_this_cpu_lock(gfp_mask, node);
        const bool found = __alloc_vmap_area(size, align, vstart, vend, &addr);
        spin_unlock(&free_vmap_area_lock);
        if (found)
            break;
        if (!purged) {
            purge_vmap_area_lazy();
            purged = true;
            continue;
        }
        if (!(gfp_mask & __GFP_NOWARN) && printk_ratelimit())
            pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
        kmem_cache_free(vmap_area_cachep, va);
        return ERR_PTR<vmap_area>(-EBUSY);
    }

    va->va_start = addr;
    va->va_end = addr + size;
    va->vm = nullptr;
    {
        spin_guard g(&vmap_area_lock);
        insert_vmap_area(va, &vmap_area_root, &vmap_area_list);
    }
    BUG_ON(!IS_ALIGNED(va->va_start, align));
    BUG_ON(va->va_start < vstart);
    BUG_ON(va->va_end > vend);
    return va;
}

void free_vmap_area(vmap_area *va)
{
    {
        spin_guard g(&vmap_area_lock);
        unlink_va(va, &vmap_area_root, false);
    }
    spin_guard g(&free_vmap_area_lock);
    merge_or_add_vmap_area(va, &free_vmap_area_root, &free_vmap_area_list, true);
}

vmap_area *__find_vmap_area(unsigned long addr)
{
    rbtree_node *n = vmap_area_root.rb_node;
    while (n) {
        vmap_area *va = va_of(n);
        if (addr < va->va_start)
            n = n->rb_left;
        else if (addr >= va->va_end)
            n = n->rb_right;
        else
            return va;
    }
    return nullptr;
}

vmap_area *find_vmap_area(unsigned long addr)
{
    spin_guard g(&vmap_area_lock);
    return __find_vmap_area(addr);
}

void vm_area_add_early(vm_struct *vm)
{
    BUG_ON(vmap_initialized);
    const auto start = reinterpret_cast<unsigned long>(vm->addr);
    vm_struct **p;
    vm_struct *tmp;
    for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
        const auto tstart = reinterpret_cast<unsigned long>(tmp->addr);
        if (tstart >= start) {
            if (tstart >= start + vm->size)
                break;
            BUG();
        } else {
            BUG_ON(tstart + tmp->size > start);
        }
    }
    vm->next = *p;
    *p = vm;
}

void vm_area_register_early(vm_struct *vm, size_t align)
{
    BUG_ON(vmap_initialized);
    unsigned long addr = ALIGN_UP(VMALLOC_START, align);
    vm_struct **p;
    vm_struct *cur;
    for (p = &vmlist; (cur = *p) != nullptr; p = &cur->next) {
        if (reinterpret_cast<unsigned long>(cur->addr) - addr >= vm->size)
            break;
        addr = ALIGN_UP(reinterpret_cast<unsigned long>(cur->addr) + cur->size, align);
    }
    BUG_ON(addr > VMALLOC_END - vm->size);
    vm->addr = reinterpret_cast<void *>(addr);
    vm->next = *p;
    *p = vm;
}

void vmalloc_init()
{
    vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(vmap_area), 8, SLAB_PANIC, nullptr);
    ne_fit_preload_node = alloc_percpu(vmap_area *);
    BUG_ON(!ne_fit_preload_node);
    vmap_block_queues_init();
    vfree_deferred_init();
    INIT_WORK(&drain_vmap_work, drain_vmap_area_work);

    {
        spin_guard g(&vmap_area_lock);
        for (vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
            auto *va = static_cast<vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
            if (WARN_ON_ONCE(!va))
                continue;
            va->va_start = reinterpret_cast<unsigned long>(tmp->addr);
            va->va_end = va->va_start + tmp->size;
            va->vm = tmp;
            insert_vmap_area(va, &vmap_area_root, &vmap_area_list);
        }
    }

    // The free tree covers every address that is not busy, from 1 to the top.
    {
        spin_guard g(&free_vmap_area_lock);
        unsigned long cursor = 1;
        for (list_head *l = vmap_area_list.next; l != &vmap_area_list; l = l->next) {
            const vmap_area *busy = va_of_list(l);
            if (busy->va_start != cursor) {
                if (vmap_area *free = new_free_range(cursor, busy->va_start))
                    insert_vmap_area_augment(free, nullptr, &free_vmap_area_root,
                                             &free_vmap_area_list);
            }
            cursor = busy->va_end;
        }
        if (cursor != ~0UL) {
            if (vmap_area *free = new_free_range(cursor, ~0UL))
                insert_vmap_area_augment(free, nullptr, &free_vmap_area_root, &free_vmap_area_list);
        }
    }
    vmap_initialized = true;
}

// Lazy freeing.

unsigned long lazy_max_pages()
{
    return static_cast<unsigned long>(fls(num_online_cpus())) * ((32UL << 20) / PAGE_SIZE);
}

void free_vmap_area_noflush(vmap_area *va)
{
    {
        spin_guard g(&vmap_area_lock);
        unlink_va(va, &vmap_area_root, false);
    }
    const unsigned long nr_lazy = static_cast<unsigned long>(
        atomic_long_add_return(static_cast<long>(va_size(va) >> PAGE_SHIFT), &vmap_lazy_nr));
    {
        spin_guard g(&purge_vmap_area_lock);
        merge_or_add_vmap_area(va, &purge_vmap_area_root, &purge_vmap_area_list, false);
    }
    if (nr_lazy > lazy_max_pages())
        queue_work(system_unbound_wq, &drain_vmap_work);
}

bool __purge_vmap_area_lazy(unsigned long start, unsigned long end)
{
    LIST_HEAD(local);
    {
        spin_guard g(&purge_vmap_area_lock);
        purge_vmap_area_root = RB_ROOT;
        if (!list_empty(&purge_vmap_area_list)) {
            local.next = purge_vmap_area_list.next;
            local.prev = purge_vmap_area_list.prev;
            local.next->prev = &local;
            local.prev->next = &local;
            INIT_LIST_HEAD(&purge_vmap_area_list);
        }
    }
    if (list_empty(&local))
        return false;

    start = min(start, va_of_list(local.next)->va_start);
    end = max(end, va_of_list(local.prev)->va_end);
    flush_tlb_kernel_range(start, end);

    const unsigned long resched_threshold = lazy_max_pages() << 1;
    spin_lock(&free_vmap_area_lock);
    while (!list_empty(&local)) {
        vmap_area *va = va_of_list(local.next);
        list_del_init(&va->list_link);
        const long nr = static_cast<long>(va_size(va) >> PAGE_SHIFT);
        if (!merge_or_add_vmap_area(va, &free_vmap_area_root, &free_vmap_area_list, true)) {
            kmem_cache_free(vmap_area_cachep, va);
            continue;
        }
        atomic_long_sub(nr, &vmap_lazy_nr);
        if (static_cast<unsigned long>(atomic_long_read(&vmap_lazy_nr)) < resched_threshold)
            vmap_cond_resched_lock(&free_vmap_area_lock);
    }
    spin_unlock(&free_vmap_area_lock);
    return true;
}

void purge_vmap_area_lazy()
{
    mutex_guard g(&vmap_purge_lock);
    purge_fragmented_blocks_allcpus();
    __purge_vmap_area_lazy(~0UL, 0);
}

void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush)
{
    vmap_blocks_dirty_range(&start, &end, &flush);
    mutex_guard g(&vmap_purge_lock);
    purge_fragmented_blocks_allcpus();
    if (!__purge_vmap_area_lazy(start, end) && flush)
        flush_tlb_kernel_range(start, end);
}

void vm_unmap_aliases()
{
    if (!vmap_initialized)
        return;
    _vm_unmap_aliases(~0UL, 0, 0);
}

// A consistency walk of the free tree for tests: every cached maximum is
// right, neighbours never touch and the list follows the tree.
bool vmap_free_tree_check(unsigned long *nr_ranges)
{
    spin_guard g(&free_vmap_area_lock);
    unsigned long n = 0, prev_end = 0;
    for (rbtree_node *node = rb_first(&free_vmap_area_root); node; node = rb_next(node)) {
        const vmap_area *va = va_of(node);
        const unsigned long want = max(va_size(va), max(get_subtree_max_size(node->rb_left),
                                                        get_subtree_max_size(node->rb_right)));
        if (va->subtree_max_size != want || (n && va->va_start <= prev_end))
            return false;
        prev_end = va->va_end;
        n++;
    }
    unsigned long listed = 0;
    for (list_head *l = free_vmap_area_list.next; l != &free_vmap_area_list; l = l->next)
        listed++;
    if (nr_ranges)
        *nr_ranges = n;
    return listed == n;
}

// Free ranges intersecting [start, end), in address order, for tests.
unsigned long vmap_free_ranges(unsigned long start, unsigned long end, unsigned long *out,
                               unsigned long max_pairs)
{
    spin_guard g(&free_vmap_area_lock);
    unsigned long n = 0;
    for (list_head *l = free_vmap_area_list.next; l != &free_vmap_area_list; l = l->next) {
        const vmap_area *va = va_of_list(l);
        if (va->va_end <= start || va->va_start >= end)
            continue;
        if (n < max_pairs) {
            out[2 * n] = va->va_start;
            out[2 * n + 1] = va->va_end;
        }
        n++;
    }
    return n;
}
