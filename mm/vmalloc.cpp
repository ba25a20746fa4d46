// vmalloc, vmap and vfree: a reserved range described by a vm_struct, backed
// by pages that are mapped into the kernel page tables, and freed again
// either at once or, from contexts that cannot sleep, by per-CPU work.

#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/err.h>
#include <kovra/kernel.h>
#include <kovra/llist.h>
#include <kovra/mm.h>
#include <kovra/percpu.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/seq_buf.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/vmalloc.h>
#include <kovra/workqueue.h>
#include <asm/memory.h>

#include "vmalloc_internal.h"

bool vmap_allow_huge = true;

namespace {

atomic_long_t nr_vmalloc_pages;

constexpr unsigned long PMD_BLOCK_SHIFT = 21;

struct vfree_deferred_list {
    llist_head list;
    work_item wq;
};
vfree_deferred_list *vfree_deferred;

void vunmap_area(const void *addr, bool deallocate_pages);

void free_work(work_item *w)
{
    vfree_deferred_list *p = container_of(w, &vfree_deferred_list::wq);
    llist_node *t = llist_del_all(&p->list);
    while (t) {
        llist_node *next = llist_next(t);
        vunmap_area(t, true);
        t = next;
    }
}

void vfree_deferred_push(const void *addr)
{
    vfree_deferred_list *p = this_cpu_ptr(vfree_deferred);
    if (llist_add(static_cast<llist_node *>(const_cast<void *>(addr)), &p->list))
        queue_work(system_unbound_wq, &p->wq);
}

// The allocation-failure report: rate limited, silenced by __GFP_NOWARN.
__printf(2, 3) void vm_warn_alloc(gfp_t gfp, const char *fmt, ...)
{
    if ((gfp & __GFP_NOWARN) || !printk_ratelimit())
        return;
    char msg[160];
    va_list args;
    va_start(args, fmt);
    vsnprintf(msg, sizeof(msg), fmt, args);
    va_end(args);
    pr_warn("%s, mode:%#x\n", msg, gfp);
}

void free_page_array(vm_struct *area)
{
    if (is_vmalloc_addr(area->pages))
        vfree(area->pages);
    else
        kfree(area->pages);
}

void vunmap_area(const void *addr, bool deallocate_pages)
{
    if (!addr)
        return;
    if (WARN(reinterpret_cast<unsigned long>(addr) & (PAGE_SIZE - 1),
             "Trying to vfree() bad address (%p)\n", addr))
        return;
    vm_struct *area = find_vm_area(addr);
    if (!area) {
        WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
        return;
    }
    const bool flush_reset = area->flags & VM_FLUSH_RESET_PERMS;
    remove_vm_area(addr);
    // Nothing but the vmap range itself maps the pages here, so flushing its
    // stale TLB entries before the pages are reused is all the reset needs.
    if (flush_reset)
        vm_unmap_aliases();

    if (deallocate_pages) {
        for (unsigned int i = 0; i < area->nr_pages; i++) {
            BUG_ON(!area->pages[i]);
            __free_pages(area->pages[i], 0);
        }
        if (!(area->flags & VM_MAP_PUT_PAGES))
            atomic_long_sub(area->nr_pages, &nr_vmalloc_pages);
        free_page_array(area);
    }
    kfree(area);
}

// Pages for an area: singly, or as 2^order blocks split into pages.
unsigned int vm_area_alloc_pages(gfp_t gfp, int node, unsigned int order, unsigned int nr_pages,
                                 page **pages)
{
    unsigned int nr = 0;
    const gfp_t block_gfp = order ? (gfp & ~__GFP_NOFAIL) : gfp;
    while (nr < nr_pages) {
        page *p = (node == NUMA_NO_NODE) ? alloc_pages(block_gfp, order)
                                         : __alloc_pages(block_gfp, order, node, nullptr);
        if (!p)
            break;
        if (order)
            split_page(p, order);
        for (unsigned int i = 0; i < (1U << order) && nr < nr_pages; i++)
            pages[nr++] = p + i;
    }
    return nr;
}

// Fills a reserved area with pages and maps them. False when it failed; the
// area is gone then.
bool vmalloc_area_node(vm_struct *area, gfp_t gfp_mask, u64 prot, unsigned int page_shift, int node)
{
    const unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
    const unsigned long size = get_vm_area_size(area);
    const unsigned int nr_small_pages = static_cast<unsigned int>(size >> PAGE_SHIFT);
    const unsigned long array_size = static_cast<unsigned long>(nr_small_pages) * sizeof(page *);
    gfp_t page_gfp = gfp_mask | __GFP_NOWARN;
    if (!(gfp_mask & (GFP_DMA | GFP_DMA32)))
        page_gfp |= __GFP_HIGHMEM;
    const gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO;

    // Each level's array is 512 times smaller, so this recursion ends.
    if (array_size > PAGE_SIZE)
        area->pages = static_cast<page **>(
            __vmalloc_node(array_size, 1, nested_gfp, node, area->caller));
    else
        area->pages = static_cast<page **>(kmalloc_node(array_size, nested_gfp, node));
    if (!area->pages) {
        vm_warn_alloc(gfp_mask, "vmalloc error: size %lu, failed to allocated page array size %lu",
                      static_cast<unsigned long>(nr_small_pages) * PAGE_SIZE, array_size);
        free_vm_area(area);
        return false;
    }

    const unsigned int order = page_shift - PAGE_SHIFT;
    area->page_order = order;
    area->nr_pages = vm_area_alloc_pages(page_gfp, node, order, nr_small_pages, area->pages);
    atomic_long_add(area->nr_pages, &nr_vmalloc_pages);

    if (area->nr_pages != nr_small_pages) {
        vm_warn_alloc(gfp_mask, "vmalloc error: size %lu, page order %u, failed to allocate pages",
                      static_cast<unsigned long>(area->nr_pages) * PAGE_SIZE, order);
        __vfree(area->addr);
        return false;
    }

    int ret;
    do {
        ret = vmap_pages_range_noflush(addr, addr + size, prot, area->pages, page_shift);
    } while ((gfp_mask & __GFP_NOFAIL) && ret < 0);
    if (ret < 0) {
        vm_warn_alloc(gfp_mask, "vmalloc error: size %lu, failed to map pages",
                      static_cast<unsigned long>(area->nr_pages) * PAGE_SIZE);
        __vfree(area->addr);
        return false;
    }
    return true;
}

} // namespace

void vfree_deferred_init()
{
    vfree_deferred = alloc_percpu(vfree_deferred_list);
    BUG_ON(!vfree_deferred);
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        vfree_deferred_list *p = per_cpu_ptr(vfree_deferred, cpu);
        init_llist_head(&p->list);
        INIT_WORK(&p->wq, free_work);
    }
}

vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift,
                              unsigned long flags, unsigned long start, unsigned long end,
                              int node, gfp_t gfp_mask, const void *caller)
{
    BUG_ON(!in_task());
    size = ALIGN_UP(size, 1UL << shift);
    if (!size)
        return nullptr;
    if (flags & VM_IOREMAP) {
        unsigned int k = PAGE_SHIFT;
        while (k < 30 && (1UL << k) < size)
            k++;
        align = 1UL << k;
    }
    auto *area = static_cast<vm_struct *>(kmalloc_node(sizeof(vm_struct),
                                                       (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO, node));
    if (!area)
        return nullptr;
    if (!(flags & VM_NO_GUARD))
        size += PAGE_SIZE;

    vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }
    spin_guard g(&vmap_area_lock);
    area->flags = flags;
    area->addr = reinterpret_cast<void *>(va->va_start);
    area->size = va->va_end - va->va_start;
    area->caller = caller;
    va->vm = area;
    return area;
}

vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                unsigned long end, const void *caller)
{
    return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, start, end, NUMA_NO_NODE, GFP_KERNEL,
                              caller);
}

vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
    return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START, VMALLOC_END,
                              NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
}

vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
    return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START, VMALLOC_END,
                              NUMA_NO_NODE, GFP_KERNEL, caller);
}

vm_struct *find_vm_area(const void *addr)
{
    vmap_area *va = find_vmap_area(reinterpret_cast<unsigned long>(addr));
    return va ? va->vm : nullptr;
}

vm_struct *remove_vm_area(const void *addr)
{
    vmap_area *va;
    vm_struct *vm;
    {
        spin_guard g(&vmap_area_lock);
        va = __find_vmap_area(reinterpret_cast<unsigned long>(addr));
        if (!va || !va->vm)
            return nullptr;
        vm = va->vm;
        va->vm = nullptr;
    }
    vunmap_range_noflush(va->va_start, va->va_end);
    free_vmap_area_noflush(va);
    return vm;
}

void free_vm_area(vm_struct *area)
{
    vm_struct *ret = remove_vm_area(area->addr);
    BUG_ON(ret != area);
    kfree(area);
}

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
                           unsigned long end, gfp_t gfp_mask, u64 prot, unsigned long vm_flags,
                           int node, const void *caller)
{
    const unsigned long real_size = size;
    const unsigned long real_align = align;
    if (WARN_ON_ONCE(!size))
        return nullptr;
    if ((size >> PAGE_SHIFT) > totalram_pages()) {
        vm_warn_alloc(gfp_mask, "vmalloc error: size %lu, exceeds total pages", real_size);
        return nullptr;
    }

    unsigned int shift = PAGE_SHIFT;
    if (vmap_allow_huge && (vm_flags & VM_ALLOW_HUGE_VMAP)) {
        // One memory node: the whole size is this node's share.
        if (size >= (1UL << PMD_BLOCK_SHIFT)) {
            shift = PMD_BLOCK_SHIFT;
            align = max(real_align, 1UL << PMD_BLOCK_SHIFT);
        } else {
            align = max(real_align, PAGE_SIZE);
        }
    }

    for (;;) {
        vm_struct *area;
        for (;;) {
            area = __get_vm_area_node(real_size, align, shift,
                                      VM_ALLOC | VM_UNINITIALIZED | vm_flags, start, end, node,
                                      gfp_mask, caller);
            if (area)
                break;
            const bool nofail = gfp_mask & __GFP_NOFAIL;
            vm_warn_alloc(gfp_mask, "vmalloc error: size %lu, vm_struct allocation failed%s",
                          real_size, nofail ? ". Retrying." : "");
            if (!nofail)
                break;
        }
        if (area && vmalloc_area_node(area, gfp_mask, prot, shift, node)) {
            __atomic_thread_fence(__ATOMIC_RELEASE);
            area->flags &= ~VM_UNINITIALIZED;
            return area->addr;
        }
        // Huge blocks may be scarce where single pages are not.
        if (shift == PAGE_SHIFT)
            return nullptr;
        shift = PAGE_SHIFT;
        align = real_align;
    }
}

void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, int node,
                     const void *caller)
{
    return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask,
                                vmalloc_page_kernel_prot(), 0, node, caller);
}

#define VMALLOC_FRONT(name, params, args, align, gfp, flags, node)                             \
    void *name params                                                                          \
    {                                                                                          \
        return __vmalloc_node_range(args, align, VMALLOC_START, VMALLOC_END, gfp,              \
                                    vmalloc_page_kernel_prot(), flags, node,                   \
                                    __builtin_return_address(0));                              \
    }

VMALLOC_FRONT(vmalloc, (unsigned long size), size, 1, GFP_KERNEL, 0, NUMA_NO_NODE)
VMALLOC_FRONT(vzalloc, (unsigned long size), size, 1, GFP_KERNEL | __GFP_ZERO, 0, NUMA_NO_NODE)
VMALLOC_FRONT(vmalloc_node, (unsigned long size, int node), size, 1, GFP_KERNEL, 0, node)
VMALLOC_FRONT(vzalloc_node, (unsigned long size, int node), size, 1, GFP_KERNEL | __GFP_ZERO, 0, node)
VMALLOC_FRONT(vmalloc_32, (unsigned long size), size, 1, GFP_KERNEL | GFP_DMA32, 0, NUMA_NO_NODE)
VMALLOC_FRONT(__vmalloc, (unsigned long size, gfp_t gfp), size, 1, gfp, 0, NUMA_NO_NODE)
VMALLOC_FRONT(vmalloc_huge, (unsigned long size, gfp_t gfp), size, 1, gfp, VM_ALLOW_HUGE_VMAP,
              NUMA_NO_NODE)
VMALLOC_FRONT(vmalloc_user, (unsigned long size), size, PAGE_SIZE, GFP_KERNEL | __GFP_ZERO,
              VM_USERMAP, NUMA_NO_NODE)
VMALLOC_FRONT(vmalloc_32_user, (unsigned long size), size, PAGE_SIZE,
              GFP_KERNEL | GFP_DMA32 | __GFP_ZERO, VM_USERMAP, NUMA_NO_NODE)
#undef VMALLOC_FRONT

void *__vmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return __vmalloc(bytes, flags);
}

void *vmalloc_array(size_t n, size_t size)
{
    return __vmalloc_array(n, size, GFP_KERNEL);
}

void *__vcalloc(size_t n, size_t size, gfp_t flags)
{
    return __vmalloc_array(n, size, flags | __GFP_ZERO);
}

void *vcalloc(size_t n, size_t size)
{
    return __vmalloc_array(n, size, GFP_KERNEL | __GFP_ZERO);
}

void __vfree(const void *addr)
{
    if (!in_task())
        vfree_deferred_push(addr);
    else
        vunmap_area(addr, true);
}

void vfree(const void *addr)
{
    BUG_ON(in_nmi());
    if (!addr)
        return;
    __vfree(addr);
}

void vfree_atomic(const void *addr)
{
    BUG_ON(in_nmi());
    if (!addr)
        return;
    vfree_deferred_push(addr);
}

void *vmap(page **pages, unsigned int count, unsigned long flags, u64 prot)
{
    if (WARN_ON_ONCE(flags & VM_NO_GUARD))
        flags &= ~VM_NO_GUARD;
    if (count > totalram_pages())
        return nullptr;
    const unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
    vm_struct *area = get_vm_area_caller(size, flags, __builtin_return_address(0));
    if (!area)
        return nullptr;
    const auto addr = reinterpret_cast<unsigned long>(area->addr);
    if (vmap_pages_range_noflush(addr, addr + size, pgprot_nx(prot), pages, PAGE_SHIFT) < 0) {
        vunmap(area->addr);
        return nullptr;
    }
    if (flags & VM_MAP_PUT_PAGES) {
        area->pages = pages;
        area->nr_pages = count;
    }
    return area->addr;
}

void vunmap(const void *addr)
{
    BUG_ON(!in_task());
    if (addr)
        vunmap_area(addr, false);
}

unsigned long vmalloc_nr_pages()
{
    return static_cast<unsigned long>(atomic_long_read(&nr_vmalloc_pages));
}

// /proc/vmallocinfo.

namespace {

constexpr unsigned int VMALLOCINFO_NODES = 16;

void show_numa_info(seq_buf *m, const vm_struct *v)
{
    if (v->flags & VM_UNINITIALIZED)
        return;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    unsigned int counters[VMALLOCINFO_NODES] = {};
    const unsigned int step = 1U << v->page_order;
    for (unsigned int nr = 0; nr < v->nr_pages; nr += step) {
        const int nid = page_to_nid(v->pages[nr]);
        if (nid >= 0 && static_cast<unsigned int>(nid) < VMALLOCINFO_NODES)
            counters[nid] += step;
    }
    for (unsigned int nid = 0; nid < VMALLOCINFO_NODES && nid < nr_node_ids; nid++)
        if (counters[nid])
            seq_buf_printf(m, " N%u=%u", nid, counters[nid]);
}

void show_purge_info(seq_buf *m)
{
    spin_guard g(&purge_vmap_area_lock);
    for (list_head *l = purge_vmap_area_list.next; l != &purge_vmap_area_list; l = l->next) {
        const vmap_area *va = container_of(l, &vmap_area::list_link);
        seq_buf_printf(m, "0x%pK-0x%pK %7ld unpurged vm_area\n",
                       reinterpret_cast<void *>(va->va_start), reinterpret_cast<void *>(va->va_end),
                       static_cast<long>(va->va_end - va->va_start));
    }
}

void s_show(seq_buf *m, const vmap_area *va)
{
    const vm_struct *v = va->vm;
    if (!v) {
        seq_buf_printf(m, "0x%pK-0x%pK %7ld vm_map_ram\n", reinterpret_cast<void *>(va->va_start),
                       reinterpret_cast<void *>(va->va_end),
                       static_cast<long>(va->va_end - va->va_start));
        return;
    }
    seq_buf_printf(m, "0x%pK-0x%pK %7ld", v->addr,
                   static_cast<const char *>(v->addr) + v->size, static_cast<long>(v->size));
    if (v->caller)
        seq_buf_printf(m, " %pS", v->caller);
    if (v->nr_pages)
        seq_buf_printf(m, " pages=%d", v->nr_pages);
    if (v->phys_addr)
        seq_buf_printf(m, " phys=%pa", &v->phys_addr);
    if (v->flags & VM_IOREMAP)
        seq_buf_puts(m, " ioremap");
    if (v->flags & VM_ALLOC)
        seq_buf_puts(m, " vmalloc");
    if (v->flags & VM_MAP)
        seq_buf_puts(m, " vmap");
    if (v->flags & VM_USERMAP)
        seq_buf_puts(m, " user");
    if (v->flags & VM_DMA_COHERENT)
        seq_buf_puts(m, " dma-coherent");
    if (is_vmalloc_addr(v->pages))
        seq_buf_puts(m, " vpages");
    show_numa_info(m, v);
    seq_buf_putc(m, '\n');
}

} // namespace

bool vmalloc_dump_obj(void *object)
{
    // Rounded up: a pointer just past an area names the next one.
    const unsigned long addr = ALIGN_UP(reinterpret_cast<unsigned long>(object), PAGE_SIZE);
    if (!spin_trylock(&vmap_area_lock))
        return false;
    const vmap_area *va = __find_vmap_area(addr);
    if (!va || !va->vm) {
        spin_unlock(&vmap_area_lock);
        return false;
    }
    const unsigned int nr_pages = va->vm->nr_pages;
    const auto start = reinterpret_cast<unsigned long>(va->vm->addr);
    const void *caller = va->vm->caller;
    spin_unlock(&vmap_area_lock);
    pr_cont(" %u-page vmalloc region starting at %#lx allocated at %pS\n", nr_pages, start, caller);
    return true;
}

// Copies n bytes of one area's mapping, page piece by page piece; a piece
// without a page reads as zeros.
static void aligned_vread(char *buf, unsigned long addr, unsigned long count)
{
    while (count) {
        unsigned long length = PAGE_SIZE - (addr & ~PAGE_MASK);
        if (length > count)
            length = count;
        page *pg = vmalloc_to_page(reinterpret_cast<void *>(addr));
        if (pg)
            memcpy(buf, static_cast<char *>(page_address(pg)) + (addr & ~PAGE_MASK), length);
        else
            memset(buf, 0, length);
        addr += length;
        buf += length;
        count -= length;
    }
}

long vread(char *buf, char *addr, unsigned long count)
{
    const unsigned long buflen = count;
    auto a = reinterpret_cast<unsigned long>(addr);
    // Up to the end of the address space at most.
    if (a + count < count)
        count = -a;
    char *p = buf;
    {
        spin_guard g(&vmap_area_lock);
        list_head *l = vmap_area_list.next;
        while (l != &vmap_area_list && container_of(l, &vmap_area::list_link)->va_end <= a)
            l = l->next;
        if (l == &vmap_area_list || container_of(l, &vmap_area::list_link)->va_start >= a + count)
            goto finished;
        for (; l != &vmap_area_list && count; l = l->next) {
            const vmap_area *va = container_of(l, &vmap_area::list_link);
            const vm_struct *vm = va->vm;
            if (!vm)
                continue;
            const auto vaddr = reinterpret_cast<unsigned long>(vm->addr);
            const unsigned long usable_end = vaddr + get_vm_area_size(vm);
            if (a >= usable_end)
                continue;
            // A hole before the area reads as zeros.
            while (a < vaddr) {
                if (!count)
                    goto finished;
                *p++ = 0;
                a++;
                count--;
            }
            const unsigned long n = min(usable_end - a, count);
            if (vm->flags & VM_IOREMAP)
                memset(p, 0, n);
            else
                aligned_vread(p, a, n);
            p += n;
            a += n;
            count -= n;
        }
    }
finished:
    if (p == buf)
        return 0;
    if (p != buf + buflen)
        memset(p, 0, buflen - static_cast<unsigned long>(p - buf));
    return static_cast<long>(buflen);
}

// An address of the linear map with memory behind it.
static bool linear_map_memory(unsigned long addr)
{
#ifdef KOVRA_HOST
    return addr >= PAGE_SIZE && pfn_valid(PHYS_PFN(virt_to_phys(reinterpret_cast<void *>(addr))));
#else
    return addr >= PAGE_OFFSET && addr < PAGE_END &&
           pfn_valid(PHYS_PFN(virt_to_phys(reinterpret_cast<void *>(addr))));
#endif
}

// Names the memory a pointer refers to, for diagnostics: its slab object
// or vmalloc area when either layer knows it, else what kind of address it
// is.
void mem_dump_obj(void *object)
{
    if (kmem_dump_obj(object) || vmalloc_dump_obj(object))
        return;
    const auto addr = reinterpret_cast<unsigned long>(object);
    const char *type;
    if (is_vmalloc_addr(object))
        type = "vmalloc memory";
    else if (linear_map_memory(addr))
        type = "non-slab/vmalloc memory";
    else if (!object)
        type = "NULL pointer";
    else if (object == ZERO_SIZE_PTR)
        type = "zero-size pointer";
    else
        type = "non-paged memory";
    pr_cont(" %s\n", type);
}

void vmallocinfo_show(seq_buf *m)
{
    mutex_guard p(&vmap_purge_lock);
    spin_guard g(&vmap_area_lock);
    for (list_head *l = vmap_area_list.next; l != &vmap_area_list; l = l->next) {
        s_show(m, container_of(l, &vmap_area::list_link));
        if (l->next == &vmap_area_list)
            show_purge_info(m);
    }
}
