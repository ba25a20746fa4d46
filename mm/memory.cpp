// Page faults of anonymous memory, copy-on-write, the copy of page tables
// at fork and the teardown of user page tables.
//
// A fault walks the four-level table of the address space, allocating
// missing levels, and installs one entry under the page-table lock after
// re-checking it against the value read at the start: a changed entry means
// another thread resolved the fault and the access is simply retried.

#include <abi/resource.h>
#include <asm/cacheflush.h>
#include <asm/extable.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <kovra/bug.h>
#include <kovra/dump_stack.h>
#include <kovra/errno.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/mempolicy.h>
#include <kovra/mm.h>
#include <kovra/mman.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/rmap.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/string.h>
#include <kovra/uaccess.h>

namespace {

using page_t = struct page;

bool user_mode(const pt_regs *regs) { return (regs->pstate & 0xf) == 0; }

void account_table(mm_struct *mm, long delta)
{
    atomic_long_add(delta * static_cast<long>(PAGE_SIZE), &mm->page_table_bytes);
}

// Installs a zeroed table below an empty entry; a racing installer wins and
// our page goes back.
int table_alloc(mm_struct *mm, unsigned long *slot)
{
    struct page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!pg)
        return -ENOMEM;
    {
        spin_guard g(&mm->page_table_lock);
        if (!READ_ONCE(*slot)) {
            set_table_entry(slot, PFN_PHYS(page_to_pfn(pg)));
            account_table(mm, 1);
            pg = nullptr;
        }
    }
    if (pg)
        __free_page(pg);
    return 0;
}

// Drops one reference; the last one frees the page.
void drop_page_ref(struct page *pg)
{
    __free_page(pg);
}

// The page every untouched anonymous page reads through; never freed.
struct page *zero_page_slot;

struct page *zero_page()
{
    struct page *p = __atomic_load_n(&zero_page_slot, __ATOMIC_ACQUIRE);
    if (p)
        return p;
    struct page *fresh = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!fresh)
        return nullptr;
    if (!__atomic_compare_exchange_n(&zero_page_slot, &p, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        __free_page(fresh);
        return p;
    }
    return fresh;
}

bool is_zero_pfn(unsigned long pfn)
{
    struct page *zp = __atomic_load_n(&zero_page_slot, __ATOMIC_ACQUIRE);
    return zp && page_to_pfn(zp) == pfn;
}

// Rate limit of bad-entry reports: 60 in a window of 60 seconds.
struct bad_pte_limit {
    unsigned long resume;
    unsigned long nr_shown;
    unsigned long nr_unshown;
} bad_pte_state;

} // namespace

#ifdef KOVRA_HOST
void memory_host_reset()
{
    zero_page_slot = nullptr;
    bad_pte_state = {};
}
#endif

// Tables below a top, upper or middle entry, installed unless one appeared
// meanwhile.
int __pud_alloc(mm_struct *mm, pgd_t *pgd, unsigned long) { return table_alloc(mm, pgd); }
int __pmd_alloc(mm_struct *mm, pud_t *pud, unsigned long) { return table_alloc(mm, pud); }
int __pte_alloc(mm_struct *mm, pmd_t *pmd) { return table_alloc(mm, pmd); }

void print_bad_pte(vm_area_struct *area, unsigned long addr, pte_t pte, struct page *pg)
{
    bad_pte_limit &s = bad_pte_state;
    if (s.nr_shown == 60) {
        if (static_cast<long>(jiffies - s.resume) < 0) {
            s.nr_unshown++;
            return;
        }
        if (s.nr_unshown) {
            pr_alert("BUG: Bad page map: %lu messages suppressed\n", s.nr_unshown);
            s.nr_unshown = 0;
        }
        s.nr_shown = 0;
    }
    if (s.nr_shown++ == 0)
        s.resume = jiffies + 60 * HZ;

    mm_struct *mm = area->vm_owner;
    pmd_t pmd = 0;
    pgd_t *pgd = pgd_offset(mm, addr);
    if (table_present(READ_ONCE(*pgd))) {
        pud_t *pud = pud_offset(pgd, addr);
        if (table_present(READ_ONCE(*pud)))
            pmd = READ_ONCE(*pmd_offset(pud, addr));
    }
    pr_alert("BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
             static_cast<unsigned long long>(pte), static_cast<unsigned long long>(pmd));
    if (pg)
        pr_alert("page:%p refcount:%d mapcount:%d mapping:%p index:%#lx: bad pte\n", pg, page_ref_count(pg),
                 page_mapcount(pg), pg->mapping, pg->index);
    pr_alert("addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", reinterpret_cast<void *>(addr),
             area->vm_flags, area->anon_vma, nullptr,
             area->vm_page_index + ((addr - area->vm_start) >> PAGE_SHIFT));
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

struct page *vm_normal_page(vm_area_struct *area, unsigned long addr, pte_t pte)
{
    const unsigned long pfn = pte_pfn(pte);
    if (!pte_special(pte)) {
        if (pfn > highest_memmap_pfn || !pfn_valid(pfn)) {
            print_bad_pte(area, addr, pte, nullptr);
            return nullptr;
        }
        return pfn_to_page(pfn);
    }
    if (area->vm_callbacks && area->vm_callbacks->find_special_page)
        return area->vm_callbacks->find_special_page(area, addr);
    if (is_zero_pfn(pfn) || (area->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)))
        return nullptr;
    print_bad_pte(area, addr, pte, nullptr);
    return nullptr;
}

namespace {

void add_mm_counter(mm_struct *mm, int member, long value)
{
    atomic_long_add(value, &mm->rss_counters[member]);
}

// Copy and zap collect their counter changes per table and apply them once.
void add_mm_rss_vec(mm_struct *mm, const long *rss)
{
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        if (rss[i])
            add_mm_counter(mm, i, rss[i]);
}

int mm_counter(struct page *pg) { return PageAnon(pg) ? MM_ANONPAGES : MM_FILEPAGES; }

bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

pte_t pte_mkold(pte_t p) { return p & ~PTE_AF; }
pte_t pte_mkclean(pte_t p) { return (p & ~PTE_DIRTY) | PTE_RDONLY; }

// Write-protects a live entry: the hardware may set the dirty state of a
// writable entry at any moment, so the update must not lose it.
void ptep_set_wrprotect(pte_t *ptep)
{
    pte_t old = READ_ONCE(*ptep);
    while (!__atomic_compare_exchange_n(ptep, &old, pte_wrprotect(old), false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
}

vm_fault_t do_anonymous_page(fault_context *vmf)
{
    vm_area_struct *area = vmf->area;
    mm_struct *mm = area->vm_owner;
    // Shared anonymous memory lives in a shared-memory object, never here.
    if (area->vm_flags & VM_SHARED)
        return VM_FAULT_SIGBUS;
    if (pmd_none(READ_ONCE(*vmf->pmd_slot)) && table_alloc(mm, vmf->pmd_slot))
        return VM_FAULT_OOM;
    pte_t *ptep = pte_offset(vmf->pmd_slot, vmf->page_address);

    if (!(vmf->flags & FAULT_FLAG_WRITE)) {
        struct page *zp = zero_page();
        if (!zp)
            return VM_FAULT_OOM;
        const pte_t entry = pte_mkspecial(mk_pte(zp, area->vm_prot));
        spin_guard g(&mm->page_table_lock);
        if (pte_none(READ_ONCE(*ptep)))
            set_pte_at(mm, vmf->page_address, ptep, entry);
        return 0;
    }

    struct page *pg = alloc_page_vma(GFP_HIGHUSER_MOVABLE | __GFP_ZERO, area, vmf->page_address);
    if (!pg)
        return VM_FAULT_OOM;
    // The zeroes must be visible before the entry that maps them.
    smp_wmb();
    pte_t entry = pte_mkyoung(mk_pte(pg, area->vm_prot));
    if (area->vm_flags & VM_WRITE)
        entry = pte_mkwrite(pte_mkdirty(entry));
    {
        spin_guard g(&mm->page_table_lock);
        if (pte_none(READ_ONCE(*ptep))) {
            add_mm_counter(mm, MM_ANONPAGES, 1);
            page_add_new_anon_rmap(pg, area, vmf->page_address);
            set_pte_at(mm, vmf->page_address, ptep, entry);
            pg = nullptr;
        }
    }
    if (pg)
        drop_page_ref(pg);
    return 0;
}

// Keeps the page in place: young, dirty and writable as the area allows.
vm_fault_t wp_page_reuse(fault_context *vmf) KOVRA_NO_TSA
{
    vm_area_struct *area = vmf->area;
    pte_t entry = pte_mkyoung(pte_mkdirty(vmf->entry_seen));
    if (area->vm_flags & VM_WRITE)
        entry = pte_mkwrite(entry);
    ptep_set_access_flags(area, vmf->page_address, vmf->pte_slot, entry, 1);
    spin_unlock(vmf->table_lock);
    return VM_FAULT_WRITE;
}

// Gives the mapping a private copy of vmf->page (whose reference the caller
// took), or a zeroed page in place of the zero page.
vm_fault_t wp_page_copy(fault_context *vmf)
{
    vm_area_struct *area = vmf->area;
    mm_struct *mm = area->vm_owner;
    const bool unshare = vmf->flags & FAULT_FLAG_UNSHARE;
    const pte_t old = vmf->entry_seen;
    struct page *src = vmf->page;

    struct page *copy = alloc_page_vma(GFP_HIGHUSER_MOVABLE | (src ? 0 : __GFP_ZERO), area, vmf->page_address);
    if (!copy) {
        if (src)
            drop_page_ref(src);
        return VM_FAULT_OOM;
    }
    if (src)
        memcpy(page_address(copy), page_address(src), PAGE_SIZE);
    // The contents must be visible before the entry that maps them.
    smp_wmb();

    pte_t entry = mk_pte(copy, area->vm_prot);
    if (!unshare) {
        entry = pte_mkyoung(pte_mkdirty(entry));
        if (area->vm_flags & VM_WRITE)
            entry = pte_mkwrite(entry);
    }
    bool replaced = false;
    {
        spin_guard g(&mm->page_table_lock);
        if (READ_ONCE(*vmf->pte_slot) == old) {
            if (src && !PageAnon(src)) {
                add_mm_counter(mm, MM_FILEPAGES, -1);
                add_mm_counter(mm, MM_ANONPAGES, 1);
            } else if (!src) {
                add_mm_counter(mm, MM_ANONPAGES, 1);
            }
            // A valid entry changes its page only through an invalid one.
            ptep_get_and_clear(mm, vmf->page_address, vmf->pte_slot);
            flush_tlb_page(area, vmf->page_address);
            page_add_new_anon_rmap(copy, area, vmf->page_address);
            set_pte_at(mm, vmf->page_address, vmf->pte_slot, entry);
            if (src)
                page_remove_rmap(src, area);
            copy = nullptr;
            replaced = true;
        }
    }
    if (copy)
        drop_page_ref(copy);
    if (src) {
        if (replaced)
            drop_page_ref(src); // the mapping's reference
        drop_page_ref(src);     // ours
    }
    return replaced && !unshare ? VM_FAULT_WRITE : 0;
}

// Write (or unshare request) on a present entry that is not writable,
// entered with the table lock held. An anonymous page is reused when no
// other mapping or reference can see it, else copied.
vm_fault_t do_wp_page(fault_context *vmf) KOVRA_NO_TSA
{
    vm_area_struct *area = vmf->area;
    const bool unshare = vmf->flags & FAULT_FLAG_UNSHARE;
    struct page *pg = vm_normal_page(area, vmf->page_address, vmf->entry_seen);
    vmf->page = pg;

    if (!pg) {
        if (unshare) {
            spin_unlock(vmf->table_lock);
            return 0;
        }
        if ((area->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED))
            return wp_page_reuse(vmf);
        spin_unlock(vmf->table_lock);
        // Only the zero page is mapped without a descriptor so far.
        if (!is_zero_pfn(pte_pfn(vmf->entry_seen)))
            return VM_FAULT_SIGBUS;
        return wp_page_copy(vmf);
    }

    if (PageAnon(pg)) {
        if (PageAnonExclusive(pg))
            return unshare ? (spin_unlock(vmf->table_lock), 0u) : wp_page_reuse(vmf);
        // Our mapping's reference is the only one left: nobody else can
        // reach the page, and a fork would have to take our table lock first.
        if (page_ref_count(pg) == 1) {
            SetPageAnonExclusive(pg);
            return unshare ? (spin_unlock(vmf->table_lock), 0u) : wp_page_reuse(vmf);
        }
    } else {
        if (unshare) {
            spin_unlock(vmf->table_lock);
            return 0;
        }
        if ((area->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED))
            return wp_page_reuse(vmf);
    }
    get_page(pg);
    spin_unlock(vmf->table_lock);
    return wp_page_copy(vmf);
}
// A missing entry of an area whose callbacks supply the page (special and
// file mappings). A private write gets its own copy at once; a shared write
// lets the owner dirty the page first.
vm_fault_t do_fault(fault_context *vmf)
{
    vm_area_struct *area = vmf->area;
    mm_struct *mm = area->vm_owner;
    if (!area->vm_callbacks->fault)
        return VM_FAULT_SIGBUS;
    if (pmd_none(READ_ONCE(*vmf->pmd_slot)) && table_alloc(mm, vmf->pmd_slot))
        return VM_FAULT_OOM;
    const vm_fault_t ret = area->vm_callbacks->fault(vmf);
    if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
        return ret;
    struct page *pg = vmf->page;
    const bool write = vmf->flags & FAULT_FLAG_WRITE;
    bool anon = false;
    if (write && (area->vm_flags & VM_SHARED) && area->vm_callbacks->page_mkwrite) {
        const vm_fault_t mk = area->vm_callbacks->page_mkwrite(vmf);
        if (mk & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)) {
            drop_page_ref(pg);
            return mk;
        }
    }
    if (write && !(area->vm_flags & VM_SHARED)) {
        struct page *copy = alloc_page_vma(GFP_HIGHUSER_MOVABLE, area, vmf->page_address);
        if (!copy) {
            drop_page_ref(pg);
            return VM_FAULT_OOM;
        }
        memcpy(page_address(copy), page_address(pg), PAGE_SIZE);
        drop_page_ref(pg);
        pg = copy;
        anon = true;
        smp_wmb();
    }
    pte_t entry = pte_mkyoung(mk_pte(pg, area->vm_prot));
    if (write) {
        entry = pte_mkdirty(entry);
        if (area->vm_flags & VM_WRITE)
            entry = pte_mkwrite(entry);
    }
    pte_t *ptep = pte_offset(vmf->pmd_slot, vmf->page_address);
    {
        spin_guard g(&mm->page_table_lock);
        if (pte_none(READ_ONCE(*ptep))) {
            if (anon) {
                add_mm_counter(mm, MM_ANONPAGES, 1);
                page_add_new_anon_rmap(pg, area, vmf->page_address);
            } else {
                add_mm_counter(mm, MM_FILEPAGES, 1);
                atomic_inc(&pg->_mapcount);
            }
            set_pte_at(mm, vmf->page_address, ptep, entry);
            pg = nullptr;
        }
    }
    if (pg)
        drop_page_ref(pg);
    return 0;
}

vm_fault_t handle_pte_fault(fault_context *vmf) KOVRA_NO_TSA
{
    vm_area_struct *area = vmf->area;
    mm_struct *mm = area->vm_owner;
    if (pmd_none(READ_ONCE(*vmf->pmd_slot))) {
        vmf->pte_slot = nullptr;
        vmf->flags &= ~FAULT_FLAG_ORIG_PTE_VALID;
    } else {
        vmf->pte_slot = pte_offset(vmf->pmd_slot, vmf->page_address);
        vmf->entry_seen = READ_ONCE(*vmf->pte_slot);
        vmf->flags |= FAULT_FLAG_ORIG_PTE_VALID;
        if (pte_none(vmf->entry_seen))
            vmf->pte_slot = nullptr;
    }

    if (!vmf->pte_slot) {
        if (vma_is_anonymous(area))
            return do_anonymous_page(vmf);
        return do_fault(vmf);
    }
    // No swap: a non-present entry can only be a bad one.
    if (!pte_present(vmf->entry_seen))
        return VM_FAULT_SIGBUS;

    vmf->table_lock = &mm->page_table_lock;
    spin_lock(vmf->table_lock);
    if (READ_ONCE(*vmf->pte_slot) != vmf->entry_seen) {
        spin_unlock(vmf->table_lock);
        return 0;
    }
    pte_t entry = vmf->entry_seen;
    if ((vmf->flags & (FAULT_FLAG_WRITE | FAULT_FLAG_UNSHARE)) && !pte_write(entry))
        return do_wp_page(vmf);
    if (vmf->flags & FAULT_FLAG_WRITE)
        entry = pte_mkdirty(entry);
    entry = pte_mkyoung(entry);
    ptep_set_access_flags(area, vmf->page_address, vmf->pte_slot, entry, vmf->flags & FAULT_FLAG_WRITE);
    spin_unlock(vmf->table_lock);
    return 0;
}

vm_fault_t __handle_mm_fault(vm_area_struct *area, unsigned long address, unsigned int flags)
{
    mm_struct *mm = area->vm_owner;
    fault_context vmf{};
    vmf.area = area;
    vmf.alloc_flags = GFP_KERNEL;
    vmf.file_index = area->vm_page_index + ((address - area->vm_start) >> PAGE_SHIFT);
    vmf.page_address = address & PAGE_MASK;
    vmf.fault_address = address;
    vmf.flags = flags;

    pgd_t *pgd = pgd_offset(mm, address);
    if (pgd_none(READ_ONCE(*pgd)) && table_alloc(mm, pgd))
        return VM_FAULT_OOM;
    vmf.pud_slot = pud_offset(pgd, address);
    if (pud_none(READ_ONCE(*vmf.pud_slot)) && table_alloc(mm, vmf.pud_slot))
        return VM_FAULT_OOM;
    vmf.pmd_slot = pmd_offset(vmf.pud_slot, address);
    return handle_pte_fault(&vmf);
}

// Grows a stack area down to cover addr, keeping the guard gap to the area
// below.
bool expand_downwards(mm_struct *mm, vm_area_struct *area, unsigned long addr)
{
    addr &= PAGE_MASK;
    if (addr < mmap_min_addr)
        return false;
    vm_area_struct *prev;
    find_vma_prev(mm, area->vm_start, &prev);
    if (prev && addr < prev->vm_end)
        return false;
    // Another stack below may grow towards us, and an inaccessible area is
    // a guard of its own: only the others keep the gap.
    if (prev && !(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & VM_ACCESS_FLAGS) &&
        addr - prev->vm_end < stack_guard_gap)
        return false;
    // An anonymous area's page index is its start: it cannot go below 0.
    if (addr < area->vm_start && ((area->vm_start - addr) >> PAGE_SHIFT) > area->vm_page_index)
        return false;
    const unsigned long grow = (area->vm_start - addr) >> PAGE_SHIFT;
    // The limits first; the commit charge last, as it counts at once.
    if (grow && (!may_expand_vm(mm, area->vm_flags, grow) ||
                 area->vm_end - addr > READ_ONCE(current->signal->rlim[RLIMIT_STACK].rlim_cur) ||
                 mlock_future_check(mm, area->vm_flags, grow << PAGE_SHIFT)))
        return false;
    const long charged = (area->vm_flags & VM_ACCOUNT) ? static_cast<long>(grow) : 0;
    if (charged && security_vm_enough_memory_mm(mm, charged))
        return false;
    MA_STATE(mas, &mm->area_tree, addr, area->vm_end - 1);
    if (mas_store_gfp(&mas, area, GFP_KERNEL)) {
        vm_unacct_memory(charged);
        return false;
    }
    if (area->vm_flags & VM_LOCKED)
        mm->locked_pages += grow;
    area->vm_start = addr;
    area->vm_page_index -= grow;
    vm_stat_account(mm, area->vm_flags, static_cast<long>(grow));
    return true;
}

} // namespace

vm_fault_t handle_mm_fault(vm_area_struct *area, unsigned long address, unsigned int flags, pt_regs *regs)
{
    // Huge pages are handed to the huge-page code, which is not built.
    if (area->vm_flags & VM_HUGETLB)
        return VM_FAULT_SIGBUS;
    return __handle_mm_fault(area, address, flags);
}

vm_area_struct *lock_mm_and_find_vma(mm_struct *mm, unsigned long address, pt_regs *regs) KOVRA_NO_TSA
{
    // A kernel access without a fixup must not sleep on the lock.
    const bool may_sleep = !regs || user_mode(regs) || search_exception_tables(regs->pc);
    if (!mmap_read_trylock(mm)) {
        if (!may_sleep || mmap_read_lock_killable(mm))
            return nullptr;
    }
    vm_area_struct *area = find_vma(mm, address);
    if (area && area->vm_start <= address)
        return area;
    if (!area || !(area->vm_flags & VM_GROWSDOWN)) {
        mmap_read_unlock(mm);
        return nullptr;
    }
    mmap_read_unlock(mm);
    if (!may_sleep || mmap_write_lock_killable(mm))
        return nullptr;
    area = find_vma(mm, address);
    if (area && (area->vm_start <= address ||
                 ((area->vm_flags & VM_GROWSDOWN) && expand_downwards(mm, area, address)))) {
        mmap_write_downgrade(mm);
        return area;
    }
    mmap_write_unlock(mm);
    return nullptr;
}

// ---- Teardown ----

namespace {

constexpr unsigned long level_size[] = {1UL << PGDIR_SHIFT, PUD_SIZE, PMD_SIZE, PAGE_SIZE};

// Pages and tables leave only after the TLB has forgotten them: another CPU
// may still reach them through a stale entry until the invalidation.
struct page_gather {
    mm_struct *mm;
    struct page *pages[64];
    unsigned n = 0;
    list_head tables;

    explicit page_gather(mm_struct *m) : mm(m) { INIT_LIST_HEAD(&tables); }

    void flush()
    {
        flush_tlb_mm(mm);
        for (unsigned i = 0; i < n; i++)
            drop_page_ref(pages[i]);
        n = 0;
        while (!list_empty(&tables)) {
            struct page *pg = list_first_entry(&tables, page_t, lru);
            list_del(&pg->lru);
            __free_page(pg);
        }
    }
    void add_page(struct page *pg)
    {
        if (n == 64)
            flush();
        pages[n++] = pg;
    }
    void add_table(struct page *pg) { list_add(&pg->lru, &tables); }
};

unsigned long next_boundary(unsigned long addr, unsigned long end, int level)
{
    const unsigned long b = (addr + level_size[level]) & ~(level_size[level] - 1);
    return b - 1 < end - 1 ? b : end;
}

void zap_ptes(page_gather *tlb, unsigned long *table, unsigned long addr, unsigned long end)
{
    // Faults of other threads may run beside an unmap of advice: they
    // re-check and rewrite entries under the same lock.
    spin_guard g(&tlb->mm->page_table_lock);
    for (; addr < end; addr += PAGE_SIZE) {
        pte_t *ptep = table + pte_index(addr);
        if (pte_none(READ_ONCE(*ptep)))
            continue;
        const pte_t old = ptep_get_and_clear(tlb->mm, addr, ptep);
        if (!pte_present(old) || pte_special(old) || !pfn_valid(pte_pfn(old)))
            continue;
        struct page *pg = pfn_to_page(pte_pfn(old));
        add_mm_counter(tlb->mm, mm_counter(pg), -1);
        page_remove_rmap(pg, nullptr);
        if (page_mapcount(pg) < 0)
            pr_alert("BUG: Bad page map in process %s  pte:%08llx\n", current->comm,
                     static_cast<unsigned long long>(old));
        tlb->add_page(pg);
    }
}

bool table_empty(const unsigned long *t)
{
    for (unsigned i = 0; i < PTRS_PER_TABLE; i++)
        if (t[i])
            return false;
    return true;
}

// Walks the tables covering [addr, end): level 0 is the top. Leaf tables
// are zapped; with `free_empty` tables left without entries are released.
void walk_range(page_gather *tlb, unsigned long *table, int level, unsigned long addr, unsigned long end,
                bool free_empty)
{
    const unsigned shift[] = {PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT};
    while (addr < end) {
        const unsigned long next = next_boundary(addr, end, level);
        unsigned long *slot = table + ((addr >> shift[level]) & (PTRS_PER_TABLE - 1));
        const unsigned long e = READ_ONCE(*slot);
        if (table_present(e)) {
            unsigned long *child = entry_table(e);
            if (level < 2)
                walk_range(tlb, child, level + 1, addr, next, free_empty);
            else if (!free_empty)
                zap_ptes(tlb, child, addr, next);
            if (free_empty && table_empty(child)) {
                WRITE_ONCE(*slot, 0UL);
                account_table(tlb->mm, -1);
                tlb->add_table(virt_to_page(child));
            }
        }
        addr = next;
    }
}

} // namespace

void unmap_vmas(mm_struct *mm, unsigned long start, unsigned long end)
{
    if (!mm->page_table_root || start >= end)
        return;
    page_gather tlb(mm);
    walk_range(&tlb, static_cast<unsigned long *>(mm->page_table_root), 0, start, end, false);
    tlb.flush();
}

void free_pgtables(mm_struct *mm, unsigned long floor, unsigned long ceiling)
{
    if (!mm->page_table_root)
        return;
    const unsigned long end = ceiling ? ceiling : TASK_SIZE_MAX;
    if (floor >= end)
        return;
    page_gather tlb(mm);
    walk_range(&tlb, static_cast<unsigned long *>(mm->page_table_root), 0, floor, end, true);
    tlb.flush();
}

// ---- Copying page tables at fork ----

namespace {

// Copies one present entry; the page becomes shared between parent and
// child, and read-only in both when the area is copy-on-write.
void copy_present_pte(vm_area_struct *dst_vma, vm_area_struct *src_vma, pte_t *dst_pte, pte_t *src_pte,
                      unsigned long addr, long *rss)
{
    pte_t pte = READ_ONCE(*src_pte);
    struct page *pg = vm_normal_page(src_vma, addr, pte);
    if (pg) {
        get_page(pg);
        if (PageAnon(pg))
            page_dup_anon_rmap(pg);
        else
            atomic_inc(&pg->_mapcount);
        rss[mm_counter(pg)]++;
    }
    if (is_cow_mapping(src_vma->vm_flags) && pte_write(pte)) {
        ptep_set_wrprotect(src_pte);
        pte = pte_wrprotect(READ_ONCE(*src_pte));
    }
    if (src_vma->vm_flags & VM_SHARED)
        pte = pte_mkclean(pte);
    // The child's tables are not live yet: the barrier of the parent's TLB
    // flush at the end of the fork publishes them, and executable pages
    // need no cache maintenance for a second mapping.
    WRITE_ONCE(*dst_pte, pte_mkold(pte));
}

// Copies the entries of one last-level table in passes that end when a
// reschedule is due; dropping the locks between passes lets it happen.
int copy_pte_range(vm_area_struct *dst_vma, vm_area_struct *src_vma, pmd_t *dst_pmd, pmd_t *src_pmd,
                   unsigned long addr, unsigned long end)
{
    mm_struct *dst_mm = dst_vma->vm_owner, *src_mm = src_vma->vm_owner;
    if (pmd_none(READ_ONCE(*dst_pmd)) && table_alloc(dst_mm, dst_pmd))
        return -ENOMEM;
    while (addr < end) {
        long rss[NR_MM_COUNTERS] = {};
        int progress = 0;
        {
            spin_guard gd(&dst_mm->page_table_lock);
            spin_guard gs(&src_mm->page_table_lock);
            for (; addr < end; addr += PAGE_SIZE) {
                if (progress >= 32) {
                    progress = 0;
                    if (need_resched())
                        break;
                }
                pte_t *src_pte = pte_offset(src_pmd, addr);
                const pte_t pte = READ_ONCE(*src_pte);
                if (pte_none(pte)) {
                    progress++;
                    continue;
                }
                pte_t *dst_pte = pte_offset(dst_pmd, addr);
                if (pte_present(pte))
                    copy_present_pte(dst_vma, src_vma, dst_pte, src_pte, addr, rss);
                else
                    WRITE_ONCE(*dst_pte, pte); // no swap: nothing else to share
                progress += 8;
            }
        }
        add_mm_rss_vec(dst_mm, rss);
    }
    return 0;
}

// One table level of the copy: level 0 is the top, level 2 holds the
// last-level tables. A corrupt parent entry is reported and cleared.
int copy_level(vm_area_struct *dst_vma, vm_area_struct *src_vma, unsigned long *dst_table,
               unsigned long *src_table, int level, unsigned long addr, unsigned long end)
{
    const unsigned shift[] = {PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT};
    while (addr < end) {
        const unsigned long next = next_boundary(addr, end, level);
        const unsigned idx = (addr >> shift[level]) & (PTRS_PER_TABLE - 1);
        const unsigned long e = READ_ONCE(src_table[idx]);
        if (e && !table_present(e)) {
            pr_err("%s: bad level %d entry %016lx at %016lx\n", __func__, level, e, addr);
            WRITE_ONCE(src_table[idx], 0UL);
        } else if (e) {
            unsigned long *dst_slot = dst_table + idx;
            int err;
            if (level == 2) {
                err = copy_pte_range(dst_vma, src_vma, dst_slot, src_table + idx, addr, next);
            } else {
                if (pgd_none(READ_ONCE(*dst_slot)) && table_alloc(dst_vma->vm_owner, dst_slot))
                    return -ENOMEM;
                err = copy_level(dst_vma, src_vma, entry_table(READ_ONCE(*dst_slot)), entry_table(e), level + 1,
                                 addr, next);
            }
            if (err)
                return err;
        }
        addr = next;
    }
    return 0;
}

} // namespace

int copy_page_range(vm_area_struct *dst_vma, vm_area_struct *src_vma)
{
    // Shared file areas and special areas refill from their file or special
    // pages on fault; there is nothing to copy. A private file area may hold
    // its own copies of written pages, which must follow into the child.
    const bool private_file = src_vma->vm_backing_file && !(src_vma->vm_flags & VM_SHARED);
    if (!vma_is_anonymous(src_vma) && !private_file && !src_vma->anon_vma &&
        !(src_vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) && !(dst_vma->vm_flags & VM_UFFD_WP))
        return 0;
    // Huge pages have their own copy, which is not built.
    if (src_vma->vm_flags & VM_HUGETLB)
        return 0;
    mm_struct *src_mm = src_vma->vm_owner;
    if (!src_mm->page_table_root)
        return 0;
    return copy_level(dst_vma, src_vma, static_cast<unsigned long *>(dst_vma->vm_owner->page_table_root),
                      static_cast<unsigned long *>(src_mm->page_table_root), 0, src_vma->vm_start, src_vma->vm_end);
}

// ---- Mapping page frames ----

namespace {

// The entry for addr with the table lock taken, allocating missing tables;
// none when a table cannot be allocated.
pte_t *get_locked_pte(mm_struct *mm, unsigned long addr) KOVRA_NO_TSA
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (pgd_none(READ_ONCE(*pgd)) && table_alloc(mm, pgd))
        return nullptr;
    pud_t *pud = pud_offset(pgd, addr);
    if (pud_none(READ_ONCE(*pud)) && table_alloc(mm, pud))
        return nullptr;
    pmd_t *pmd = pmd_offset(pud, addr);
    if (pmd_none(READ_ONCE(*pmd)) && table_alloc(mm, pmd))
        return nullptr;
    spin_lock(&mm->page_table_lock);
    return pte_offset(pmd, addr);
}

} // namespace

// Frames mapped by a driver have no page descriptors the area owns: the
// entries are marked special so the fault, copy and teardown paths never
// look for one. A private area gets no copies of such frames (a write to
// one faults with SIGBUS), and only as a whole, with its offset naming the
// first frame.
int remap_pfn_range(vm_area_struct *area, unsigned long addr, unsigned long pfn, unsigned long size, u64 prot)
    KOVRA_NO_TSA
{
    const unsigned long start = addr, end = addr + ((size + PAGE_SIZE - 1) & PAGE_MASK);
    if (addr & ~PAGE_MASK || end <= addr || addr < area->vm_start || end > area->vm_end)
        return -EINVAL;
    // The frame number must fit the entry's address field.
    const unsigned long npages = (end - addr) >> PAGE_SHIFT;
    if (pfn + npages < pfn || pfn + npages > (1UL << (48 - PAGE_SHIFT)))
        return -EINVAL;
    if (is_cow_mapping(area->vm_flags)) {
        if (addr != area->vm_start || end != area->vm_end)
            return -EINVAL;
        area->vm_page_index = pfn;
    }
    area->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;

    mm_struct *mm = area->vm_owner;
    for (; addr < end; addr += PAGE_SIZE, pfn++) {
        pte_t *ptep = get_locked_pte(mm, addr);
        int err = -ENOMEM;
        if (ptep) {
            err = pte_none(READ_ONCE(*ptep)) ? 0 : -EBUSY;
            if (!err)
                set_pte_at(mm, addr, ptep, pte_mkspecial(pfn_pte(pfn, prot)));
            spin_unlock(&mm->page_table_lock);
        }
        if (err) {
            unmap_vmas(mm, start, addr);
            return err;
        }
    }
    return 0;
}

// ---- Inserting kernel pages ----

namespace {

// The first page inserted turns the area into a mixed map, whose entries
// the copy, zap and fault paths take as pages with descriptors. Changing
// the flags needs the lock for writing.
void prepare_mixedmap(vm_area_struct *area) KOVRA_NO_TSA
{
    if (area->vm_flags & VM_MIXEDMAP)
        return;
    mm_struct *mm = area->vm_owner;
    if (mmap_read_trylock(mm)) {
        mmap_read_unlock(mm);
        BUG();
    }
    BUG_ON(area->vm_flags & VM_PFNMAP);
    area->vm_flags |= VM_MIXEDMAP;
}

// Only pages the kernel owns outright may go to user space: anonymous
// pages belong to a mapping, slab and typed pages hold kernel objects.
int validate_page_before_insert(struct page *pg)
{
    if (PageAnon(pg) || test_page_flag(pg, PG_slab) || page_has_type(pg))
        return -EINVAL;
    flush_dcache_page(pg);
    return 0;
}

// Stores the page's entry in an empty slot; the table lock is held.
int insert_page_into_pte_locked(vm_area_struct *area, pte_t *ptep, unsigned long addr, struct page *pg)
{
    if (!pte_none(READ_ONCE(*ptep)))
        return -EBUSY;
    mm_struct *mm = area->vm_owner;
    get_page(pg);
    add_mm_counter(mm, test_page_flag(pg, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES, 1);
    atomic_inc(&pg->_mapcount);
    set_pte_at(mm, addr, ptep, mk_pte(pg, area->vm_prot));
    return 0;
}

} // namespace

int vm_insert_page(vm_area_struct *area, unsigned long addr, struct page *pg) KOVRA_NO_TSA
{
    if (addr < area->vm_start || addr >= area->vm_end)
        return -EFAULT;
    if (!page_ref_count(pg))
        return -EINVAL;
    prepare_mixedmap(area);
    if (const int err = validate_page_before_insert(pg))
        return err;
    mm_struct *mm = area->vm_owner;
    pte_t *ptep = get_locked_pte(mm, addr);
    if (!ptep)
        return -ENOMEM;
    const int err = insert_page_into_pte_locked(area, ptep, addr, pg);
    spin_unlock(&mm->page_table_lock);
    return err;
}

int vm_insert_pages(vm_area_struct *area, unsigned long addr, struct page **pages, unsigned long *num)
    KOVRA_NO_TSA
{
    const unsigned long end = addr + (*num << PAGE_SHIFT);
    if (addr < area->vm_start || end > area->vm_end || end < addr)
        return -EFAULT;
    prepare_mixedmap(area);
    mm_struct *mm = area->vm_owner;
    unsigned long remaining = *num;
    while (remaining) {
        // Batches of a few entries per lock hold, never past one table.
        unsigned long batch = min(remaining, static_cast<unsigned long>(PTRS_PER_TABLE - pte_index(addr)));
        batch = min(batch, 8UL);
        pte_t *ptep = get_locked_pte(mm, addr);
        if (!ptep) {
            *num = remaining;
            return -ENOMEM;
        }
        for (unsigned long i = 0; i < batch; i++, ptep++, addr += PAGE_SIZE) {
            struct page *pg = *pages;
            int err = page_ref_count(pg) ? validate_page_before_insert(pg) : -EINVAL;
            if (!err)
                err = insert_page_into_pte_locked(area, ptep, addr, pg);
            if (err) {
                spin_unlock(&mm->page_table_lock);
                *num = remaining;
                return err;
            }
            pages++;
            remaining--;
        }
        spin_unlock(&mm->page_table_lock);
    }
    *num = 0;
    return 0;
}
