// Mapping memory: checks and translation of mmap requests, the free-range
// search, creation of areas with merging, unmapping and the program break.

#include <abi/mman.h>
#include <abi/resource.h>
#include <kovra/bug.h>
#include <kovra/cred.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/file.h>
#include <kovra/fs.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/mman.h>
#include <kovra/moduleparam.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/security.h>
#include <kovra/shmem_fs.h>
#include <kovra/slab.h>
#include <kovra/uaccess.h>

unsigned long mmap_min_addr = 4096;
unsigned long stack_guard_gap = 256UL << PAGE_SHIFT;
bool ignore_rlimit_data;
core_param(ignore_rlimit_data, ignore_rlimit_data, bool, 0644);

namespace {

constexpr unsigned long PAGE_ALIGN(unsigned long x) { return (x + PAGE_SIZE - 1) & PAGE_MASK; }
constexpr bool offset_in_page(unsigned long x) { return x & (PAGE_SIZE - 1); }

unsigned long mm_task_size(const mm_struct *mm) { return mm->task_size ? mm->task_size : TASK_SIZE_MAX; }

// The bottom-up search starts at a quarter of the address space.
unsigned long task_unmapped_base(const mm_struct *mm) { return PAGE_ALIGN(mm_task_size(mm) / 4); }

unsigned long err_addr(int err) { return static_cast<unsigned long>(static_cast<long>(err)); }

unsigned long calc_vm_prot_bits(unsigned long prot)
{
    return (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) |
           (prot & PROT_EXEC ? VM_EXEC : 0);
}

unsigned long calc_vm_flag_bits(unsigned long flags)
{
    return (flags & MAP_GROWSDOWN ? VM_GROWSDOWN : 0) | (flags & MAP_LOCKED ? VM_LOCKED : 0) |
           (flags & MAP_SYNC ? VM_SYNC : 0);
}

unsigned long round_hint_to_min(unsigned long hint)
{
    hint &= PAGE_MASK;
    if (hint && hint < mmap_min_addr)
        return PAGE_ALIGN(mmap_min_addr);
    return hint;
}

bool is_exec_mapping(unsigned long flags) { return (flags & (VM_EXEC | VM_WRITE | VM_STACK)) == VM_EXEC; }
bool is_stack_mapping(unsigned long flags) { return flags & VM_STACK; }
bool is_data_mapping(unsigned long flags) { return (flags & (VM_WRITE | VM_SHARED | VM_STACK)) == VM_WRITE; }

bool accountable_mapping(const file *filp, unsigned long vm_flags)
{
    // Huge pages are reserved by their own pool, never charged here.
    if (filp && (vm_flags & VM_HUGETLB))
        return false;
    return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

constexpr int CAP_IPC_LOCK = 14;
constexpr unsigned int READ_IMPLIES_EXEC = 0x0400000;

unsigned long rlim_cur(unsigned int limit) { return READ_ONCE(current->signal->rlim[limit].rlim_cur); }
unsigned long rlimit_max(unsigned int limit) { return READ_ONCE(current->signal->rlim[limit].rlim_max); }

// Locking memory needs a non-zero locked-memory limit or the right to
// ignore it.
bool can_do_mlock() { return rlim_cur(RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK); }

} // namespace

void vm_stat_account(mm_struct *mm, unsigned long flags, long npages)
{
    mm->total_vm += npages;
    if (is_exec_mapping(flags))
        mm->exec_pages += npages;
    else if (is_stack_mapping(flags))
        mm->stack_pages += npages;
    else if (is_data_mapping(flags))
        mm->data_pages += npages;
}

bool may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages)
{
    if (mm->total_vm + npages > rlim_cur(RLIMIT_AS) >> PAGE_SHIFT)
        return false;
    if (is_data_mapping(flags) && mm->data_pages + npages > rlim_cur(RLIMIT_DATA) >> PAGE_SHIFT) {
        // A soft limit of 0 leaves only the hard limit to respect.
        if (rlim_cur(RLIMIT_DATA) == 0 && mm->data_pages + npages <= rlimit_max(RLIMIT_DATA) >> PAGE_SHIFT)
            return true;
        pr_warn_once("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n", current->comm,
                     current->pid, (mm->data_pages + npages) << PAGE_SHIFT, rlim_cur(RLIMIT_DATA),
                     ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
        return ignore_rlimit_data;
    }
    return true;
}

int mlock_future_check(mm_struct *mm, unsigned long flags, unsigned long len)
{
    if (!(flags & VM_LOCKED))
        return 0;
    const unsigned long locked = mm->locked_pages + (len >> PAGE_SHIFT);
    if (locked > rlim_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT && !capable(CAP_IPC_LOCK))
        return -EAGAIN;
    return 0;
}

unsigned long count_vma_pages_range(mm_struct *mm, unsigned long start, unsigned long end)
{
    unsigned long pages = 0;
    for (vm_area_struct *a = find_vma_intersection(mm, start, end); a && a->vm_start < end;
         a = find_vma(mm, a->vm_end))
        pages += (min(a->vm_end, end) - max(a->vm_start, start)) >> PAGE_SHIFT;
    return pages;
}

int security_vm_enough_memory_mm(mm_struct *mm, long pages)
{
    return __vm_enough_memory(mm, pages, security_vm_enough_memory_admin(mm, pages));
}

int __account_locked_vm(mm_struct *mm, unsigned long pages, bool inc, task_struct *task, bool bypass_rlim)
{
    const unsigned long locked_vm = mm->locked_pages;
    const unsigned long limit = READ_ONCE(task->signal->rlim[RLIMIT_MEMLOCK].rlim_cur) >> PAGE_SHIFT;
    int ret = 0;
    if (inc) {
        if (!bypass_rlim && locked_vm + pages > limit)
            ret = -ENOMEM;
        else
            mm->locked_pages = locked_vm + pages;
    } else if (!WARN_ON_ONCE(pages > locked_vm)) {
        mm->locked_pages = locked_vm - pages;
    }
    pr_debug("%s: [%d] caller %ps %c%lu %lu/%lu%s\n", __func__, task->pid, __builtin_return_address(0),
             inc ? '+' : '-', pages << PAGE_SHIFT, locked_vm << PAGE_SHIFT, limit << PAGE_SHIFT,
             ret ? " - exceeded" : "");
    return ret;
}

int account_locked_vm(mm_struct *mm, unsigned long pages, bool inc)
{
    if (pages == 0 || !mm)
        return 0;
    mmap_write_lock(mm);
    const int ret = __account_locked_vm(mm, pages, inc, current, capable(CAP_IPC_LOCK));
    mmap_write_unlock(mm);
    return ret;
}

// The memory types other than normal cacheable memory, which a driver picks
// for its mapping and a protection change must keep.
u64 vm_pgprot_modify(u64 oldprot, unsigned long vm_flags)
{
    const u64 newprot = vm_get_page_prot(vm_flags);
    const u64 type = oldprot & PTE_ATTRINDX(7);
    if (type == PTE_ATTRINDX(MT_NORMAL_NC) || type == PTE_ATTRINDX(MT_DEVICE_nGnRnE) ||
        type == PTE_ATTRINDX(MT_DEVICE_nGnRE))
        return (newprot & ~PTE_ATTRINDX(7)) | type | PTE_PXN | PTE_UXN;
    return newprot;
}

void vma_set_page_prot(vm_area_struct *area)
{
    area->vm_prot = vm_pgprot_modify(area->vm_prot, area->vm_flags);
}

// ---- Free-range search ----

namespace {

unsigned long unmapped_area(mm_struct *mm, const unmapped_area_request *info)
{
    const unsigned long length = info->length + info->align_mask;
    if (length < info->length)
        return err_addr(-ENOMEM);
    unsigned long low = info->low_limit;
    for (;;) {
        if (info->high_limit == 0 || low >= info->high_limit - 1)
            return err_addr(-ENOMEM);
        MA_STATE(mas, &mm->area_tree, 0, 0);
        if (mas_empty_area(&mas, low, info->high_limit - 1, length))
            return err_addr(-ENOMEM);
        unsigned long gap = mas.index;
        gap += (info->align_offset - gap) & info->align_mask;
        vm_area_struct *next = find_vma(mm, gap);
        if (next && (next->vm_flags & VM_GROWSDOWN) && vm_start_gap(next) < gap + length - 1) {
            low = next->vm_end;
            continue;
        }
        return gap;
    }
}

unsigned long unmapped_area_topdown(mm_struct *mm, const unmapped_area_request *info)
{
    const unsigned long length = info->length + info->align_mask;
    if (length < info->length)
        return err_addr(-ENOMEM);
    unsigned long high = info->high_limit;
    for (;;) {
        if (high == 0 || info->low_limit >= high - 1)
            return err_addr(-ENOMEM);
        MA_STATE(mas, &mm->area_tree, 0, 0);
        if (mas_empty_area_rev(&mas, info->low_limit, high - 1, length))
            return err_addr(-ENOMEM);
        const unsigned long gap_end = mas.last;
        unsigned long gap = gap_end + 1 - length;
        gap -= (gap - info->align_offset) & info->align_mask;
        vm_area_struct *next = gap_end == MAPLE_MAX_INDEX ? nullptr : find_vma(mm, gap_end + 1);
        if (next && (next->vm_flags & VM_GROWSDOWN) && vm_start_gap(next) <= gap_end) {
            high = vm_start_gap(next);
            continue;
        }
        return gap;
    }
}

} // namespace

unsigned long vm_unmapped_area(unmapped_area_request *info)
{
    mm_struct *mm = current->mm;
    if (info->flags & VM_UNMAPPED_AREA_TOPDOWN)
        return unmapped_area_topdown(mm, info);
    return unmapped_area(mm, info);
}

namespace {

// A hint is taken when the whole range, with the stack guard gap of the
// area above, is free.
bool hint_fits(mm_struct *mm, unsigned long addr, unsigned long len)
{
    vm_area_struct *prev;
    vm_area_struct *area = find_vma_prev(mm, addr, &prev);
    return mm_task_size(mm) - len >= addr && addr >= mmap_min_addr &&
           (!area || addr + len <= vm_start_gap(area)) && (!prev || addr >= prev->vm_end);
}

} // namespace

unsigned long generic_get_unmapped_area(file *filp, unsigned long addr, unsigned long len,
                                        unsigned long pgoff, unsigned long flags)
{
    mm_struct *mm = current->mm;
    const unsigned long mmap_end = mm_task_size(mm);
    if (len > mmap_end - mmap_min_addr)
        return err_addr(-ENOMEM);
    if (flags & MAP_FIXED)
        return addr;
    if (addr) {
        addr = PAGE_ALIGN(addr);
        if (hint_fits(mm, addr, len))
            return addr;
    }
    unmapped_area_request info{0, len, mm->mmap_base, mmap_end, 0, 0};
    return vm_unmapped_area(&info);
}

unsigned long generic_get_unmapped_area_topdown(file *filp, unsigned long addr, unsigned long len,
                                                unsigned long pgoff, unsigned long flags)
{
    mm_struct *mm = current->mm;
    const unsigned long mmap_end = mm_task_size(mm);
    if (len > mmap_end - mmap_min_addr)
        return err_addr(-ENOMEM);
    if (flags & MAP_FIXED)
        return addr;
    if (addr) {
        addr = PAGE_ALIGN(addr);
        if (hint_fits(mm, addr, len))
            return addr;
    }
    unmapped_area_request info{VM_UNMAPPED_AREA_TOPDOWN, len, max(PAGE_SIZE, mmap_min_addr), mm->mmap_base, 0, 0};
    addr = vm_unmapped_area(&info);
    if (offset_in_page(addr)) {
        // The top-down window is full: fall back to the bottom-up one.
        info = {0, len, task_unmapped_base(mm), mmap_end, 0, 0};
        addr = vm_unmapped_area(&info);
    }
    return addr;
}

void arch_pick_mmap_layout(mm_struct *mm)
{
    // Leave room below the top for the stack and its growth.
    mm->task_size = TASK_SIZE_MAX;
    mm->mmap_base = TASK_SIZE_MAX - (128UL << 20);
    mm->get_unmapped_area = generic_get_unmapped_area_topdown;
}

unsigned long get_unmapped_area(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags)
{
    mm_struct *mm = current->mm;
    const unsigned long task_size = mm_task_size(mm);
    if (len > task_size)
        return err_addr(-ENOMEM);
    auto get_area = mm->get_unmapped_area ? mm->get_unmapped_area : generic_get_unmapped_area_topdown;
    // Shared anonymous memory is placed as an object of its own.
    if (!filp && (flags & MAP_TYPE) == MAP_SHARED)
        pgoff = 0;
    addr = get_area(filp, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    if (addr > task_size - len)
        return err_addr(-ENOMEM);
    if (offset_in_page(addr))
        return err_addr(-EINVAL);
    const int err = security_mmap_addr(addr);
    return err ? err_addr(err) : addr;
}

// ---- Creating mappings ----

unsigned long mmap_region(file *filp, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff, list_head *uf)
{
    mm_struct *mm = current->mm;
    const unsigned long end = addr + len, pglen = len >> PAGE_SHIFT;

    // What the range holds now is about to be unmapped and stops counting.
    if (!may_expand_vm(mm, vm_flags, pglen) &&
        !may_expand_vm(mm, vm_flags, pglen - count_vma_pages_range(mm, addr, end)))
        return err_addr(-ENOMEM);
    if (do_munmap(mm, addr, len, uf))
        return err_addr(-ENOMEM);
    unsigned long charged = 0;
    if (accountable_mapping(filp, vm_flags)) {
        if (security_vm_enough_memory_mm(mm, static_cast<long>(pglen)))
            return err_addr(-ENOMEM);
        charged = pglen;
        vm_flags |= VM_ACCOUNT;
    }
    auto fail = [charged](int err) {
        vm_unacct_memory(static_cast<long>(charged));
        return err_addr(err);
    };
    vm_area_struct *prev;
    vm_area_struct *next = find_vma_prev(mm, addr, &prev);
    vm_area_struct *area = nullptr;

    if (!(vm_flags & VM_SPECIAL)) {
        unsigned long merge_start = addr, merge_end = end, vm_pgoff = pgoff;
        if (next && end == next->vm_start && !next->vm_numa_policy &&
            can_vma_merge_before(next, vm_flags, nullptr, filp, pgoff + pglen, nullptr)) {
            merge_end = next->vm_end;
            area = next;
            vm_pgoff = next->vm_page_index - pglen;
        }
        if (prev && prev->vm_end == addr && !prev->vm_numa_policy &&
            can_vma_merge_after(prev, vm_flags, area ? area->anon_vma : nullptr, filp, pgoff, nullptr)) {
            merge_start = prev->vm_start;
            area = prev;
            vm_pgoff = prev->vm_page_index;
        }
        if (area && vma_expand(nullptr, area, merge_start, merge_end, vm_pgoff, next))
            area = nullptr;
    }

    if (!area) {
        area = vm_area_alloc(mm);
        if (!area)
            return fail(-ENOMEM);
        area->vm_start = addr;
        area->vm_end = end;
        area->vm_flags = vm_flags;
        // The driver's mmap sees the protection of the flags and may give
        // it a memory type of its own, which every later change keeps.
        area->vm_prot = vm_get_page_prot(vm_flags);
        area->vm_page_index = pgoff;
        if (filp) {
            // The area's file reference is dropped by its close callback.
            area->vm_backing_file = get_file(filp);
            const int err = filp->f_op->mmap(filp, area);
            if (err) {
                fput(filp);
                vm_area_free(area);
                return fail(err);
            }
            vm_flags = area->vm_flags;
        } else if (vm_flags & VM_SHARED) {
            // Shared anonymous memory is an unlinked tmpfs file the area
            // holds, so forked children see the same pages.
            const int err = shmem_zero_setup(area);
            if (err) {
                vm_area_free(area);
                return fail(err);
            }
        }
        vma_set_page_prot(area);
        if (vma_link(mm, area)) {
            if (area->vm_callbacks && area->vm_callbacks->close)
                area->vm_callbacks->close(area);
            else if (filp)
                fput(filp);
            vm_area_free(area);
            return fail(-ENOMEM);
        }
    }

    vm_stat_account(mm, vm_flags, static_cast<long>(pglen));
    if (vm_flags & VM_LOCKED) {
        if ((vm_flags & VM_SPECIAL) || (vm_flags & VM_HUGETLB))
            area->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
        else
            mm->locked_pages += pglen;
    }
    vma_set_page_prot(area);
    return addr;
}

namespace {

// The checks and area flags of a file mapping: the descriptor must allow
// what the mapping may ever do.
unsigned long file_mapping_flags(file *filp, unsigned long flags, unsigned long prot, unsigned long *vm_flags)
{
    if (!filp->f_op || !filp->f_op->mmap)
        return err_addr(-ENODEV);
    switch (flags & MAP_TYPE) {
    case MAP_SHARED:
    case MAP_SHARED_VALIDATE:
        if ((prot & PROT_WRITE) && !(filp->f_mode & FILE_MODE_WRITE))
            return err_addr(-EACCES);
        *vm_flags |= VM_SHARED | VM_MAYSHARE;
        if (!(filp->f_mode & FILE_MODE_WRITE))
            *vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
        [[fallthrough]];
    case MAP_PRIVATE:
        if (!(filp->f_mode & FILE_MODE_READ))
            return err_addr(-EACCES);
        if (*vm_flags & VM_GROWSDOWN)
            return err_addr(-EINVAL);
        return 0;
    default:
        return err_addr(-EINVAL);
    }
}

} // namespace

unsigned long do_mmap(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long pgoff, unsigned long *populate, list_head *uf)
{
    mm_struct *mm = current->mm;
    *populate = 0;
    if (!len)
        return err_addr(-EINVAL);
    if (flags & MAP_FIXED_NOREPLACE)
        flags |= MAP_FIXED;
    if (!(flags & MAP_FIXED))
        addr = round_hint_to_min(addr);
    len = PAGE_ALIGN(len);
    if (!len)
        return err_addr(-ENOMEM);
    if (pgoff + (len >> PAGE_SHIFT) < pgoff)
        return err_addr(-EOVERFLOW);
    if (mm->area_count > max_map_count)
        return err_addr(-ENOMEM);

    addr = get_unmapped_area(filp, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    if ((flags & MAP_FIXED_NOREPLACE) && find_vma_intersection(mm, addr, addr + len))
        return err_addr(-EEXIST);

    unsigned long vm_flags = calc_vm_prot_bits(prot) | calc_vm_flag_bits(flags) | mm->default_area_flags |
                             VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
    if ((flags & MAP_LOCKED) && !can_do_mlock())
        return err_addr(-EPERM);
    if (mlock_future_check(mm, vm_flags, len))
        return err_addr(-EAGAIN);

    if (filp) {
        const unsigned long err = file_mapping_flags(filp, flags, prot, &vm_flags);
        if (err)
            return err;
    } else switch (flags & MAP_TYPE) {
    case MAP_SHARED:
        if (vm_flags & VM_GROWSDOWN)
            return err_addr(-EINVAL);
        pgoff = 0;
        vm_flags |= VM_SHARED | VM_MAYSHARE;
        break;
    case MAP_PRIVATE:
        pgoff = addr >> PAGE_SHIFT;
        break;
    default:
        return err_addr(-EINVAL);
    }
    // Strict overcommit charges every private writable mapping.
    if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
        vm_flags |= VM_NORESERVE;

    addr = mmap_region(filp, addr, len, vm_flags, pgoff, uf);
    if (!IS_ERR_VALUE(addr) &&
        ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
        *populate = len;
    return addr;
}

unsigned long vm_mmap_pgoff(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff)
{
    mm_struct *mm = current->mm;
    unsigned long populate;
    if (const int err = security_mmap_file(filp, prot, flag))
        return err_addr(err);
    if (mmap_write_lock_killable(mm))
        return err_addr(-EINTR);
    const unsigned long ret = do_mmap(filp, addr, len, prot, flag, pgoff, &populate, nullptr);
    mmap_write_unlock(mm);
    // Populating ahead is an optimisation: the range faults in on first use.
    return ret;
}

unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
                              unsigned long flags, unsigned long fd, unsigned long pgoff)
{
    if (!(flags & MAP_ANONYMOUS)) {
        file *filp = fget(static_cast<unsigned int>(fd));
        if (!filp)
            return err_addr(-EBADF);
        const unsigned long ret = vm_mmap_pgoff(filp, addr, len, prot, flags, pgoff);
        fput(filp);
        return ret;
    }
    if (flags & MAP_HUGETLB) {
        const unsigned shift = (flags >> MAP_HUGE_SHIFT) & MAP_HUGE_MASK;
        if (shift && shift != 21 && shift != 30)
            return err_addr(-EINVAL);
        return err_addr(-ENOMEM); // no huge-page pool
    }
    return vm_mmap_pgoff(nullptr, addr, len, prot, flags, pgoff);
}

// ---- Unmapping ----

namespace {

struct detached_areas {
    vm_area_struct **v = nullptr;
    unsigned n = 0, cap = 0;

    bool add(vm_area_struct *a)
    {
        if (n == cap) {
            const unsigned ncap = cap ? cap * 2 : 8;
            auto **nv = static_cast<vm_area_struct **>(kmalloc(ncap * sizeof(*v), GFP_KERNEL));
            if (!nv)
                return false;
            for (unsigned i = 0; i < n; i++)
                nv[i] = v[i];
            kfree(v);
            v = nv;
            cap = ncap;
        }
        v[n++] = a;
        return true;
    }
    ~detached_areas() { kfree(v); }
};

void unmap_region(mm_struct *mm, vm_area_struct *prev, vm_area_struct *next, unsigned long start,
                  unsigned long end)
{
    unmap_vmas(mm, start, end);
    free_pgtables(mm, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
}

// Returns 1 when the lock was downgraded to a read hold.
int do_mas_align_munmap(mm_struct *mm, vm_area_struct *area, unsigned long start, unsigned long end,
                        bool downgrade) KOVRA_NO_TSA
{
    if (area->vm_start < start) {
        // Splitting the middle of an area may go one above the limit only
        // when it is the munmap itself that brings the count back down.
        if (end < area->vm_end && mm->area_count >= max_map_count)
            return -ENOMEM;
        const int err = __split_vma(mm, area, start, 0);
        if (err)
            return err;
    }

    detached_areas gone;
    unsigned long locked = 0;
    for (vm_area_struct *a = find_vma(mm, start); a && a->vm_start < end; a = find_vma(mm, a->vm_end)) {
        if (a->vm_end > end) {
            const unsigned long a_start = a->vm_start;
            const int err = __split_vma(mm, a, end, 1);
            if (err)
                return err;
            a = find_vma(mm, a_start);
        }
        if (!gone.add(a))
            return -ENOMEM;
        if (a->vm_flags & VM_LOCKED)
            locked += vma_pages(a);
        if (a->vm_end >= end)
            break;
    }

    // Point of no return.
    vm_area_struct *prev;
    vm_area_struct *next = find_vma(mm, end);
    find_vma_prev(mm, start, &prev);
    {
        MA_STATE(mas, &mm->area_tree, start, end - 1);
        (void)mas_store_gfp(&mas, nullptr, GFP_KERNEL | __GFP_NOFAIL);
    }
    mm->area_count -= static_cast<int>(gone.n);
    mm->locked_pages -= locked;
    // The empty tables are freed by whole table pages, some of which a
    // neighbour's fault may be filling: readers come in only after that.
    unmap_region(mm, prev, next, start, end);
    int ret = 0;
    if (downgrade && !(next && (next->vm_flags & VM_GROWSDOWN))) {
        mmap_write_downgrade(mm);
        ret = 1;
    }
    if (mm->vm_high_water < mm->total_vm)
        mm->vm_high_water = mm->total_vm;
    unsigned long nr_accounted = 0;
    for (unsigned i = 0; i < gone.n; i++) {
        if (gone.v[i]->vm_flags & VM_ACCOUNT)
            nr_accounted += vma_pages(gone.v[i]);
        vm_stat_account(mm, gone.v[i]->vm_flags, -static_cast<long>(vma_pages(gone.v[i])));
        remove_vma(gone.v[i]);
    }
    vm_unacct_memory(static_cast<long>(nr_accounted));
    return ret;
}

} // namespace

int do_mas_munmap(maple_cursor *, mm_struct *mm, unsigned long start, size_t len, list_head *uf, bool downgrade)
{
    const unsigned long task_size = mm_task_size(mm);
    if (offset_in_page(start) || start > task_size || len > task_size - start)
        return -EINVAL;
    const unsigned long end = start + PAGE_ALIGN(len);
    if (end == start)
        return -EINVAL;
    vm_area_struct *area = find_vma_intersection(mm, start, end);
    if (!area)
        return 0;
    return do_mas_align_munmap(mm, area, start, end, downgrade);
}

int do_munmap(mm_struct *mm, unsigned long start, size_t len, list_head *uf)
{
    return do_mas_munmap(nullptr, mm, start, len, uf, false);
}

namespace {

int __vm_munmap(unsigned long start, size_t len, bool downgrade) KOVRA_NO_TSA
{
    mm_struct *mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = do_mas_munmap(nullptr, mm, start, len, nullptr, downgrade);
    if (ret == 1) {
        mmap_read_unlock(mm);
        ret = 0;
    } else {
        mmap_write_unlock(mm);
    }
    return ret;
}

} // namespace

int vm_munmap(unsigned long start, size_t len)
{
    return __vm_munmap(start, len, false);
}

// ---- The program break ----

namespace {

int check_brk_limits(unsigned long addr, unsigned long len)
{
    const unsigned long mapped = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
    if (IS_ERR_VALUE(mapped))
        return static_cast<int>(mapped);
    return mlock_future_check(current->mm, current->mm->default_area_flags, len);
}

int do_brk_flags(mm_struct *mm, vm_area_struct *area, unsigned long addr, unsigned long len,
                 unsigned long flags)
{
    flags |= VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | mm->default_area_flags;
    if (current->personality & READ_IMPLIES_EXEC)
        flags |= VM_EXEC;
    const unsigned long pages = len >> PAGE_SHIFT;
    if (!may_expand_vm(mm, flags, pages) || mm->area_count > max_map_count)
        return -ENOMEM;
    if (security_vm_enough_memory_mm(mm, static_cast<long>(pages)))
        return -ENOMEM;
    if (area && area->vm_end == addr && !area->vm_numa_policy &&
        can_vma_merge_after(area, flags, nullptr, nullptr, addr >> PAGE_SHIFT, nullptr)) {
        MA_STATE(mas, &mm->area_tree, area->vm_start, addr + len - 1);
        if (mas_store_gfp(&mas, area, GFP_KERNEL)) {
            vm_unacct_memory(static_cast<long>(pages));
            return -ENOMEM;
        }
        area->vm_end = addr + len;
    } else {
        area = vm_area_alloc(mm);
        if (!area) {
            vm_unacct_memory(static_cast<long>(pages));
            return -ENOMEM;
        }
        area->vm_start = addr;
        area->vm_end = addr + len;
        area->vm_page_index = addr >> PAGE_SHIFT;
        area->vm_flags = flags;
        vma_set_page_prot(area);
        if (vma_link(mm, area)) {
            vm_area_free(area);
            vm_unacct_memory(static_cast<long>(pages));
            return -ENOMEM;
        }
    }
    mm->total_vm += pages;
    mm->data_pages += pages;
    if (flags & VM_LOCKED)
        mm->locked_pages += pages;
    return 0;
}

// Grows or shrinks the heap with the lock held; false refuses the request.
bool brk_locked(mm_struct *mm, unsigned long brk, bool *downgraded) KOVRA_REQUIRES(mm->mmap_lock)
{
    if (brk < mm->brk_start)
        return false;
    const unsigned long data_limit = rlim_cur(RLIMIT_DATA);
    if (data_limit != RLIM_INFINITY && (brk - mm->brk_start) + (mm->data_end - mm->data_start) > data_limit)
        return false;
    const unsigned long newbrk = PAGE_ALIGN(brk), oldbrk = PAGE_ALIGN(mm->brk_end);
    if (newbrk == oldbrk) {
        mm->brk_end = brk;
        return true;
    }
    if (brk <= mm->brk_end) {
        vm_area_struct *area = find_vma_intersection(mm, newbrk, oldbrk);
        if (!area || area->vm_start >= oldbrk)
            return false;
        const unsigned long origbrk = mm->brk_end;
        mm->brk_end = brk;
        const int ret = do_mas_align_munmap(mm, area, newbrk, oldbrk, true);
        if (ret < 0) {
            mm->brk_end = origbrk;
            return false;
        }
        *downgraded = ret == 1;
        return true;
    }
    if (check_brk_limits(oldbrk, newbrk - oldbrk))
        return false;
    // Keep a page and the stack guard gap between the heap and what lies above.
    vm_area_struct *next = find_vma(mm, oldbrk);
    if (next && newbrk + PAGE_SIZE > vm_start_gap(next))
        return false;
    vm_area_struct *brkvma = oldbrk > mm->brk_start
                                 ? static_cast<vm_area_struct *>(mt_prev(&mm->area_tree, oldbrk, mm->brk_start))
                                 : nullptr;
    if (do_brk_flags(mm, brkvma, oldbrk, newbrk - oldbrk, 0) < 0)
        return false;
    mm->brk_end = brk;
    return true;
}

} // namespace

unsigned long sys_brk_common(unsigned long brk) KOVRA_NO_TSA
{
    mm_struct *mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return err_addr(-EINTR);
    const unsigned long origbrk = mm->brk_end;
    bool downgraded = false;
    const bool ok = brk_locked(mm, brk, &downgraded);
    if (downgraded)
        mmap_read_unlock(mm);
    else
        mmap_write_unlock(mm);
    return ok ? brk : origbrk;
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
    mm_struct *mm = current->mm;
    const unsigned long len = PAGE_ALIGN(request);
    if (len < request)
        return -ENOMEM;
    if (!len)
        return 0;
    if (flags & ~VM_EXEC)
        return -EINVAL;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = check_brk_limits(addr, len);
    if (!ret)
        ret = do_munmap(mm, addr, len, nullptr);
    if (!ret) {
        vm_area_struct *prev;
        find_vma_prev(mm, addr, &prev);
        ret = do_brk_flags(mm, prev, addr, len, flags);
    }
    mmap_write_unlock(mm);
    return ret;
}

int vm_brk(unsigned long addr, unsigned long len)
{
    return vm_brk_flags(addr, len, 0);
}

// ---- Special mappings ----

namespace {

vm_fault_t special_mapping_fault_pages(struct page **pages, fault_context *vmf)
{
    unsigned long pgoff = vmf->file_index;
    for (; pgoff && *pages; ++pages)
        pgoff--;
    if (!*pages)
        return VM_FAULT_SIGBUS;
    get_page(*pages);
    vmf->page = *pages;
    return 0;
}

vm_fault_t special_mapping_fault(fault_context *vmf)
{
    const auto *sm = static_cast<const special_mapping *>(vmf->area->vm_private);
    if (sm->fault)
        return sm->fault(sm, vmf->area, vmf);
    return special_mapping_fault_pages(sm->pages, vmf);
}

vm_fault_t legacy_special_mapping_fault(fault_context *vmf)
{
    return special_mapping_fault_pages(static_cast<struct page **>(vmf->area->vm_private), vmf);
}

void special_mapping_close(vm_area_struct *) {}

// Special mappings are never split: partial munmap or mprotect fails.
int special_mapping_split(vm_area_struct *, unsigned long) { return -EINVAL; }

int special_mapping_mremap(vm_area_struct *new_area)
{
    const auto *sm = static_cast<const special_mapping *>(new_area->vm_private);
    if (WARN_ON_ONCE(current->mm != new_area->vm_owner))
        return -EFAULT;
    return sm->mremap ? sm->mremap(sm, new_area) : 0;
}

const char *special_mapping_name(vm_area_struct *area)
{
    return static_cast<const special_mapping *>(area->vm_private)->name;
}

constexpr vma_operations special_mapping_vmops = {
    .close = special_mapping_close,
    .may_split = special_mapping_split,
    .mremap = special_mapping_mremap,
    .fault = special_mapping_fault,
    .name = special_mapping_name,
};

constexpr vma_operations legacy_special_mapping_vmops = {
    .close = special_mapping_close,
    .fault = legacy_special_mapping_fault,
};

vm_area_struct *__install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                          unsigned long vm_flags, const vma_operations *ops, void *priv)
{
    vm_area_struct *area = vm_area_alloc(mm);
    if (!area)
        return ERR_PTR<vm_area_struct>(-ENOMEM);
    area->vm_start = addr;
    area->vm_end = addr + len;
    area->vm_flags = (vm_flags | mm->default_area_flags | VM_DONTEXPAND) & ~(VM_LOCKED | VM_LOCKONFAULT);
    area->vm_prot = vm_get_page_prot(area->vm_flags);
    area->vm_callbacks = ops;
    area->vm_private = priv;
    const int err = insert_vm_struct(mm, area);
    if (err) {
        vm_area_free(area);
        return ERR_PTR<vm_area_struct>(err);
    }
    vm_stat_account(mm, area->vm_flags, static_cast<long>(len >> PAGE_SHIFT));
    return area;
}

} // namespace

bool vma_is_special_mapping(const vm_area_struct *area, const special_mapping *sm)
{
    return area->vm_private == sm &&
           (area->vm_callbacks == &special_mapping_vmops || area->vm_callbacks == &legacy_special_mapping_vmops);
}

vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, const special_mapping *spec)
{
    return __install_special_mapping(mm, addr, len, vm_flags, &special_mapping_vmops,
                                     const_cast<special_mapping *>(spec));
}

int install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            struct page **pages)
{
    vm_area_struct *area = __install_special_mapping(mm, addr, len, vm_flags, &legacy_special_mapping_vmops, pages);
    return IS_ERR(area) ? static_cast<int>(PTR_ERR(area)) : 0;
}

// ---- Address-space teardown ----

void exit_mmap(mm_struct *mm)
{
    mmap_write_lock(mm);
    if (!find_vma(mm, 0)) {
        mmap_write_unlock(mm);
        return;
    }
    unmap_vmas(mm, 0, mm_task_size(mm));
    free_pgtables(mm, 0, 0);
    unsigned long index = 0, nr_accounted = 0;
    int count = 0;
    while (auto *area = static_cast<vm_area_struct *>(mt_find(&mm->area_tree, &index, MAPLE_MAX_INDEX))) {
        if (area->vm_flags & VM_ACCOUNT)
            nr_accounted += vma_pages(area);
        remove_vma(area);
        count++;
    }
    WARN_ON_ONCE(count != mm->area_count);
    __mt_destroy(&mm->area_tree);
    mm->area_count = 0;
    mmap_write_unlock(mm);
    vm_unacct_memory(static_cast<long>(nr_accounted));
}
