// Page faults of anonymous memory and the teardown of user page tables.
//
// A fault walks the four-level table of the address space, allocating
// missing levels, and installs one entry under the page-table lock after
// re-checking it against the value read at the start: a changed entry means
// another thread resolved the fault and the access is simply retried.

#include <asm/extable.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/sched.h>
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
struct page *zero_page()
{
    static struct page *zp;
    struct page *p = __atomic_load_n(&zp, __ATOMIC_ACQUIRE);
    if (p)
        return p;
    struct page *fresh = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!fresh)
        return nullptr;
    if (!__atomic_compare_exchange_n(&zp, &p, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        __free_page(fresh);
        return p;
    }
    return fresh;
}

void add_mm_counter(mm_struct *mm, int member, long value)
{
    atomic_long_add(value, &mm->rss_counters[member]);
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

    struct page *pg = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_ZERO);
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
            atomic_inc(&pg->_mapcount);
            set_pte_at(mm, vmf->page_address, ptep, entry);
            pg = nullptr;
        }
    }
    if (pg)
        drop_page_ref(pg);
    return 0;
}

// Write to a present read-only entry of a private area: reuse the page when
// this mapping is its only user, else copy it (copy-on-write).
vm_fault_t do_wp_page(fault_context *vmf) KOVRA_NO_TSA
{
    vm_area_struct *area = vmf->area;
    mm_struct *mm = area->vm_owner;
    const pte_t old = vmf->entry_seen;
    struct page *src = pte_special(old) || !pfn_valid(pte_pfn(old)) ? nullptr : pfn_to_page(pte_pfn(old));

    if ((area->vm_flags & VM_SHARED) || (src && page_ref_count(src) == 1)) {
        pte_t entry = pte_mkyoung(pte_mkdirty(old));
        if (area->vm_flags & VM_WRITE)
            entry = pte_mkwrite(entry);
        ptep_set_access_flags(area, vmf->page_address, vmf->pte_slot, entry, 1);
        spin_unlock(vmf->table_lock);
        return VM_FAULT_WRITE;
    }
    if (src)
        get_page(src);
    spin_unlock(vmf->table_lock);

    struct page *copy = alloc_page(GFP_HIGHUSER_MOVABLE | (src ? 0 : __GFP_ZERO));
    if (!copy) {
        if (src)
            drop_page_ref(src);
        return VM_FAULT_OOM;
    }
    if (src)
        memcpy(page_address(copy), page_address(src), PAGE_SIZE);
    smp_wmb();

    pte_t entry = pte_mkyoung(mk_pte(copy, area->vm_prot));
    if (area->vm_flags & VM_WRITE)
        entry = pte_mkwrite(pte_mkdirty(entry));
    struct page *unmapped = nullptr;
    {
        spin_guard g(&mm->page_table_lock);
        if (READ_ONCE(*vmf->pte_slot) == old) {
            // A valid entry changes its page only through an invalid one.
            ptep_get_and_clear(mm, vmf->page_address, vmf->pte_slot);
            flush_tlb_page(area, vmf->page_address);
            atomic_inc(&copy->_mapcount);
            set_pte_at(mm, vmf->page_address, vmf->pte_slot, entry);
            if (src) {
                atomic_dec(&src->_mapcount);
                unmapped = src;
            } else {
                add_mm_counter(mm, MM_ANONPAGES, 1);
            }
            copy = nullptr;
        }
    }
    if (copy)
        drop_page_ref(copy);
    if (unmapped)
        drop_page_ref(unmapped); // the mapping's reference
    if (src)
        drop_page_ref(src); // ours
    return VM_FAULT_WRITE;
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
        // Mapped objects need the page cache, which does not exist yet.
        return VM_FAULT_SIGBUS;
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
    if (prev && (addr < prev->vm_end || addr - prev->vm_end < stack_guard_gap))
        return false;
    MA_STATE(mas, &mm->area_tree, addr, area->vm_end - 1);
    if (mas_store_gfp(&mas, area, GFP_KERNEL))
        return false;
    const unsigned long grow = (area->vm_start - addr) >> PAGE_SHIFT;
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
    for (; addr < end; addr += PAGE_SIZE) {
        pte_t *ptep = table + pte_index(addr);
        if (pte_none(READ_ONCE(*ptep)))
            continue;
        const pte_t old = ptep_get_and_clear(tlb->mm, addr, ptep);
        if (!pte_present(old) || pte_special(old) || !pfn_valid(pte_pfn(old)))
            continue;
        struct page *pg = pfn_to_page(pte_pfn(old));
        add_mm_counter(tlb->mm, MM_ANONPAGES, -1);
        atomic_dec(&pg->_mapcount);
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
