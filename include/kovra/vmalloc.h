// Virtually contiguous kernel memory: reserved ranges of kernel virtual space
// (vmap areas), the vm_struct layer on top, and the page-table mappers.
#pragma once

#include <kovra/atomic.h>
#include <kovra/gfp.h>
#include <kovra/list.h>
#include <kovra/rbtree.h>
#include <kovra/types.h>

struct page;
struct seq_buf;

// Kernel virtual layout (48-bit kernel addresses, 4 KiB pages).
#define VMALLOC_MODULES_VADDR 0xffff800000000000UL
#define VMALLOC_START 0xffff800008000000UL
#define VMALLOC_END 0xfffffbfff0000000UL
static_assert(VMALLOC_END - VMALLOC_START == 0x7bffe8000000UL);

#define VM_IOREMAP 0x00000001UL
#define VM_ALLOC 0x00000002UL
#define VM_MAP 0x00000004UL
#define VM_USERMAP 0x00000008UL
#define VM_DMA_COHERENT 0x00000010UL
#define VM_UNINITIALIZED 0x00000020UL
#define VM_NO_GUARD 0x00000040UL
#define VM_FLUSH_RESET_PERMS 0x00000100UL
#define VM_MAP_PUT_PAGES 0x00000200UL
#define VM_ALLOW_HUGE_VMAP 0x00000400UL

// "Any node".
#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

// The reclaim-related request bits a reservation keeps from its caller.
#define GFP_RECLAIM_MASK 0xbeee0u
static_assert(GFP_RECLAIM_MASK ==
              (__GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_ATOMIC | __GFP_DIRECT_RECLAIM |
               __GFP_KSWAPD_RECLAIM | __GFP_NOWARN | __GFP_RETRY_MAYFAIL | __GFP_NOFAIL |
               __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC));

struct vm_struct {
    vm_struct *next;
    void *addr;
    unsigned long size;
    unsigned long flags;
    page **pages;
    unsigned int page_order;
    unsigned int nr_pages;
    phys_addr_t phys_addr;
    const void *caller;
};

struct vmap_area {
    unsigned long va_start;
    unsigned long va_end;
    rbtree_node rb_link;
    list_head list_link;
    // Free tree: the largest range at or below this node. Busy tree: the
    // vm_struct, or null.
    union {
        unsigned long subtree_max_size;
        vm_struct *vm;
    };
};
static_assert(sizeof(vmap_area) == 64);

// Usable bytes of an area: its reserved size without the guard page.
static inline unsigned long get_vm_area_size(const vm_struct *area)
{
    return (area->flags & VM_NO_GUARD) ? area->size : area->size - 4096;
}

static inline bool is_vmalloc_addr(const void *x)
{
    const auto a = reinterpret_cast<unsigned long>(x);
    return a >= VMALLOC_START && a < VMALLOC_END;
}

static inline bool is_vmalloc_or_module_addr(const void *x)
{
    const auto a = reinterpret_cast<unsigned long>(x);
    return a >= VMALLOC_MODULES_VADDR && a < VMALLOC_END;
}

// Reserved ranges.
vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                           unsigned long vend, int node, gfp_t gfp_mask);
void free_vmap_area(vmap_area *va);
vmap_area *find_vmap_area(unsigned long addr);
void vmalloc_init();
// vmalloc_init with the kernel image registered first; called at start-up.
void vmalloc_boot_init();
void vm_area_add_early(vm_struct *vm);
void vm_area_register_early(vm_struct *vm, size_t align);
extern bool vmap_initialized;

// Lazy freeing.
void free_vmap_area_noflush(vmap_area *va);
void purge_vmap_area_lazy();
bool __purge_vmap_area_lazy(unsigned long start, unsigned long end);
void vm_unmap_aliases();
void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush);
unsigned long lazy_max_pages();
extern atomic_long_t vmap_lazy_nr;

// Areas and allocation.
vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift,
                              unsigned long flags, unsigned long start, unsigned long end,
                              int node, gfp_t gfp_mask, const void *caller);
vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                unsigned long end, const void *caller);
vm_struct *get_vm_area(unsigned long size, unsigned long flags);
vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
vm_struct *find_vm_area(const void *addr);
vm_struct *remove_vm_area(const void *addr);
void free_vm_area(vm_struct *area);

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
                           unsigned long end, gfp_t gfp_mask, u64 prot, unsigned long vm_flags,
                           int node, const void *caller);
void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, int node,
                     const void *caller);
void *__vmalloc(unsigned long size, gfp_t gfp_mask);
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_32(unsigned long size);
void *vmalloc_huge(unsigned long size, gfp_t gfp_mask);
void *vmalloc_user(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *__vmalloc_array(size_t n, size_t size, gfp_t flags);
void *vmalloc_array(size_t n, size_t size);
void *__vcalloc(size_t n, size_t size, gfp_t flags);
void *vcalloc(size_t n, size_t size);

void vfree(const void *addr);
void vfree_atomic(const void *addr);
void __vfree(const void *addr);
void *vmap(page **pages, unsigned int count, unsigned long flags, u64 prot);
void vunmap(const void *addr);
unsigned long vmalloc_nr_pages();
extern bool vmap_allow_huge;

// Short-lived mappings of page arrays without a vm_struct: up to
// VMAP_MAX_ALLOC pages come from per-CPU blocks of VMAP_BLOCK_SIZE bytes.
#define VMAP_MAX_ALLOC 64UL
#define VMAP_BBMAP_BITS 1024UL
#define VMAP_BLOCK_SIZE (VMAP_BBMAP_BITS * 4096)
void *vm_map_ram(page **pages, unsigned int count, int node);
void vm_unmap_ram(const void *mem, unsigned int count);

// Kernel page tables of vmap ranges. None of the mappers flushes the TLB.
int vmap_range_noflush(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot,
                       unsigned int max_page_shift);
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot);
// Device memory in a vmalloc area of its own; null when refused. The unmap
// ignores addresses outside the vmalloc range.
void *ioremap_prot(phys_addr_t phys_addr, size_t size, u64 prot);
void iounmap_area(volatile void *addr);
int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, u64 prot, page **pages,
                               unsigned int page_shift);
int vmap_pages_range_noflush(unsigned long addr, unsigned long end, u64 prot, page **pages,
                             unsigned int page_shift);
void __vunmap_range_noflush(unsigned long start, unsigned long end);
void vunmap_range_noflush(unsigned long start, unsigned long end);
void vunmap_range(unsigned long addr, unsigned long end);
page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
// Invalidate kernel TLB entries of [start, end) on every CPU.
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
// The normal kernel read-write protection of vmalloc memory, and a
// protection made non-executable.
u64 vmalloc_page_kernel_prot();
u64 pgprot_nx(u64 prot);

// The /proc/vmallocinfo text of every busy area, appended to s.
void vmallocinfo_show(seq_buf *s);
// Names the vmalloc area of an object in a report; false when there is none
// (or the area lock is busy).
bool vmalloc_dump_obj(void *object);
void mem_dump_obj(void *object);
// Maps page frames that are not normal memory; null on failure.
void *vmap_pfn(unsigned long *pfns, unsigned int count, u64 prot);
// Copies count bytes of vmalloc space; holes and device mappings read as
// zeros. Returns count, or 0 when no area was touched.
long vread(char *buf, char *addr, unsigned long count);

// kmalloc first, vmalloc for what kmalloc cannot give.
void *kvmalloc_node(size_t size, gfp_t flags, int node);
void kvfree_sensitive(const void *addr, size_t len);
void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags);
