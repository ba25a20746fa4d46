// vm_map_ram: short-lived mappings of small page arrays carved from per-CPU
// 4 MiB blocks, so the common case touches neither the global trees nor the
// TLB. Freed slices are only unmapped; a block's space comes back when all of
// it was unmapped, or when a purge recycles a block that can no longer serve.

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/rculist.h>
#include <kovra/rcupdate.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <kovra/vmalloc.h>
#include <kovra/xarray.h>

#include "vmalloc_internal.h"

namespace {

struct vmap_block_queue {
    spinlock_t lock;
    list_head free;
};

struct vmap_block {
    spinlock_t lock;
    vmap_area *va;
    unsigned long free, dirty;
    unsigned long dirty_min, dirty_max;
    list_head free_list;
    rcu_callback rcu;
    list_head purge;
};

vmap_block_queue *vmap_block_queue_pcpu;
DEFINE_XARRAY(vmap_blocks);

static_assert(!(VMALLOC_START & (VMAP_BLOCK_SIZE - 1)), "blocks are indexed from VMALLOC_START");

unsigned long addr_to_vb_idx(unsigned long addr)
{
    return (addr - VMALLOC_START) / VMAP_BLOCK_SIZE;
}

unsigned long vmap_block_vaddr(unsigned long va_start, unsigned long pages_off)
{
    const unsigned long addr = va_start + (pages_off << PAGE_SHIFT);
    BUG_ON(addr_to_vb_idx(addr) != addr_to_vb_idx(va_start));
    return addr;
}

unsigned int pages_order(unsigned long size)
{
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

void free_vmap_block_rcu(rcu_callback *head)
{
    kfree(container_of(head, &vmap_block::rcu));
}

void free_vmap_block(vmap_block *vb)
{
    vmap_block *tmp = static_cast<vmap_block *>(xa_erase(&vmap_blocks, addr_to_vb_idx(vb->va->va_start)));
    BUG_ON(tmp != vb);
    free_vmap_area_noflush(vb->va);
    call_rcu(&vb->rcu, free_vmap_block_rcu);
}

unsigned long new_vmap_block(unsigned int order, gfp_t gfp_mask, long *err)
{
    auto *vb = static_cast<vmap_block *>(kmalloc_node(sizeof(vmap_block), gfp_mask & GFP_RECLAIM_MASK,
                                                      NUMA_NO_NODE));
    if (!vb) {
        *err = -ENOMEM;
        return 0;
    }
    vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END,
                                    NUMA_NO_NODE, gfp_mask);
    if (IS_ERR(va)) {
        kfree(vb);
        *err = PTR_ERR(va);
        return 0;
    }
    const unsigned long vaddr = vmap_block_vaddr(va->va_start, 0);
    spin_lock_init(&vb->lock);
    vb->va = va;
    // The first slice is this request, at the block start.
    vb->free = VMAP_BBMAP_BITS - (1UL << order);
    vb->dirty = 0;
    vb->dirty_min = VMAP_BBMAP_BITS;
    vb->dirty_max = 0;
    INIT_LIST_HEAD(&vb->free_list);
    INIT_LIST_HEAD(&vb->purge);

    if (int e = xa_insert(&vmap_blocks, addr_to_vb_idx(va->va_start), vb, gfp_mask)) {
        kfree(vb);
        free_vmap_area(va);
        *err = e;
        return 0;
    }
    vmap_block_queue *vbq = this_cpu_ptr(vmap_block_queue_pcpu);
    spin_guard g(&vbq->lock);
    list_add_tail_rcu(&vb->free_list, &vbq->free);
    return vaddr;
}

unsigned long vb_alloc(unsigned long size, gfp_t gfp_mask, long *err)
{
    BUG_ON(size & (PAGE_SIZE - 1));
    BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
    if (WARN_ON(size == 0)) {
        *err = -EINVAL;
        return 0;
    }
    const unsigned int order = pages_order(size);
    unsigned long vaddr = 0;
    {
        rcu_read_guard r;
        vmap_block_queue *vbq = this_cpu_ptr(vmap_block_queue_pcpu);
        for (vmap_block &vb : list_entries_rcu(&vbq->free, &vmap_block::free_list)) {
            spin_guard g(&vb.lock);
            if (vb.free < (1UL << order))
                continue;
            vaddr = vmap_block_vaddr(vb.va->va_start, VMAP_BBMAP_BITS - vb.free);
            vb.free -= 1UL << order;
            if (vb.free == 0) {
                spin_guard q(&vbq->lock);
                list_del_rcu(&vb.free_list);
            }
            break;
        }
    }
    return vaddr ? vaddr : new_vmap_block(order, gfp_mask, err);
}

void vb_free(unsigned long addr, unsigned long size)
{
    BUG_ON(size & (PAGE_SIZE - 1));
    BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
    const unsigned int order = pages_order(size);
    const unsigned long offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
    auto *vb = static_cast<vmap_block *>(xa_load(&vmap_blocks, addr_to_vb_idx(addr)));
    BUG_ON(!vb);

    vunmap_range_noflush(addr, addr + size);
    spin_lock(&vb->lock);
    vb->dirty_min = min(vb->dirty_min, offset);
    vb->dirty_max = max(vb->dirty_max, offset + (1UL << order));
    vb->dirty += 1UL << order;
    if (vb->dirty == VMAP_BBMAP_BITS) {
        BUG_ON(vb->free);
        spin_unlock(&vb->lock);
        free_vmap_block(vb);
    } else {
        spin_unlock(&vb->lock);
    }
}

// Every page is either never used or unmapped, and not all were used.
bool vb_recyclable(const vmap_block &vb)
{
    return vb.free + vb.dirty == VMAP_BBMAP_BITS && vb.dirty != VMAP_BBMAP_BITS;
}

void purge_fragmented_blocks(unsigned int cpu)
{
    LIST_HEAD(purge);
    vmap_block_queue *vbq = per_cpu_ptr(vmap_block_queue_pcpu, cpu);
    {
        rcu_read_guard r;
        for (vmap_block &vb : list_entries_rcu(&vbq->free, &vmap_block::free_list)) {
            if (!vb_recyclable(vb))
                continue;
            spin_guard g(&vb.lock);
            if (!vb_recyclable(vb))
                continue;
            vb.free = 0;
            vb.dirty = VMAP_BBMAP_BITS;
            vb.dirty_min = 0;
            vb.dirty_max = VMAP_BBMAP_BITS;
            {
                spin_guard q(&vbq->lock);
                list_del_rcu(&vb.free_list);
            }
            list_add_tail(&vb.purge, &purge);
        }
    }
    while (!list_empty(&purge)) {
        vmap_block *vb = list_first_entry(&purge, vmap_block, purge);
        list_del(&vb->purge);
        free_vmap_block(vb);
    }
}

} // namespace

void vmap_block_queues_init()
{
    vmap_block_queue_pcpu = alloc_percpu(vmap_block_queue);
    BUG_ON(!vmap_block_queue_pcpu);
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        vmap_block_queue *vbq = per_cpu_ptr(vmap_block_queue_pcpu, cpu);
        spin_lock_init(&vbq->lock);
        INIT_LIST_HEAD(&vbq->free);
    }
}

void purge_fragmented_blocks_allcpus()
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        purge_fragmented_blocks(cpu);
}

void vmap_blocks_dirty_range(unsigned long *start, unsigned long *end, int *flush)
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        vmap_block_queue *vbq = per_cpu_ptr(vmap_block_queue_pcpu, cpu);
        rcu_read_guard r;
        for (vmap_block &vb : list_entries_rcu(&vbq->free, &vmap_block::free_list)) {
            spin_guard g(&vb.lock);
            if (!vb.dirty || vb.dirty == VMAP_BBMAP_BITS)
                continue;
            const unsigned long base = vb.va->va_start;
            *start = min(*start, base + (vb.dirty_min << PAGE_SHIFT));
            *end = max(*end, base + (vb.dirty_max << PAGE_SHIFT));
            *flush = 1;
        }
    }
}

void vm_unmap_ram(const void *mem, unsigned int count)
{
    const unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
    const auto addr = reinterpret_cast<unsigned long>(mem);
    BUG_ON(!addr);
    BUG_ON(addr < VMALLOC_START);
    BUG_ON(addr > VMALLOC_END);
    BUG_ON(addr & (PAGE_SIZE - 1));

    if (count <= VMAP_MAX_ALLOC) {
        vb_free(addr, size);
        return;
    }
    vmap_area *va = find_vmap_area(addr);
    BUG_ON(!va);
    vunmap_range_noflush(va->va_start, va->va_end);
    free_vmap_area_noflush(va);
}

void *vm_map_ram(page **pages, unsigned int count, int node)
{
    const unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
    unsigned long addr;
    if (count <= VMAP_MAX_ALLOC) {
        long err = 0;
        addr = vb_alloc(size, GFP_KERNEL, &err);
        if (!addr)
            return nullptr;
    } else {
        vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL);
        if (IS_ERR(va))
            return nullptr;
        addr = va->va_start;
    }
    void *mem = reinterpret_cast<void *>(addr);
    if (vmap_pages_range_noflush(addr, addr + size, vmalloc_page_kernel_prot(), pages, PAGE_SHIFT) < 0) {
        vm_unmap_ram(mem, count);
        return nullptr;
    }
    return mem;
}
