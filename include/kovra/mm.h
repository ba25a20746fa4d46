// Page helpers: frame numbers, descriptors, flags, counts and types, and the
// page allocator's entry points.
#pragma once

#include <asm/pgtable-hwdef.h>
#include <kovra/gfp.h>
#include <kovra/mm_types.h>
#include <kovra/mmzone.h>
#ifndef KOVRA_HOST
#include <kovra/preempt.h>
#endif

#define PFN_ALIGN(x) (((unsigned long)(x) + (PAGE_SIZE - 1)) & PAGE_MASK)
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((phys_addr_t)(x) << PAGE_SHIFT)
#define PHYS_PFN(x) ((unsigned long)((x) >> PAGE_SHIFT))

// The linear map: defined by the architecture (a fake physical region in the
// host tests).
void *phys_to_virt(phys_addr_t phys);
phys_addr_t virt_to_phys(const void *addr);
#define __va(x) phys_to_virt((phys_addr_t)(x))
#define __pa(x) virt_to_phys((const void *)(x))

// The boot-time memory range, whole sections.
extern unsigned long memmap_start_pfn;
extern unsigned long memmap_end_pfn;
extern unsigned long max_low_pfn;
extern unsigned long highest_memmap_pfn;

#ifdef KOVRA_HOST
// The host tests describe their simulated RAM with one flat array.
extern struct page *mem_map;

static inline struct page *pfn_to_page(unsigned long pfn)
{
    return mem_map + (pfn - memmap_start_pfn);
}
static inline unsigned long page_to_pfn(const struct page *page)
{
    return static_cast<unsigned long>(page - mem_map) + memmap_start_pfn;
}
static inline bool pfn_valid(unsigned long pfn)
{
    return mem_map && pfn >= memmap_start_pfn && pfn < memmap_end_pfn;
}
#else
// The virtual memory map: one descriptor per frame from the linear map's
// base on, backed only where sections are present. The base frame is that
// of memstart_addr, which the linear-map randomisation may move below zero:
// the shift is arithmetic.
#define VMEMMAP_START 0xFFFFFC0000000000UL
#define VMEMMAP_END 0xFFFFFE0000000000UL
extern phys_addr_t memstart_addr;

static inline unsigned long vmemmap_base_pfn()
{
    return static_cast<unsigned long>(static_cast<s64>(memstart_addr) >> PAGE_SHIFT);
}
static inline struct page *pfn_to_page(unsigned long pfn)
{
    return reinterpret_cast<struct page *>(VMEMMAP_START + ((pfn - vmemmap_base_pfn()) << 6));
}
static inline unsigned long page_to_pfn(const struct page *page)
{
    return ((reinterpret_cast<unsigned long>(page) - VMEMMAP_START) >> 6) + vmemmap_base_pfn();
}
static inline bool pfn_valid(unsigned long pfn)
{
    preempt_disable();
    const bool ret = sparse_pfn_valid(pfn);
    preempt_enable();
    return ret;
}
#endif
static inline void *page_address(const struct page *page)
{
    return phys_to_virt(PFN_PHYS(page_to_pfn(page)));
}
static inline struct page *virt_to_page(const void *addr)
{
    return pfn_to_page(PHYS_PFN(virt_to_phys(addr)));
}

// Flag bits.
static inline bool test_page_flag(const struct page *page, int bit)
{
    return (__atomic_load_n(&page->flags, __ATOMIC_RELAXED) >> bit) & 1;
}
static inline void __set_page_flag(struct page *page, int bit) { page->flags |= 1UL << bit; }
static inline void __clear_page_flag(struct page *page, int bit) { page->flags &= ~(1UL << bit); }
static inline bool PageReserved(const struct page *p) { return test_page_flag(p, PG_reserved); }
static inline void __SetPageReserved(struct page *p) { __set_page_flag(p, PG_reserved); }
static inline void __ClearPageReserved(struct page *p) { __clear_page_flag(p, PG_reserved); }
static inline bool PageHWPoison(const struct page *p) { return test_page_flag(p, PG_hwpoison); }
static inline bool PageHead(const struct page *p) { return test_page_flag(p, PG_head); }
static inline bool PageMlocked(const struct page *p) { return test_page_flag(p, PG_mlocked); }
static inline bool PageTail(const struct page *p) { return READ_ONCE(p->compound_head) & 1; }
static inline bool PageCompound(const struct page *p) { return PageHead(p) || PageTail(p); }
static inline bool PageReported(const struct page *p) { return test_page_flag(p, PG_reported); }
static inline void __ClearPageReported(struct page *p) { __clear_page_flag(p, PG_reported); }

static inline struct page *compound_head(struct page *page)
{
    const unsigned long head = READ_ONCE(page->compound_head);
    return (head & 1) ? reinterpret_cast<struct page *>(head - 1) : page;
}
static inline unsigned int compound_order(const struct page *page)
{
    return PageHead(page) ? page[1].compound_order : 0;
}
static inline struct folio *page_folio(struct page *page)
{
    return reinterpret_cast<struct folio *>(compound_head(page));
}
static inline struct page *folio_page(struct folio *folio, unsigned long n)
{
    return &folio->page + n;
}
static inline unsigned int folio_order(const struct folio *folio)
{
    return compound_order(&folio->page);
}
static inline unsigned long folio_nr_pages(const struct folio *folio)
{
    return 1UL << folio_order(folio);
}

// Map count and page types.
static inline bool page_has_type(const struct page *page)
{
    return static_cast<int>(page->page_type) < PAGE_MAPCOUNT_RESERVE;
}
static inline bool PageBuddy(const struct page *page)
{
    return (READ_ONCE(page->page_type) & (PAGE_TYPE_BASE | PAGE_TYPE_BUDDY)) == PAGE_TYPE_BASE;
}
static inline void __SetPageBuddy(struct page *page) { page->page_type &= ~PAGE_TYPE_BUDDY; }
static inline void __ClearPageBuddy(struct page *page) { page->page_type |= PAGE_TYPE_BUDDY; }
static inline int page_mapcount_raw(const struct page *page) { return atomic_read(&page->_mapcount); }
static inline void page_mapcount_reset(struct page *page) { atomic_set(&page->_mapcount, -1); }

// Order of a free block whose head is the page (valid under the zone lock).
static inline unsigned int buddy_order(const struct page *page)
{
    return static_cast<unsigned int>(page->private_);
}
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

// Reference counts.
static inline int page_ref_count(const struct page *page) { return atomic_read(&page->_refcount); }
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_refcount, v); }
static inline void init_page_count(struct page *page) { set_page_count(page, 1); }
static inline void set_page_refcounted(struct page *page) { set_page_count(page, 1); }
static inline void get_page(struct page *page) { atomic_inc(&page->_refcount); }
static inline bool put_page_testzero(struct page *page) { return atomic_dec_and_test(&page->_refcount); }

// Zone and node of a page, from the upper flag bits.
static inline enum zone_type page_zonenum(const struct page *page)
{
    return static_cast<enum zone_type>((page->flags >> ZONES_PGOFF) & ZONES_MASK);
}
static inline int page_to_nid(const struct page *page)
{
    return static_cast<int>((page->flags >> NODES_PGOFF) & NODES_MASK);
}
static inline void set_page_links(struct page *page, enum zone_type zone, int nid)
{
    page->flags &= ~((ZONES_MASK << ZONES_PGOFF) | (NODES_MASK << NODES_PGOFF));
    page->flags |= (static_cast<unsigned long>(zone) & ZONES_MASK) << ZONES_PGOFF;
    page->flags |= (static_cast<unsigned long>(nid) & NODES_MASK) << NODES_PGOFF;
}
static inline struct zone *page_zone(const struct page *page)
{
    return &NODE_DATA(page_to_nid(page))->node_zones[page_zonenum(page)];
}
static inline pg_data_t *page_pgdat(const struct page *page)
{
    return NODE_DATA(page_to_nid(page));
}
static inline bool page_is_pfmemalloc(const struct page *page)
{
    return reinterpret_cast<unsigned long>(page->lru.next) == PAGE_PFMEMALLOC_MARK;
}

// Total pages managed by the buddy allocator.
extern atomic_long_t _totalram_pages;
static inline unsigned long totalram_pages()
{
    return static_cast<unsigned long>(atomic_long_read(&_totalram_pages));
}
static inline void totalram_pages_add(long count) { atomic_long_add(count, &_totalram_pages); }

// The page allocator.
struct page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask);
struct page *alloc_pages(gfp_t gfp, unsigned int order);
#define alloc_page(gfp) alloc_pages(gfp, 0)
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
#define __get_free_page(gfp) __get_free_pages(gfp, 0)
unsigned long get_zeroed_page(gfp_t gfp);
void __free_pages(struct page *page, unsigned int order);
#define __free_page(page) __free_pages(page, 0)
void free_pages(unsigned long addr, unsigned int order);
#define free_page(addr) free_pages(addr, 0)
void split_page(struct page *page, unsigned int order);
void adjust_managed_page_count(struct page *page, long count);
bool is_free_buddy_page(struct page *page);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);

// Boot-time set-up, called by the architecture.
void free_area_init(unsigned long *max_zone_pfn);
void memblock_free_all();
void build_all_zonelists(pg_data_t *pgdat);
void setup_per_cpu_pageset();
void free_area_init_node(int nid);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long __absent_pages_in_range(int nid, unsigned long start_pfn, unsigned long end_pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long calc_memmap_size(unsigned long spanned_pages, unsigned long present_pages);
void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size);
void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                       unsigned long zone_end_pfn, int context, int migratetype);
void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid);
int early_pfn_to_nid(unsigned long pfn);
void set_dma_reserve(unsigned long new_dma_reserve);
extern unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
extern unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
extern unsigned long zone_movable_pfn[MAX_NUMNODES];
extern int movable_zone;
extern unsigned long required_kernelcore, required_kernelcore_percent;
extern unsigned long required_movablecore, required_movablecore_percent;
extern unsigned long nr_kernel_pages, nr_all_pages, dma_reserve;
#define MEMINIT_EARLY 0
#define MEMINIT_HOTPLUG 1

void drain_all_pages(struct zone *zone);
void __drain_all_pages(struct zone *zone, bool force_all_cpus);

#ifdef KOVRA_HOST
// Host tests: forget every node, zone and counter before a new boot.
void mm_host_reset();
#endif

void mem_init_print_info();
void mem_init();

// ---- Memory areas, mappings and faults ----

#define VM_NONE 0x00000000UL
#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#define VM_MAYREAD 0x00000010UL
#define VM_MAYWRITE 0x00000020UL
#define VM_MAYEXEC 0x00000040UL
#define VM_MAYSHARE 0x00000080UL
#define VM_GROWSDOWN 0x00000100UL
#define VM_UFFD_MISSING 0x00000200UL
#define VM_PFNMAP 0x00000400UL
#define VM_UFFD_WP 0x00001000UL
#define VM_LOCKED 0x00002000UL
#define VM_IO 0x00004000UL
#define VM_SEQ_READ 0x00008000UL
#define VM_RAND_READ 0x00010000UL
#define VM_DONTCOPY 0x00020000UL
#define VM_DONTEXPAND 0x00040000UL
#define VM_LOCKONFAULT 0x00080000UL
#define VM_ACCOUNT 0x00100000UL
#define VM_NORESERVE 0x00200000UL
#define VM_HUGETLB 0x00400000UL
#define VM_SYNC 0x00800000UL
#define VM_ARCH_1 0x01000000UL
#define VM_WIPEONFORK 0x02000000UL
#define VM_DONTDUMP 0x04000000UL
#define VM_MIXEDMAP 0x10000000UL
#define VM_HUGEPAGE 0x20000000UL
#define VM_MERGEABLE 0x80000000UL
#define VM_UFFD_MINOR 0x2000000000UL
#define VM_SPECIAL (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
#define VM_ACCESS_FLAGS (VM_READ | VM_WRITE | VM_EXEC)
#define VM_STACK VM_GROWSDOWN
static_assert(VM_SPECIAL == 0x10044400UL);

// Fault flags.
#define FAULT_FLAG_WRITE 0x1u
#define FAULT_FLAG_MKWRITE 0x2u
#define FAULT_FLAG_ALLOW_RETRY 0x4u
#define FAULT_FLAG_RETRY_NOWAIT 0x8u
#define FAULT_FLAG_KILLABLE 0x10u
#define FAULT_FLAG_TRIED 0x20u
#define FAULT_FLAG_USER 0x40u
#define FAULT_FLAG_REMOTE 0x80u
#define FAULT_FLAG_INSTRUCTION 0x100u
#define FAULT_FLAG_INTERRUPTIBLE 0x200u
#define FAULT_FLAG_UNSHARE 0x400u
#define FAULT_FLAG_ORIG_PTE_VALID 0x800u

// Fault results.
#define VM_FAULT_OOM 0x1u
#define VM_FAULT_SIGBUS 0x2u
#define VM_FAULT_MAJOR 0x4u
#define VM_FAULT_WRITE 0x8u
#define VM_FAULT_HWPOISON 0x10u
#define VM_FAULT_HWPOISON_LARGE 0x20u
#define VM_FAULT_SIGSEGV 0x40u
#define VM_FAULT_NOPAGE 0x100u
#define VM_FAULT_LOCKED 0x200u
#define VM_FAULT_RETRY 0x400u
#define VM_FAULT_FALLBACK 0x800u
#define VM_FAULT_DONE_COW 0x1000u
#define VM_FAULT_COMPLETED 0x4000u
#define VM_FAULT_ERROR 0x873u

typedef unsigned long pgd_t, pud_t, pmd_t, pte_t;

// One fault being resolved, passed to every step and to the area's callbacks.
struct fault_context {
    vm_area_struct *area;
    gfp_t alloc_flags;
    unsigned long file_index;
    unsigned long page_address;
    unsigned long fault_address;
    unsigned int flags;
    pmd_t *pmd_slot;
    pud_t *pud_slot;
    pte_t entry_seen;
    struct page *copy_target;
    struct page *page;
    pte_t *pte_slot;
    spinlock_t *table_lock;
    struct page *spare_pte_table;
};

struct pt_regs;

extern int max_map_count;
extern unsigned long mmap_min_addr;
extern unsigned long stack_guard_gap;

// The lock over an address space's areas: changes of the tree take it for
// writing; lookups and faults take it for reading and run side by side.
static inline void mmap_init_lock(mm_struct *mm) { init_rwsem(&mm->mmap_lock); }
static inline void mmap_write_lock(mm_struct *mm) KOVRA_ACQUIRE(mm->mmap_lock) { down_write(&mm->mmap_lock); }
static inline int mmap_write_lock_killable(mm_struct *mm) KOVRA_TRY_ACQUIRE(0, mm->mmap_lock)
{
    return down_write_killable(&mm->mmap_lock);
}
static inline bool mmap_write_trylock(mm_struct *mm) KOVRA_TRY_ACQUIRE(true, mm->mmap_lock)
{
    return down_write_trylock(&mm->mmap_lock) != 0;
}
static inline void mmap_write_unlock(mm_struct *mm) KOVRA_RELEASE(mm->mmap_lock) { up_write(&mm->mmap_lock); }
// The writer keeps the lock as a reader: no other writer can slip in.
static inline void mmap_write_downgrade(mm_struct *mm) KOVRA_RELEASE(mm->mmap_lock)
    KOVRA_TSA(acquire_shared_capability(mm->mmap_lock))
{
    downgrade_write(&mm->mmap_lock);
}
static inline void mmap_read_lock(mm_struct *mm) KOVRA_TSA(acquire_shared_capability(mm->mmap_lock))
{
    down_read(&mm->mmap_lock);
}
static inline int mmap_read_lock_killable(mm_struct *mm) KOVRA_TSA(try_acquire_shared_capability(0, mm->mmap_lock))
{
    return down_read_killable(&mm->mmap_lock);
}
static inline bool mmap_read_trylock(mm_struct *mm) KOVRA_TSA(try_acquire_shared_capability(true, mm->mmap_lock))
{
    return down_read_trylock(&mm->mmap_lock) != 0;
}
static inline void mmap_read_unlock(mm_struct *mm) KOVRA_TSA(release_shared_capability(mm->mmap_lock))
{
    up_read(&mm->mmap_lock);
}

// Areas (mm/vma.cpp).
vm_area_struct *vm_area_alloc(mm_struct *mm);
vm_area_struct *vm_area_dup(vm_area_struct *orig);
void vm_area_free(vm_area_struct *area);
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr);
vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end);
vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev);
static inline vm_area_struct *vma_lookup(mm_struct *mm, unsigned long addr)
{
    vm_area_struct *area = find_vma(mm, addr);
    return area && area->vm_start <= addr ? area : nullptr;
}
static inline unsigned long vma_pages(const vm_area_struct *area)
{
    return (area->vm_end - area->vm_start) >> PAGE_SHIFT;
}
static inline bool vma_is_anonymous(const vm_area_struct *area) { return !area->vm_callbacks; }
void vma_mas_store(vm_area_struct *area, maple_cursor *mas);
void vma_mas_remove(vm_area_struct *area, maple_cursor *mas);
int vma_link(mm_struct *mm, vm_area_struct *area);
int insert_vm_struct(mm_struct *mm, vm_area_struct *area);
int vma_expand(maple_cursor *mas, vm_area_struct *area, unsigned long start, unsigned long end,
               unsigned long pgoff, vm_area_struct *next);
int __vma_adjust(vm_area_struct *area, unsigned long start, unsigned long end, unsigned long pgoff,
                 vm_area_struct *insert, vm_area_struct *expand);
vm_area_struct *vma_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, anon_vma *anon, file *filp, unsigned long pgoff,
                          mempolicy *policy, void *uffd_ctx);
bool can_vma_merge_before(vm_area_struct *area, unsigned long vm_flags, anon_vma *anon, file *filp,
                          unsigned long pgoff, void *uffd_ctx);
bool can_vma_merge_after(vm_area_struct *area, unsigned long vm_flags, anon_vma *anon, file *filp,
                         unsigned long pgoff, void *uffd_ctx);
int __split_vma(mm_struct *mm, vm_area_struct *area, unsigned long addr, int new_below);
int split_vma(mm_struct *mm, vm_area_struct *area, unsigned long addr, int new_below);
// Before [start, end) of *area gets new flags: merges it with a neighbour
// when the flags allow, else splits it so the range is an area of its own.
int vma_merge_or_split(mm_struct *mm, vm_area_struct *prev, vm_area_struct **area, unsigned long start,
                       unsigned long end, unsigned long new_flags);
void remove_vma(vm_area_struct *area);

// Mappings (mm/mmap.cpp).
u64 vm_get_page_prot(unsigned long vm_flags);
// Page frames a driver maps into an area (mm/memory.cpp), and the
// architecture's rules for mappings of physical memory.
int remap_pfn_range(vm_area_struct *area, unsigned long addr, unsigned long pfn, unsigned long size, u64 prot);
u64 phys_mem_access_prot(file *filp, unsigned long pfn, unsigned long size, u64 prot);
// Kernel pages a driver inserts into an area (mm/memory.cpp), and the pages
// of a vmalloc area made for user space (mm/vmalloc_user.cpp).
int vm_insert_page(vm_area_struct *area, unsigned long addr, struct page *page);
int vm_insert_pages(vm_area_struct *area, unsigned long addr, struct page **pages, unsigned long *num);
int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long pgoff,
                                unsigned long size);
int remap_vmalloc_range(vm_area_struct *vma, void *addr, unsigned long pgoff);
bool valid_mmap_phys_addr_range(unsigned long pfn, size_t size);
void vma_set_page_prot(vm_area_struct *area);
unsigned long do_mmap(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long pgoff, unsigned long *populate, list_head *uf);
unsigned long mmap_region(file *filp, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff, list_head *uf);
unsigned long vm_mmap_pgoff(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff);
unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
                              unsigned long flags, unsigned long fd, unsigned long pgoff);
unsigned long get_unmapped_area(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
unsigned long generic_get_unmapped_area(file *filp, unsigned long addr, unsigned long len,
                                        unsigned long pgoff, unsigned long flags);
unsigned long generic_get_unmapped_area_topdown(file *filp, unsigned long addr, unsigned long len,
                                                unsigned long pgoff, unsigned long flags);
struct unmapped_area_request {
    unsigned long flags;
    unsigned long length;
    unsigned long low_limit;
    unsigned long high_limit;
    unsigned long align_mask;
    unsigned long align_offset;
};
#define VM_UNMAPPED_AREA_TOPDOWN 1
unsigned long vm_unmapped_area(unmapped_area_request *info);
void arch_pick_mmap_layout(mm_struct *mm);
void vm_stat_account(mm_struct *mm, unsigned long flags, long npages);
// Address-space limits and the commit charge (mm/mmap.cpp). The caller
// holds the mmap lock.
extern bool ignore_rlimit_data;
bool may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages);
int mlock_future_check(mm_struct *mm, unsigned long flags, unsigned long len);
unsigned long count_vma_pages_range(mm_struct *mm, unsigned long start, unsigned long end);
// 0 when the pages may be committed (and now count), else -ENOMEM.
int security_vm_enough_memory_mm(mm_struct *mm, long pages);
// Locked-memory accounting of pages pinned by drivers: 0 or -ENOMEM.
int account_locked_vm(mm_struct *mm, unsigned long pages, bool inc);
int __account_locked_vm(mm_struct *mm, unsigned long pages, bool inc, task_struct *task, bool bypass_rlim)
    KOVRA_REQUIRES(mm->mmap_lock);
u64 vm_pgprot_modify(u64 oldprot, unsigned long vm_flags);
static inline unsigned long vm_start_gap(const vm_area_struct *area)
{
    if (!(area->vm_flags & VM_GROWSDOWN))
        return area->vm_start;
    return area->vm_start > stack_guard_gap ? area->vm_start - stack_guard_gap : 0;
}
int do_munmap(mm_struct *mm, unsigned long start, size_t len, list_head *uf);
int do_mas_munmap(maple_cursor *mas, mm_struct *mm, unsigned long start, size_t len, list_head *uf,
                  bool downgrade);
int vm_munmap(unsigned long start, size_t len);
int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags);
int vm_brk(unsigned long addr, unsigned long len);
unsigned long sys_brk_common(unsigned long brk);

// Kernel-provided mappings (the vDSO and its like): a fixed array of pages
// ending with none, or a fault callback. The record outlives its areas.
struct special_mapping {
    const char *name;
    struct page **pages;
    vm_fault_t (*fault)(const special_mapping *sm, vm_area_struct *area, fault_context *vmf);
    int (*mremap)(const special_mapping *sm, vm_area_struct *new_area);
};
vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, const special_mapping *spec);
int install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            struct page **pages);
bool vma_is_special_mapping(const vm_area_struct *area, const special_mapping *sm);

// Faults and page tables (mm/memory.cpp).
vm_fault_t handle_mm_fault(vm_area_struct *area, unsigned long address, unsigned int flags,
                           pt_regs *regs);
vm_area_struct *lock_mm_and_find_vma(mm_struct *mm, unsigned long address, pt_regs *regs);
// Tear down the entries of [start, end) whose areas have left the tree.
void unmap_vmas(mm_struct *mm, unsigned long start, unsigned long end);
void free_pgtables(mm_struct *mm, unsigned long floor, unsigned long ceiling);
int __pud_alloc(mm_struct *mm, pgd_t *pgd, unsigned long addr);
int __pmd_alloc(mm_struct *mm, pud_t *pud, unsigned long addr);
int __pte_alloc(mm_struct *mm, pmd_t *pmd);
// The page behind a present entry, or none for special mappings.
struct page *vm_normal_page(vm_area_struct *area, unsigned long addr, pte_t pte);
void print_bad_pte(vm_area_struct *area, unsigned long addr, pte_t pte, struct page *pg);
// Fork: the child area's entries from the parent's, anonymous pages shared
// copy-on-write. Both address spaces' mmap locks are held for writing.
int copy_page_range(vm_area_struct *dst_vma, vm_area_struct *src_vma);
#ifdef KOVRA_HOST
// Host tests: forget the zero page and report limits before a new boot.
void memory_host_reset();
#endif

// Bits 56-63 of a user pointer may carry a tag: sign-extend from bit 55.
static inline unsigned long untagged_addr(unsigned long addr)
{
    return static_cast<unsigned long>(static_cast<long>(addr << 8) >> 8);
}

// Protection changes (mm/mprotect.cpp).
#define MM_CP_TRY_CHANGE_WRITABLE 0x1UL
#define MM_CP_UFFD_WP 0x4UL
#define MM_CP_UFFD_WP_RESOLVE 0x8UL
int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey);
int mprotect_fixup(vm_area_struct *area, vm_area_struct **pprev, unsigned long start, unsigned long end,
                   unsigned long newflags);
unsigned long change_protection(vm_area_struct *area, unsigned long start, unsigned long end, u64 newprot,
                                unsigned long cp_flags);

// Moving mappings (mm/mremap.cpp).
unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks);
unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                        unsigned long new_addr);

// Advice on ranges (mm/madvise.cpp).
int do_madvise(mm_struct *mm, unsigned long start, size_t len_in, int behavior);
