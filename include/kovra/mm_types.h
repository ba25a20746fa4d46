// The page descriptor: one per physical page frame, kept in a virtually
// contiguous array so that frame n has descriptor n.
#pragma once

#include <kovra/atomic.h>
#include <kovra/list.h>
#include <kovra/types.h>

// Page flag bits 0-23 of page::flags.
enum pageflags {
    PG_locked,
    PG_referenced,
    PG_uptodate,
    PG_dirty,
    PG_lru,
    PG_active,
    PG_workingset,
    PG_waiters,
    PG_error,
    PG_slab,
    PG_owner_priv_1,
    PG_arch_1,
    PG_reserved,
    PG_private,
    PG_private_2,
    PG_writeback,
    PG_head,
    PG_mappedtodisk,
    PG_reclaim,
    PG_swapbacked,
    PG_unevictable,
    PG_mlocked,
    PG_hwpoison,
    PG_arch_2,
    __NR_PAGEFLAGS,
    // On the head of a free buddy block "uptodate" means "reported".
    PG_reported = PG_uptodate,
};

// The upper bits of page::flags: multi-generation LRU state, zone and node.
#define LRU_REFS_PGOFF 53
#define LRU_REFS_WIDTH 2
#define LRU_GEN_PGOFF 55
#define LRU_GEN_WIDTH 3
#define ZONES_PGOFF 58
#define ZONES_WIDTH 2
#define NODES_PGOFF 60
#define NODES_WIDTH 4
#define ZONES_MASK ((1UL << ZONES_WIDTH) - 1)
#define NODES_MASK ((1UL << NODES_WIDTH) - 1)
#define LRU_GEN_MASK (((1UL << LRU_GEN_WIDTH) - 1) << LRU_GEN_PGOFF)
#define LRU_REFS_MASK (((1UL << LRU_REFS_WIDTH) - 1) << LRU_REFS_PGOFF)

#define PAGE_FLAGS_CHECK_AT_FREE                                                               \
    ((1UL << PG_lru) | (1UL << PG_locked) | (1UL << PG_private) | (1UL << PG_private_2) |      \
     (1UL << PG_writeback) | (1UL << PG_reserved) | (1UL << PG_slab) | (1UL << PG_active) |    \
     (1UL << PG_unevictable) | (1UL << PG_mlocked) | LRU_GEN_MASK)
#define PAGE_FLAGS_CHECK_AT_PREP                                                               \
    ((((1UL << __NR_PAGEFLAGS) - 1) & ~(1UL << PG_hwpoison)) | LRU_GEN_MASK | LRU_REFS_MASK)

// Page types are cleared bits below this base in the map-count word.
#define PAGE_TYPE_BASE 0xF0000000u
#define PAGE_MAPCOUNT_RESERVE (-128)
#define PAGE_TYPE_BUDDY 0x00000080u

// Compound destructor indexes kept in the first tail page.
enum compound_dtor_id {
    NULL_COMPOUND_DTOR,
    COMPOUND_PAGE_DTOR,
    HUGETLB_PAGE_DTOR,
    NR_COMPOUND_DTORS,
};

// Written into every tail page's mapping word.
#define TAIL_MAPPING ((void *)0x400UL)

struct page {
    unsigned long flags;
    union {
        struct {
            // The buddy free-list link, the per-CPU list link or the LRU link.
            union {
                list_head lru;
                list_head buddy_list;
                list_head pcp_list;
            };
            void *mapping;
            // While on a per-CPU list or just taken off the free lists: the
            // migrate type of the list it came from.
            unsigned long index;
            // The block order while the page heads a free buddy block.
            unsigned long private_;
        };
        // Tail pages; the first tail also carries the compound record.
        struct {
            unsigned long compound_head; // head address | 1
            u8 compound_dtor;
            u8 compound_order;
            atomic_t compound_mapcount;
            void *tail_mapping;
            atomic_t compound_pincount;
            unsigned int compound_nr;
        };
    };
    union {
        atomic_t _mapcount;
        unsigned int page_type;
    };
    atomic_t _refcount;
    unsigned long memcg_data;
};
static_assert(sizeof(page) == 64);
static_assert(__builtin_offsetof(page, compound_pincount) == __builtin_offsetof(page, index));

// A folio is a page that is not a tail page, seen as the whole block it heads.
struct folio {
    struct page page;
};

// Set in the first list word of a block taken while ignoring watermarks.
#define PAGE_PFMEMALLOC_MARK 2UL

// ---- Address-space descriptor ----

#include <kovra/maple_tree.h>
#include <kovra/refcount.h>
#include <kovra/rwsem.h>
#include <kovra/spinlock.h>
#include <kovra/workqueue.h>

struct file;
struct task_struct;
struct user_namespace;

enum { MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, MM_SHMEMPAGES, NR_MM_COUNTERS };

// Flag word bits.
#define MMF_DUMPABLE_BITS 2
#define MMF_DUMP_FILTER_SHIFT MMF_DUMPABLE_BITS
#define MMF_DUMP_FILTER_BITS 9
#define MMF_DUMP_FILTER_MASK (((1UL << MMF_DUMP_FILTER_BITS) - 1) << MMF_DUMP_FILTER_SHIFT)
#define MMF_DUMP_FILTER_DEFAULT 0x33UL
#define MMF_VM_MERGEABLE 16
#define MMF_DISABLE_THP 24
#define MMF_MULTIPROCESS 26
#define MMF_INIT_MASK ((1UL << MMF_DUMPABLE_BITS) - 1 | MMF_DUMP_FILTER_MASK | (1UL << MMF_DISABLE_THP))
#define VM_NOHUGEPAGE 0x40000000UL

struct mm_struct {
    maple_tree area_tree;
    void *page_table_root;
    atomic_t users;
    atomic_t refs;
    int area_count;
    atomic_long_t page_table_bytes;
    spinlock_t page_table_lock;
    spinlock_t arg_lock;
    list_head swap_list_link;
    // Pages of all areas, and of the data, exec and stack classes and of
    // locked areas; checked against the address-space limits.
    unsigned long total_vm;
    unsigned long data_pages;
    unsigned long exec_pages;
    unsigned long stack_pages;
    unsigned long locked_pages;
    atomic_long_t pinned_pages;
    unsigned long rss_high_water;
    unsigned long vm_high_water;
    atomic_long_t rss_counters[NR_MM_COUNTERS];
    unsigned long flags;
    unsigned long default_area_flags;
    task_struct *owner;
    user_namespace *user_ns;
    file *exe_file;
    void *loader;
    // Where the vDSO text is mapped (0: none); signal handlers return through it.
    unsigned long vdso_base;
    struct {
        atomic_long_t id;
        refcount_t pinned;
    } asid_context;
    spinlock_t aio_lock;
    void *aio_table;
    void *mmu_notifiers;
    work_item async_work;
    // Address-space layout and the lock over the area tree: writers change
    // areas, readers look them up and resolve faults side by side.
    struct rwsem mmap_lock;
    unsigned long mmap_base;
    unsigned long task_size;
    unsigned long (*get_unmapped_area)(file *filp, unsigned long addr, unsigned long len,
                                       unsigned long pgoff, unsigned long flags);
    unsigned long brk_start;
    unsigned long brk_end;
    unsigned long data_start;
    unsigned long data_end;
    // Layout of the program image, set by the program loader.
    unsigned long start_code, end_code;
    unsigned long start_stack;
    unsigned long arg_start, arg_end, env_start, env_end;
    unsigned long saved_auxv[46]; // copy of the auxiliary vector
    const struct binfmt *binfmt;
    // CPUs that have used the address space; sized at cache creation for
    // nr_cpu_ids bits.
    unsigned long cpu_bitmap[];
};

// The kernel's own address space: kernel threads borrow it until they run
// on a user one.
extern mm_struct init_mm;

mm_struct *mm_alloc();
void mmput(mm_struct *mm);
void mmput_async(mm_struct *mm);
void __mmdrop(mm_struct *mm);
void mmgrab(mm_struct *mm);
void mmdrop(mm_struct *mm);
void mmdrop_sched(mm_struct *mm);
static inline void mmget(mm_struct *mm)
{
    atomic_inc(&mm->users);
}
static inline bool mmget_not_zero(mm_struct *mm)
{
    int old = atomic_read(&mm->users);
    while (old)
        if (atomic_try_cmpxchg(&mm->users, &old, old + 1))
            return true;
    return false;
}
mm_struct *get_task_mm(task_struct *task);
void mm_release(task_struct *tsk, mm_struct *mm);
void exit_mm_release(task_struct *tsk, mm_struct *mm);
void exec_mm_release(task_struct *tsk, mm_struct *mm);
void mm_update_next_owner(mm_struct *mm);

// Provided by the address-space code: page-table roots and mappings.
void *pgd_alloc(mm_struct *mm) __attribute__((weak));
void pgd_free(mm_struct *mm, void *pgd) __attribute__((weak));
int dup_mmap(mm_struct *mm, mm_struct *oldmm) __attribute__((weak));
void exit_mmap(mm_struct *mm) __attribute__((weak));

// ---- Memory areas ----

#include <kovra/rbtree.h>

struct anon_vma;
struct mempolicy;
struct fault_context;
struct vm_area_struct;

typedef unsigned int vm_fault_t;

// Callbacks of a file or special mapping; an empty slot means the default.
struct vma_operations {
    void (*open)(vm_area_struct *area);
    void (*close)(vm_area_struct *area);
    int (*may_split)(vm_area_struct *area, unsigned long addr);
    int (*mremap)(vm_area_struct *area);
    int (*mprotect)(vm_area_struct *area, unsigned long start, unsigned long end,
                    unsigned long newflags);
    vm_fault_t (*fault)(fault_context *vmf);
    vm_fault_t (*huge_fault)(fault_context *vmf, unsigned int order);
    vm_fault_t (*map_pages)(fault_context *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
    unsigned long (*pagesize)(vm_area_struct *area);
    vm_fault_t (*page_mkwrite)(fault_context *vmf);
    vm_fault_t (*pfn_mkwrite)(fault_context *vmf);
    int (*access)(vm_area_struct *area, unsigned long addr, void *buf, int len, int write);
    const char *(*name)(vm_area_struct *area);
    int (*set_policy)(vm_area_struct *area, mempolicy *new_policy);
    mempolicy *(*get_policy)(vm_area_struct *area, unsigned long addr);
    struct page *(*find_special_page)(vm_area_struct *area, unsigned long addr);
};

// One memory area: [vm_start, vm_end) of an address space with one set of
// attributes.
struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;
    mm_struct *vm_owner;
    u64 vm_prot;
    unsigned long vm_flags;
    struct {
        rbtree_node rb;
        unsigned long rb_subtree_last;
    } vm_file_node;
    list_head anon_chains;
    anon_vma *anon_vma;
    const vma_operations *vm_callbacks;
    unsigned long vm_page_index;
    file *vm_backing_file;
    void *vm_private;
    mempolicy *vm_numa_policy;
    void *vm_uffd_ctx;
};
