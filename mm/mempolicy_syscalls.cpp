// The NUMA policy calls: the task's own policy, the policy of address
// ranges, home nodes of bound ranges, and moving a process's pages between
// node sets. Pages are never moved: there is no page migration, so every
// page that would have to move counts as one that could not.

#define pr_fmt(fmt) "mempolicy: " fmt

#include "mempolicy_internal.h"
#include "internal.h"

#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/cred.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/mm.h>
#include <kovra/pid.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>
#include <kovra/rmap.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/security.h>
#include <kovra/spinlock.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <kovra/uio.h>

namespace {

unsigned long page_align(unsigned long len) { return (len + PAGE_SIZE - 1) & PAGE_MASK; }

// ---- Node masks from and to user memory ----

int get_bitmap(unsigned long *mask, const unsigned long __user *nmask, unsigned long maxnode)
{
    const unsigned long nlongs = BITS_TO_LONGS(maxnode);
    if (copy_from_user(mask, nmask, nlongs * sizeof(unsigned long)))
        return -EFAULT;
    if (maxnode % BITS_PER_LONG)
        mask[nlongs - 1] &= (1UL << (maxnode % BITS_PER_LONG)) - 1;
    return 0;
}

int get_nodes(nodemask_t *nodes, const unsigned long __user *nmask, unsigned long maxnode)
{
    --maxnode;
    *nodes = {};
    if (maxnode == 0 || !nmask)
        return 0;
    if (maxnode > PAGE_SIZE * 8)
        return -EINVAL;
    // Bits beyond the nodes this system can have must be clear; the words
    // are checked from the top down, each for the bits of it the count
    // covers, so that no bit below maxnode escapes the check.
    while (maxnode > MAX_NUMNODES) {
        const unsigned long bits = maxnode % BITS_PER_LONG ? maxnode % BITS_PER_LONG : BITS_PER_LONG;
        unsigned long t;
        if (get_bitmap(&t, &nmask[(maxnode - 1) / BITS_PER_LONG], bits))
            return -EFAULT;
        if (maxnode - bits >= MAX_NUMNODES) {
            maxnode -= bits;
        } else {
            maxnode = MAX_NUMNODES;
            t &= ~((1UL << (MAX_NUMNODES % BITS_PER_LONG)) - 1);
        }
        if (t)
            return -EINVAL;
    }
    unsigned long low;
    if (get_bitmap(&low, nmask, maxnode))
        return -EFAULT;
    nodes->bits = low;
    return 0;
}

int copy_nodes_to_user(unsigned long __user *mask, unsigned long maxnode, const nodemask_t *nodes)
{
    unsigned long copy = BITS_TO_LONGS(maxnode - 1) * sizeof(unsigned long);
    const unsigned long nbytes = BITS_TO_LONGS(nr_node_ids) * sizeof(unsigned long);
    if (copy > nbytes) {
        if (copy > PAGE_SIZE)
            return -EINVAL;
        if (clear_user(reinterpret_cast<char __user *>(mask) + nbytes, copy - nbytes))
            return -EFAULT;
        copy = nbytes;
    }
    return copy_to_user(mask, &nodes->bits, copy) ? -EFAULT : 0;
}

// ---- get_mempolicy ----

void get_policy_nodemask(const mempolicy *pol, nodemask_t *nodes)
{
    *nodes = {};
    if (pol == &system_default_policy)
        return;
    switch (pol->mode) {
    case POLICY_BIND:
    case POLICY_INTERLEAVE:
    case POLICY_PREFERRED:
    case POLICY_PREFERRED_MANY:
        *nodes = pol->nodes;
        break;
    case POLICY_LOCAL:
        break;
    default:
        BUG();
    }
}

// The node of the page at addr, faulting it in like any user access.
int lookup_node(unsigned long addr)
{
    struct page *p;
    const int got = get_user_pages_fast(addr & PAGE_MASK, 1, 0, &p);
    if (got <= 0)
        return got;
    const int nid = page_to_nid(p);
    __free_page(p);
    return nid;
}

int do_get_mempolicy(int *policy, nodemask_t *nmask, unsigned long addr, unsigned long flags) KOVRA_NO_TSA
{
    task_struct *me = current;
    mm_struct *mm = me->mm;
    mempolicy *pol = me->mempolicy;
    mempolicy *pol_refcount = nullptr;
    bool locked = false;
    int err = 0;

    if (flags & ~static_cast<unsigned long>(GETPOLICY_NODE | GETPOLICY_ADDR | GETPOLICY_MEMS_ALLOWED))
        return -EINVAL;
    if (flags & GETPOLICY_MEMS_ALLOWED) {
        if (flags & (GETPOLICY_NODE | GETPOLICY_ADDR))
            return -EINVAL;
        *policy = 0;
        spin_guard g(&me->alloc_lock);
        *nmask = task_mems_allowed(me);
        return 0;
    }

    if (flags & GETPOLICY_ADDR) {
        if (!mm)
            return -EFAULT;
        mmap_read_lock(mm);
        vm_area_struct *vma = vma_lookup(mm, addr);
        if (!vma) {
            mmap_read_unlock(mm);
            return -EFAULT;
        }
        locked = true;
        pol = __get_vma_policy(vma, addr);
    } else if (addr) {
        return -EINVAL;
    }
    if (!pol)
        pol = &system_default_policy;

    if (flags & GETPOLICY_NODE) {
        if (flags & GETPOLICY_ADDR) {
            // Only the policy stays valid once the lock is gone.
            pol_refcount = pol;
            mpol_get(pol);
            mmap_read_unlock(mm);
            locked = false;
            err = lookup_node(addr);
            if (err < 0)
                goto out;
            *policy = err;
            err = 0;
        } else if (pol == me->mempolicy && pol->mode == POLICY_INTERLEAVE) {
            *policy = next_node_in(me->il_prev, pol->nodes);
        } else {
            err = -EINVAL;
            goto out;
        }
    } else {
        *policy = pol == &system_default_policy ? POLICY_DEFAULT : pol->mode;
        // Internal flags stay inside.
        *policy |= pol->flags & POLICY_MODE_FLAGS;
    }

    if (mpol_store_user_nodemask(pol)) {
        *nmask = pol->w.user_nodemask;
    } else {
        spin_guard g(&me->alloc_lock);
        get_policy_nodemask(pol, nmask);
    }

out:
    mpol_cond_put(pol);
    if (locked)
        mmap_read_unlock(mm);
    if (pol_refcount)
        mpol_put(pol_refcount);
    return err;
}

// ---- Queueing the pages that do not conform ----

struct queue_walk_state {
    unsigned long nr_queued;
    unsigned long flags;
    const nodemask_t *nmask;
    unsigned long start;
    unsigned long end;
    vm_area_struct *first;
    bool has_unmovable;
};

bool vma_migratable(vm_area_struct *vma)
{
    if (vma->vm_flags & (VM_IO | VM_PFNMAP))
        return false;
    // Huge pages cannot be migrated here.
    if (vma->vm_flags & VM_HUGETLB)
        return false;
    if (vma->vm_backing_file) {
        address_space *mapping = vma->vm_backing_file->f_mapping;
        if (mapping && gfp_zone(mapping->gfp_mask) < policy_zone)
            return false;
    }
    return true;
}

bool queue_page_required(const struct page *page, const queue_walk_state *qp)
{
    return node_isset(page_to_nid(page), qp->nmask) == !(qp->flags & MBIND_INVERT);
}

// Visits the present pages of [start, end) in one area; -EIO ends the walk
// at the first misplaced page when nothing may move.
int queue_pages_pte_range(vm_area_struct *vma, unsigned long start, unsigned long end, queue_walk_state *qp)
    KOVRA_NO_TSA
{
    mm_struct *mm = vma->vm_owner;
    const unsigned long flags = qp->flags;
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        pmd_t *pmd = pmd_lookup(mm, addr);
        if (!pmd) {
            // No leaf table: skip to the next one.
            addr = (addr & PMD_MASK) + PMD_SIZE - PAGE_SIZE;
            continue;
        }
        spin_guard g(&mm->page_table_lock);
        const pte_t pte = READ_ONCE(*pte_offset(pmd, addr));
        if (!pte_valid(pte))
            continue;
        struct page *page = vm_normal_page(vma, addr, pte);
        if (!page || PageReserved(page))
            continue;
        if (!queue_page_required(page, qp))
            continue;
        if (!(flags & (MBIND_MOVE | MBIND_MOVE_ALL)))
            return -EIO;
        if (!vma_migratable(vma)) {
            qp->has_unmovable = true;
            break;
        }
        // A page other processes map too stays unless all are to move.
        if ((flags & MBIND_MOVE_ALL) || page_mapcount(page) == 1)
            qp->nr_queued++;
    }
    return 0;
}

// 1: skip the area's pages; 0: visit them; negative: stop.
int queue_pages_test_walk(vm_area_struct *vma, queue_walk_state *qp)
{
    const unsigned long flags = qp->flags;
    if (!qp->first) {
        qp->first = vma;
        if (!(flags & MBIND_DISCONTIG_OK) && qp->start < vma->vm_start)
            return -EFAULT;
    }
    vm_area_struct *next = find_vma(vma->vm_owner, vma->vm_end);
    if (!(flags & MBIND_DISCONTIG_OK) && vma->vm_end < qp->end && (!next || vma->vm_end < next->vm_start))
        return -EFAULT;
    if (!vma_migratable(vma) && !(flags & MBIND_STRICT))
        return 1;
    return (flags & MBIND_VALID) ? 0 : 1;
}

int queue_pages_range(mm_struct *mm, unsigned long start, unsigned long end, const nodemask_t *nodes,
                      unsigned long flags, unsigned long *nr_queued)
{
    queue_walk_state qp = {
        .nr_queued = 0,
        .flags = flags,
        .nmask = nodes,
        .start = start,
        .end = end,
        .first = nullptr,
        .has_unmovable = false,
    };
    int err = 0;
    for (vm_area_struct *vma = find_vma(mm, start); vma && vma->vm_start < end; vma = find_vma(mm, vma->vm_end)) {
        err = queue_pages_test_walk(vma, &qp);
        if (err < 0)
            break;
        if (err == 1) {
            err = 0;
            continue;
        }
        const unsigned long from = vma->vm_start > start ? vma->vm_start : start;
        const unsigned long to = vma->vm_end < end ? vma->vm_end : end;
        err = queue_pages_pte_range(vma, from, to, &qp);
        if (err)
            break;
    }
    *nr_queued = qp.nr_queued;
    if (qp.has_unmovable)
        err = 1;
    if (!qp.first)
        err = -EFAULT;
    return err;
}

// ---- Applying a policy to areas ----

int vma_replace_policy(vm_area_struct *vma, mempolicy *pol)
{
    pr_debug("vma %lx-%lx/%lx vm_ops %p vm_file %p set_policy %p\n", vma->vm_start, vma->vm_end,
             vma->vm_page_index, static_cast<const void *>(vma->vm_callbacks),
             static_cast<void *>(vma->vm_backing_file),
             vma->vm_callbacks ? reinterpret_cast<void *>(vma->vm_callbacks->set_policy) : nullptr);
    mempolicy *fresh = mpol_dup(pol);
    if (IS_ERR(fresh))
        return PTR_ERR(fresh);
    if (vma->vm_callbacks && vma->vm_callbacks->set_policy) {
        const int err = vma->vm_callbacks->set_policy(vma, fresh);
        if (err) {
            mpol_put(fresh);
            return err;
        }
    }
    mempolicy *old = vma->vm_numa_policy;
    vma->vm_numa_policy = fresh;
    mpol_put(old);
    return 0;
}

int mbind_range(mm_struct *mm, vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                mempolicy *new_pol)
{
    const unsigned long vmend = end < vma->vm_end ? end : vma->vm_end;
    unsigned long vmstart;
    if (start > vma->vm_start) {
        *prev = vma;
        vmstart = start;
    } else {
        vmstart = vma->vm_start;
    }
    if (mpol_same(vma->vm_numa_policy, new_pol)) {
        *prev = vma;
        return 0;
    }
    const unsigned long pgoff = vma->vm_page_index + ((vmstart - vma->vm_start) >> PAGE_SHIFT);
    vm_area_struct *merged = vma_merge(mm, *prev, vmstart, vmend, vma->vm_flags, vma->anon_vma,
                                       vma->vm_backing_file, pgoff, new_pol, vma->vm_uffd_ctx);
    if (merged) {
        *prev = merged;
        return vma_replace_policy(merged, new_pol);
    }
    if (vma->vm_start != vmstart) {
        const int err = split_vma(mm, vma, vmstart, 1);
        if (err)
            return err;
    }
    if (vma->vm_end != vmend) {
        const int err = split_vma(mm, vma, vmend, 0);
        if (err)
            return err;
    }
    *prev = vma;
    return vma_replace_policy(vma, new_pol);
}

// Applies the policy to every area of [start, end); the first error stops.
int mbind_areas(mm_struct *mm, unsigned long start, unsigned long end, mempolicy *pol)
{
    vm_area_struct *prev;
    vm_area_struct *vma = find_vma_prev(mm, start, &prev);
    int err = 0;
    while (vma && vma->vm_start < end) {
        const unsigned long seg_end = vma->vm_end < end ? vma->vm_end : end;
        err = mbind_range(mm, vma, &prev, start, end, pol);
        if (err || seg_end >= end)
            break;
        vma = find_vma(mm, seg_end);
    }
    return err;
}

// Page-aligns the range [start, start + len): -EINVAL for an unaligned
// start or a range that wraps, 0 for an empty one, 1 with *end set.
int policy_range(unsigned long start, unsigned long len, unsigned long *end)
{
    if (start & ~PAGE_MASK)
        return -EINVAL;
    *end = start + page_align(len);
    if (*end < start)
        return -EINVAL;
    return *end == start ? 0 : 1;
}

long do_mbind(unsigned long start, unsigned long len, unsigned short mode, unsigned short mode_flags,
              nodemask_t *nmask, unsigned long flags)
{
    mm_struct *mm = current->mm;
    if (flags & ~static_cast<unsigned long>(MBIND_VALID))
        return -EINVAL;
    if ((flags & MBIND_MOVE_ALL) && !capable(CAP_SYS_NICE))
        return -EPERM;
    if (mode == POLICY_DEFAULT)
        flags &= ~static_cast<unsigned long>(MBIND_STRICT);
    unsigned long end;
    if (const int r = policy_range(start, len, &end); r <= 0)
        return r;
    if (!mm)
        return -EFAULT;

    mempolicy *fresh = mpol_new(mode, mode_flags, nmask);
    if (IS_ERR(fresh))
        return PTR_ERR(fresh);
    if (!fresh)
        flags |= MBIND_DISCONTIG_OK;
    pr_debug("mbind %lx-%lx mode:%d flags:%d nodes:%lx\n", start, start + len, mode, mode_flags,
             nmask ? nmask->bits : -1UL);

    long err;
    mmap_write_lock(mm);
    {
        task_struct *me = current;
        spin_guard g(&me->alloc_lock);
        err = mpol_set_nodemask(fresh, nmask, task_mems_allowed(me));
    }
    if (!err) {
        unsigned long nr_queued = 0;
        const int queued = queue_pages_range(mm, start, end, nmask, flags | MBIND_INVERT, &nr_queued);
        if (queued < 0) {
            err = queued;
        } else {
            err = mbind_areas(mm, start, end, fresh);
            // Queued pages cannot move: under strict that is a failure.
            if (!err && (queued == 1 || (nr_queued && (flags & MBIND_STRICT))))
                err = -EIO;
        }
    }
    mmap_write_unlock(mm);
    mpol_put(fresh);
    return err;
}

// ---- migrate_pages ----

// Pages of the address space on `source` that would move; none can.
long migrate_to_node(mm_struct *mm, int source, unsigned long flags)
{
    vm_area_struct *vma = find_vma(mm, 0);
    if (!vma)
        return 0;
    const nodemask_t nmask = nodemask_of_node(source);
    unsigned long nr_queued = 0;
    const int err = queue_pages_range(mm, vma->vm_start, mm->task_size, &nmask, flags | MBIND_DISCONTIG_OK,
                                      &nr_queued);
    if (err < 0)
        return err;
    return static_cast<long>(nr_queued);
}

// Reading another task's memory layout needs the real ids to match.
bool may_read_task(task_struct *task)
{
    if (same_thread_group(task, current))
        return true;
    const cred *me = current_cred();
    const cred *them = get_task_cred(task);
    const bool ids_match = me->uid == them->euid && me->uid == them->suid && me->uid == them->uid &&
                           me->gid == them->egid && me->gid == them->sgid && me->gid == them->gid;
    put_cred(them);
    if (!ids_match && !capable(CAP_SYS_PTRACE))
        return false;
    return security_ptrace_access_check(task, PTRACE_MODE_READ) == 0;
}

// The mode word (flags split off) and node mask given to a call that sets
// a policy.
struct policy_request {
    unsigned short mode;
    unsigned short mode_flags;
    nodemask_t nodes;
};

int get_policy_request(unsigned long mode_arg, unsigned long nmask_arg, unsigned long maxnode,
                       policy_request *req)
{
    int mode = static_cast<int>(mode_arg);
    if (int err = sanitize_mpol_flags(&mode, &req->mode_flags))
        return err;
    req->mode = static_cast<unsigned short>(mode);
    return get_nodes(&req->nodes, reinterpret_cast<const unsigned long __user *>(nmask_arg), maxnode);
}

} // namespace

long do_migrate_pages(mm_struct *mm, const nodemask_t *from, const nodemask_t *to, unsigned long flags)
{
    long busy = 0;
    long err = 0;
    mmap_read_lock(mm);
    nodemask_t tmp = *from;
    while (!nodes_empty(tmp)) {
        int dest = 0;
        const int source = next_migration_pair(tmp, *from, *to, &dest);
        if (source == NUMA_NO_NODE)
            break;
        node_clear(source, &tmp);
        err = migrate_to_node(mm, source, flags);
        if (err > 0)
            busy += err;
        if (err < 0)
            break;
    }
    mmap_read_unlock(mm);
    return err < 0 ? err : busy;
}

long __arm64_sys_set_mempolicy(const pt_regs *regs)
{
    policy_request req;
    if (int err = get_policy_request(SC_ARG(regs, 0), SC_ARG(regs, 1), SC_ARG(regs, 2), &req))
        return err;
    return do_set_mempolicy(req.mode, req.mode_flags, &req.nodes);
}

long __arm64_sys_get_mempolicy(const pt_regs *regs)
{
    auto *policy = reinterpret_cast<int __user *>(SC_ARG(regs, 0));
    auto *nmask = reinterpret_cast<unsigned long __user *>(SC_ARG(regs, 1));
    const unsigned long maxnode = SC_ARG(regs, 2);
    const unsigned long addr = untagged_addr(SC_ARG(regs, 3));
    const unsigned long flags = SC_ARG(regs, 4);
    if (nmask && maxnode < nr_node_ids)
        return -EINVAL;
    int pval = 0;
    nodemask_t nodes{};
    int err = do_get_mempolicy(&pval, &nodes, addr, flags);
    if (err)
        return err;
    if (policy && put_user(pval, policy))
        return -EFAULT;
    if (nmask)
        err = copy_nodes_to_user(nmask, maxnode, &nodes);
    return err;
}

long __arm64_sys_mbind(const pt_regs *regs)
{
    const unsigned long start = untagged_addr(SC_ARG(regs, 0));
    const unsigned long len = SC_ARG(regs, 1);
    const unsigned long flags = static_cast<unsigned int>(SC_ARG(regs, 5));
    policy_request req;
    if (int err = get_policy_request(SC_ARG(regs, 2), SC_ARG(regs, 3), SC_ARG(regs, 4), &req))
        return err;
    return do_mbind(start, len, req.mode, req.mode_flags, &req.nodes, flags);
}

long __arm64_sys_set_mempolicy_home_node(const pt_regs *regs) KOVRA_NO_TSA
{
    const unsigned long start = untagged_addr(SC_ARG(regs, 0));
    unsigned long len = SC_ARG(regs, 1);
    const unsigned long home_node = SC_ARG(regs, 2);
    const unsigned long flags = SC_ARG(regs, 3);
    mm_struct *mm = current->mm;

    if (flags != 0)
        return -EINVAL;
    if (home_node >= MAX_NUMNODES || !node_online(static_cast<int>(home_node)))
        return -EINVAL;
    unsigned long end;
    if (const int r = policy_range(start, len, &end); r <= 0)
        return r;
    if (!mm)
        return -ENOENT;

    long err = -ENOENT;
    mmap_write_lock(mm);
    vm_area_struct *prev;
    vm_area_struct *vma = find_vma_prev(mm, start, &prev);
    while (vma && vma->vm_start < end) {
        const unsigned long seg_end = vma->vm_end < end ? vma->vm_end : end;
        mempolicy *old = vma->vm_numa_policy;
        if (old) {
            if (old->mode != POLICY_BIND && old->mode != POLICY_PREFERRED_MANY) {
                err = -EOPNOTSUPP;
                break;
            }
            mempolicy *fresh = mpol_dup(old);
            if (IS_ERR(fresh)) {
                err = PTR_ERR(fresh);
                break;
            }
            fresh->home_node = static_cast<int>(home_node);
            err = mbind_range(mm, vma, &prev, start, end, fresh);
            mpol_put(fresh);
            if (err)
                break;
        } else {
            prev = vma;
        }
        if (seg_end >= end)
            break;
        vma = find_vma(mm, seg_end);
    }
    mmap_write_unlock(mm);
    return err;
}

long __arm64_sys_migrate_pages(const pt_regs *regs)
{
    const int pid = static_cast<int>(SC_ARG(regs, 0));
    const unsigned long maxnode = SC_ARG(regs, 1);
    const auto *old_nodes = reinterpret_cast<const unsigned long __user *>(SC_ARG(regs, 2));
    const auto *new_nodes = reinterpret_cast<const unsigned long __user *>(SC_ARG(regs, 3));

    nodemask_t from, to;
    long err = get_nodes(&from, old_nodes, maxnode);
    if (err)
        return err;
    err = get_nodes(&to, new_nodes, maxnode);
    if (err)
        return err;

    task_struct *task;
    rcu_read_lock();
    task = pid ? find_task_by_vpid(pid) : current;
    if (!task) {
        rcu_read_unlock();
        return -ESRCH;
    }
    get_task_struct(task);
    rcu_read_unlock();

    mm_struct *mm = nullptr;
    if (!may_read_task(task)) {
        err = -EPERM;
    } else if (!nodes_subset(to, task_mems_allowed(task)) && !capable(CAP_SYS_NICE)) {
        err = -EPERM;
    } else {
        to.bits &= task_mems_allowed(current).bits;
        if (nodes_empty(to))
            err = -EINVAL;
        else if (!(mm = get_task_mm(task)))
            err = -EINVAL;
    }
    put_task_struct(task);
    if (!mm)
        return err;
    err = do_migrate_pages(mm, &from, &to, capable(CAP_SYS_NICE) ? MBIND_MOVE_ALL : MBIND_MOVE);
    mmput(mm);
    return err;
}
