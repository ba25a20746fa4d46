// Memory areas of an address space and their maple tree: lookups, linking,
// resizing, merging with neighbours and splitting.
//
// Every area is stored over [vm_start, vm_end - 1]. A change first computes
// the final layout, makes the one store that may fail (-ENOMEM before
// anything changed), and then finishes with stores that may not fail.

#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/mempolicy.h>
#include <kovra/mm.h>
#include <kovra/mman.h>
#include <kovra/slab.h>
#include <kovra/string.h>

int max_map_count = 65530;

vm_area_struct *vm_area_alloc(mm_struct *mm)
{
    auto *area = static_cast<vm_area_struct *>(kzalloc(sizeof(vm_area_struct), GFP_KERNEL));
    if (!area)
        return nullptr;
    area->vm_owner = mm;
    INIT_LIST_HEAD(&area->anon_chains);
    return area;
}

vm_area_struct *vm_area_dup(vm_area_struct *orig)
{
    auto *area = static_cast<vm_area_struct *>(kmalloc(sizeof(vm_area_struct), GFP_KERNEL));
    if (!area)
        return nullptr;
    *area = *orig;
    INIT_LIST_HEAD(&area->anon_chains);
    area->vm_file_node = {};
    // Each area owns its own policy record.
    if (vma_dup_policy(orig, area)) {
        kfree(area);
        return nullptr;
    }
    return area;
}

void vm_area_free(vm_area_struct *area)
{
    mpol_put(area->vm_numa_policy);
    kfree(area);
}

// ---- Lookups ----

vm_area_struct *find_vma(mm_struct *mm, unsigned long addr)
{
    unsigned long index = addr;
    return static_cast<vm_area_struct *>(mt_find(&mm->area_tree, &index, MAPLE_MAX_INDEX));
}

vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end)
{
    if (start >= end)
        return nullptr;
    unsigned long index = start;
    return static_cast<vm_area_struct *>(mt_find(&mm->area_tree, &index, end - 1));
}

vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev)
{
    vm_area_struct *area = find_vma(mm, addr);
    const unsigned long at = area && area->vm_start <= addr ? area->vm_start : addr;
    *pprev = at ? static_cast<vm_area_struct *>(mt_prev(&mm->area_tree, at, 0)) : nullptr;
    return area;
}

namespace {

vm_area_struct *next_area(mm_struct *mm, unsigned long addr)
{
    return find_vma(mm, addr);
}

// A store after the point of no return: the allocator may wait, never fail.
void tree_store_nofail(mm_struct *mm, unsigned long first, unsigned long last, void *entry)
{
    MA_STATE(mas, &mm->area_tree, first, last);
    const int ret = mas_store_gfp(&mas, entry, GFP_KERNEL | __GFP_NOFAIL);
    (void)ret;
}

// The store that may still fail.
int tree_store(mm_struct *mm, unsigned long first, unsigned long last, void *entry)
{
    MA_STATE(mas, &mm->area_tree, first, last);
    return mas_store_gfp(&mas, entry, GFP_KERNEL);
}

bool is_mergeable_vma(vm_area_struct *area, unsigned long vm_flags, file *filp, void *uffd_ctx)
{
    if (area->vm_flags != vm_flags)
        return false;
    if (area->vm_backing_file != filp)
        return false;
    if (area->vm_callbacks && area->vm_callbacks->close)
        return false;
    return area->vm_uffd_ctx == uffd_ctx;
}

bool is_mergeable_anon_vma(anon_vma *a, anon_vma *b, vm_area_struct *area)
{
    if ((!a || !b) && (!area || area->anon_chains.next == area->anon_chains.prev))
        return true;
    return a == b;
}

} // namespace

bool can_vma_merge_before(vm_area_struct *area, unsigned long vm_flags, anon_vma *anon, file *filp,
                          unsigned long pgoff, void *uffd_ctx)
{
    return is_mergeable_vma(area, vm_flags, filp, uffd_ctx) &&
           is_mergeable_anon_vma(anon, area->anon_vma, area) && area->vm_page_index == pgoff;
}

bool can_vma_merge_after(vm_area_struct *area, unsigned long vm_flags, anon_vma *anon, file *filp,
                         unsigned long pgoff, void *uffd_ctx)
{
    return is_mergeable_vma(area, vm_flags, filp, uffd_ctx) &&
           is_mergeable_anon_vma(anon, area->anon_vma, area) &&
           area->vm_page_index + vma_pages(area) == pgoff;
}

// ---- Tree updates ----

void vma_mas_store(vm_area_struct *area, maple_cursor *mas)
{
    mas_set_range(mas, area->vm_start, area->vm_end - 1);
    mas_store_prealloc(mas, area);
}

void vma_mas_remove(vm_area_struct *area, maple_cursor *mas)
{
    mas_set_range(mas, area->vm_start, area->vm_end - 1);
    mas_store_prealloc(mas, nullptr);
}

int vma_link(mm_struct *mm, vm_area_struct *area)
{
    if (tree_store(mm, area->vm_start, area->vm_end - 1, area))
        return -ENOMEM;
    mm->area_count++;
    return 0;
}

int insert_vm_struct(mm_struct *mm, vm_area_struct *area)
{
    if (find_vma_intersection(mm, area->vm_start, area->vm_end))
        return -ENOMEM;
    const long charged = (area->vm_flags & VM_ACCOUNT) ? static_cast<long>(vma_pages(area)) : 0;
    if (charged && security_vm_enough_memory_mm(mm, charged))
        return -ENOMEM;
    if (vma_is_anonymous(area))
        area->vm_page_index = area->vm_start >> PAGE_SHIFT;
    if (vma_link(mm, area)) {
        vm_unacct_memory(charged);
        return -ENOMEM;
    }
    return 0;
}

namespace {

void drop_area(mm_struct *mm, vm_area_struct *gone)
{
    mm->area_count--;
    vm_area_free(gone);
}

} // namespace

int vma_expand(maple_cursor *, vm_area_struct *area, unsigned long start, unsigned long end,
               unsigned long pgoff, vm_area_struct *next)
{
    mm_struct *mm = area->vm_owner;
    const bool remove_next = next && next != area && end == next->vm_end;
    if (tree_store(mm, start, end - 1, area))
        return -ENOMEM;
    area->vm_start = start;
    area->vm_end = end;
    area->vm_page_index = pgoff;
    if (remove_next)
        drop_area(mm, next);
    return 0;
}

int __vma_adjust(vm_area_struct *area, unsigned long start, unsigned long end, unsigned long pgoff,
                 vm_area_struct *insert, vm_area_struct *expand)
{
    mm_struct *mm = area->vm_owner;
    vm_area_struct *next = next_area(mm, area->vm_end);
    vm_area_struct *gone[2] = {};
    long adjust_next = 0;

    if (next && !insert) {
        if (end >= next->vm_end) {
            if (next == expand) {
                // The area itself disappears and its successor takes the range.
                gone[0] = area;
                area = next;
            } else {
                gone[0] = next;
                if (end > next->vm_end)
                    gone[1] = next_area(mm, next->vm_end);
            }
        } else if (end > next->vm_start) {
            adjust_next = static_cast<long>(end - next->vm_start);
        } else if (end < area->vm_end) {
            adjust_next = -static_cast<long>(area->vm_end - end);
        }
    }

    const unsigned long old_start = area->vm_start, old_end = area->vm_end;
    // The one store that may fail comes first: nothing has changed yet.
    if (tree_store(mm, start, end - 1, area))
        return -ENOMEM;

    if (start > old_start && !(insert && insert->vm_end == start))
        tree_store_nofail(mm, old_start, start - 1, nullptr);
    if (end < old_end && !(insert && insert->vm_start == end) && adjust_next >= 0)
        tree_store_nofail(mm, end, old_end - 1, nullptr);
    area->vm_start = start;
    area->vm_end = end;
    area->vm_page_index = pgoff;

    if (adjust_next) {
        next->vm_start += adjust_next;
        next->vm_page_index += adjust_next / static_cast<long>(PAGE_SIZE);
        tree_store_nofail(mm, next->vm_start, next->vm_end - 1, next);
    }
    if (insert) {
        tree_store_nofail(mm, insert->vm_start, insert->vm_end - 1, insert);
        mm->area_count++;
    }
    for (vm_area_struct *g : gone)
        if (g)
            drop_area(mm, g);
    return 0;
}

vm_area_struct *vma_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, anon_vma *anon, file *filp, unsigned long pgoff,
                          mempolicy *policy, void *uffd_ctx)
{
    const unsigned long pglen = (end - addr) >> PAGE_SHIFT;
    if (vm_flags & VM_SPECIAL)
        return nullptr;

    vm_area_struct *next = next_area(mm, prev ? prev->vm_end : 0);
    vm_area_struct *mid = next;
    if (next && next->vm_end == end)
        next = next_area(mm, next->vm_end);

    const bool merge_prev = prev && prev->vm_end == addr && mpol_same(prev->vm_numa_policy, policy) &&
                            can_vma_merge_after(prev, vm_flags, anon, filp, pgoff, uffd_ctx);
    const bool merge_next = next && end == next->vm_start && mpol_same(policy, next->vm_numa_policy) &&
                            can_vma_merge_before(next, vm_flags, anon, filp, pgoff + pglen, uffd_ctx);

    int err;
    vm_area_struct *res;
    if (merge_prev && merge_next && is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr)) {
        err = __vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_page_index, nullptr, prev);
        res = prev;
    } else if (merge_prev) {
        err = __vma_adjust(prev, prev->vm_start, end, prev->vm_page_index, nullptr, prev);
        res = prev;
    } else if (merge_next) {
        if (prev && addr < prev->vm_end)
            err = __vma_adjust(prev, prev->vm_start, addr, prev->vm_page_index, nullptr, next);
        else
            err = __vma_adjust(mid, addr, next->vm_end, next->vm_page_index - pglen, nullptr, next);
        res = next;
    } else {
        return nullptr;
    }
    return err ? nullptr : res;
}

int __split_vma(mm_struct *mm, vm_area_struct *area, unsigned long addr, int new_below)
{
    if (area->vm_callbacks && area->vm_callbacks->may_split) {
        const int err = area->vm_callbacks->may_split(area, addr);
        if (err)
            return err;
    }
    vm_area_struct *copy = vm_area_dup(area);
    if (!copy)
        return -ENOMEM;
    if (new_below) {
        copy->vm_end = addr;
    } else {
        copy->vm_start = addr;
        copy->vm_page_index += (addr - area->vm_start) >> PAGE_SHIFT;
    }
    if (copy->vm_callbacks && copy->vm_callbacks->open)
        copy->vm_callbacks->open(copy);

    const int err = new_below
                        ? __vma_adjust(area, addr, area->vm_end,
                                       area->vm_page_index + ((addr - copy->vm_start) >> PAGE_SHIFT), copy,
                                       nullptr)
                        : __vma_adjust(area, area->vm_start, addr, area->vm_page_index, copy, nullptr);
    if (!err)
        return 0;
    // Undo: an empty copy accounts nothing in its close callback.
    copy->vm_end = copy->vm_start;
    copy->vm_page_index = 0;
    if (copy->vm_callbacks && copy->vm_callbacks->close)
        copy->vm_callbacks->close(copy);
    vm_area_free(copy);
    return err;
}

int split_vma(mm_struct *mm, vm_area_struct *area, unsigned long addr, int new_below)
{
    if (mm->area_count >= max_map_count)
        return -ENOMEM;
    return __split_vma(mm, area, addr, new_below);
}

int vma_merge_or_split(mm_struct *mm, vm_area_struct *prev, vm_area_struct **area, unsigned long start,
                       unsigned long end, unsigned long new_flags)
{
    vm_area_struct *a = *area;
    const unsigned long pgoff = a->vm_page_index + ((start - a->vm_start) >> PAGE_SHIFT);
    vm_area_struct *merged = vma_merge(mm, prev, start, end, new_flags, a->anon_vma, a->vm_backing_file, pgoff,
                                       a->vm_numa_policy, a->vm_uffd_ctx);
    if (merged) {
        *area = merged;
        return 0;
    }
    if (start != a->vm_start) {
        const int err = split_vma(mm, a, start, 1);
        if (err)
            return err;
    }
    if (end != a->vm_end) {
        const int err = split_vma(mm, a, end, 0);
        if (err)
            return err;
    }
    return 0;
}

void remove_vma(vm_area_struct *area)
{
    if (area->vm_callbacks && area->vm_callbacks->close)
        area->vm_callbacks->close(area);
    area->vm_callbacks = nullptr;
    vm_area_free(area);
}
