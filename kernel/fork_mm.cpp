// Address-space descriptors: creation, duplication at fork, user and record
// references, release at exit and at last use.

#include <asm/pgtable.h>
#include <kovra/futex.h>
#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/percpu-defs.h>
#include <kovra/topology.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/kstrtox.h>
#include <kovra/mm.h>
#include <kovra/mman.h>
#include <kovra/mm_types.h>
#include <kovra/printk.h>
#include <kovra/sched_task.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/uaccess.h>
#include <kovra/workqueue.h>

#include "fork_internal.h"

extern "C" u64 swapper_pg_dir[] __attribute__((weak));

mm_struct init_mm = {
    .area_tree = {},
    .page_table_root = swapper_pg_dir,
    .users = ATOMIC_INIT(2),
    .refs = ATOMIC_INIT(1),
    .area_count = 0,
    .page_table_bytes = {},
    .page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
    .arg_lock = __SPIN_LOCK_UNLOCKED(init_mm.arg_lock),
    .swap_list_link = LIST_HEAD_INIT(init_mm.swap_list_link),
    .total_vm = 0,
    .data_pages = 0,
    .exec_pages = 0,
    .stack_pages = 0,
    .locked_pages = 0,
    .pinned_pages = {},
    .rss_high_water = 0,
    .vm_high_water = 0,
    .rss_counters = {},
    .flags = 0,
    .default_area_flags = 0,
    .owner = nullptr,
    .user_ns = nullptr,
    .exe_file = nullptr,
    .loader = nullptr,
    .asid_context = {},
    .aio_lock = __SPIN_LOCK_UNLOCKED(init_mm.aio_lock),
    .aio_table = nullptr,
    .mmu_notifiers = nullptr,
    .async_work = {},
};

static kmem_cache *mm_cachep;
static unsigned long default_dump_filter = MMF_DUMP_FILTER_DEFAULT;

static const char *const resident_page_types[NR_MM_COUNTERS] = {
    "MM_FILEPAGES", "MM_ANONPAGES", "MM_SWAPENTS", "MM_SHMEMPAGES"};

void mm_cache_init()
{
    // The record is followed by a bitmap of nr_cpu_ids bits.
    const unsigned int size = sizeof(mm_struct) + BITS_TO_LONGS(nr_cpu_ids) * sizeof(long);
    // The saved auxiliary vector is the one part user space may copy out.
    mm_cachep = kmem_cache_create_usercopy("mm_struct", size, 0,
                                           SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                                           offsetof(mm_struct, saved_auxv),
                                           sizeof(mm_struct::saved_auxv), nullptr);
}

int coredump_filter_setup(char *s)
{
    unsigned long value;
    if (kstrtoul(s, 0, &value) == 0)
        default_dump_filter = (value << MMF_DUMP_FILTER_SHIFT) & MMF_DUMP_FILTER_MASK;
    return 1;
}

static mm_struct *mm_init(mm_struct *mm, task_struct *p, user_namespace *user_ns)
{
    mt_init_flags(&mm->area_tree, MAPLE_TRACK_GAPS | MAPLE_USE_RCU | MAPLE_LOCK_EXTERN);
    atomic_set(&mm->users, 1);
    atomic_set(&mm->refs, 1);
    mm->area_count = 0;
    INIT_LIST_HEAD(&mm->swap_list_link);
    atomic_long_set(&mm->page_table_bytes, 0);
    mm->locked_pages = 0;
    atomic_long_set(&mm->pinned_pages, 0);
    for (atomic_long_t &c : mm->rss_counters)
        atomic_long_set(&c, 0);
    spin_lock_init(&mm->page_table_lock);
    spin_lock_init(&mm->arg_lock);
    // A duplicate starts from a byte copy of a lock someone may hold.
    mmap_init_lock(mm);
    memset(mm->cpu_bitmap, 0, BITS_TO_LONGS(nr_cpu_ids) * sizeof(long));
    spin_lock_init(&mm->aio_lock);
    mm->aio_table = nullptr;
    mm->owner = p;
    mm->exe_file = nullptr;
    mm->mmu_notifiers = nullptr;

    if (current->mm) {
        mm->flags = current->mm->flags & MMF_INIT_MASK;
        mm->default_area_flags = current->mm->default_area_flags & VM_NOHUGEPAGE;
    } else {
        mm->flags = default_dump_filter;
        mm->default_area_flags = 0;
    }

    mm->page_table_root = pgd_alloc ? pgd_alloc(mm) : nullptr;
    if (!mm->page_table_root) {
        kmem_cache_free(mm_cachep, mm);
        return nullptr;
    }
    atomic_long_set(&mm->asid_context.id, 0);
    refcount_set(&mm->asid_context.pinned, 0);
    mm->user_ns = user_ns;
    return mm;
}

mm_struct *mm_alloc()
{
    mm_struct *mm = static_cast<mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
    if (!mm)
        return nullptr;
    memset(mm, 0, sizeof(*mm));
    return mm_init(mm, current, nullptr);
}

static void check_mm(mm_struct *mm)
{
    for (int i = 0; i < NR_MM_COUNTERS; i++) {
        const long x = atomic_long_read(&mm->rss_counters[i]);
        if (x)
            pr_alert("BUG: Bad rss-counter state mm:%p type:%s val:%ld\n", mm, resident_page_types[i], x);
    }
    if (atomic_long_read(&mm->page_table_bytes))
        pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n",
                 atomic_long_read(&mm->page_table_bytes));
}

void __mmdrop(mm_struct *mm)
{
    BUG_ON(mm == &init_mm);
    WARN_ON_ONCE(mm == current->mm);
    WARN_ON_ONCE(mm == current->active_mm);
    if (pgd_free)
        pgd_free(mm, mm->page_table_root);
    check_mm(mm);
    kmem_cache_free(mm_cachep, mm);
}

void mmgrab(mm_struct *mm)
{
    atomic_inc(&mm->refs);
}

void mmdrop(mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->refs))
        __mmdrop(mm);
}

static void __mmdrop_delayed(rcu_callback *rhp)
{
    // The callback record overlays the unused work item of a dead record.
    mm_struct *mm = reinterpret_cast<mm_struct *>(reinterpret_cast<char *>(rhp) -
                                                  offsetof(mm_struct, async_work));
    __mmdrop(mm);
}

// The scheduler drops lazy references with its run-queue lock just
// released; the free itself takes sleeping locks, so it waits a grace period.
void mmdrop_sched(mm_struct *mm)
{
    static_assert(sizeof(work_item) >= sizeof(rcu_callback));
    if (atomic_dec_and_test(&mm->refs))
        call_rcu(reinterpret_cast<rcu_callback *>(&mm->async_work), __mmdrop_delayed);
}

static void __mmput(mm_struct *mm)
{
    if (exit_mmap)
        exit_mmap(mm);
    if (mm->exe_file)
        fput(mm->exe_file);
    mm->exe_file = nullptr;
    mmdrop(mm);
}

void mmput(mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->users))
        __mmput(mm);
}

static void mmput_async_fn(work_item *work)
{
    __mmput(container_of(work, &mm_struct::async_work));
}

void mmput_async(mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->users)) {
        INIT_WORK(&mm->async_work, mmput_async_fn);
        schedule_work(&mm->async_work);
    }
}

mm_struct *get_task_mm(task_struct *task)
{
    spin_guard g(&task->alloc_lock);
    mm_struct *mm = task->mm;
    if (!mm || (task->flags & PF_KTHREAD))
        return nullptr;
    mmget(mm);
    return mm;
}

void mm_release(task_struct *tsk, mm_struct *mm)
{
    if (tsk->clear_child_tid) {
        if (mm && atomic_read(&mm->users) > 1) {
            // Someone else may watch the word; a failed store is ignored.
            const int zero = 0;
            if (!copy_to_user(tsk->clear_child_tid, &zero, sizeof(zero)))
                futex_wake(reinterpret_cast<u32 __user *>(tsk->clear_child_tid), FLAGS_SHARED, 1,
                           FUTEX_BITSET_MATCH_ANY);
        }
        tsk->clear_child_tid = nullptr;
    }
    if (tsk->vfork_done) {
        spin_guard g(&tsk->alloc_lock);
        completion *vfork = tsk->vfork_done;
        if (vfork) {
            tsk->vfork_done = nullptr;
            complete(vfork);
        }
    }
}

void exit_mm_release(task_struct *tsk, mm_struct *mm)
{
    mm_release(tsk, mm);
}

void exec_mm_release(task_struct *tsk, mm_struct *mm)
{
    mm_release(tsk, mm);
}

static bool try_hand_over(mm_struct *mm, task_struct *c) KOVRA_TSA(requires_shared_capability(tasklist_lock))
{
    if (c->mm != mm)
        return false;
    BUG_ON(c == current);
    mm->owner = c;
    return true;
}

void mm_update_next_owner(mm_struct *mm)
{
    task_struct *p = current;
    if (mm->owner != p)
        return;
    if (atomic_read(&mm->users) <= 1) {
        mm->owner = nullptr;
        return;
    }
    read_lock(&tasklist_lock);
    bool found = false;
    for (task_struct &c : list_entries(&p->children, &task_struct::sibling))
        if ((found = try_hand_over(mm, &c)))
            break;
    if (!found)
        for (task_struct &c : list_entries(&p->real_parent->children, &task_struct::sibling))
            if ((found = try_hand_over(mm, &c)))
                break;
    if (!found) {
        for (task_struct &g : list_entries(&init_task.tasks, &task_struct::tasks)) {
            if ((g.flags & PF_KTHREAD) || atomic_read(&mm->users) <= 1)
                continue;
            if ((found = try_hand_over(mm, &g)))
                break;
        }
    }
    if (!found)
        mm->owner = nullptr;
    read_unlock(&tasklist_lock);
}

// Copies one area of the parent into the child's tree, with its entries.
static int dup_one_area(mm_struct *mm, vm_area_struct *mpnt) KOVRA_NO_TSA
{
    // The child's copy of a private writable area is a commitment of its
    // own, judged against the parent's address space.
    const long charged = (mpnt->vm_flags & VM_ACCOUNT) ? static_cast<long>(vma_pages(mpnt)) : 0;
    if (charged && security_vm_enough_memory_mm(mpnt->vm_owner, charged))
        return -ENOMEM;
    vm_area_struct *tmp = vm_area_dup(mpnt);
    if (!tmp) {
        vm_unacct_memory(charged);
        return -ENOMEM;
    }
    tmp->vm_owner = mm;
    // Wipe-on-fork areas start empty in the child; the others share the
    // parent's pages (there are no anon_vma records to link yet).
    tmp->anon_vma = (tmp->vm_flags & VM_WIPEONFORK) ? nullptr : mpnt->anon_vma;
    tmp->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
    if (vma_link(mm, tmp)) {
        vm_area_free(tmp);
        vm_unacct_memory(charged);
        return -ENOMEM;
    }
    int ret = 0;
    if (!(tmp->vm_flags & VM_WIPEONFORK))
        ret = copy_page_range(tmp, mpnt);
    if (tmp->vm_callbacks && tmp->vm_callbacks->open)
        tmp->vm_callbacks->open(tmp);
    return ret;
}

int dup_mmap(mm_struct *mm, mm_struct *oldmm) KOVRA_NO_TSA
{
    if (mmap_write_lock_killable(oldmm))
        return -EINTR;
    mmap_write_lock(mm);

    mm->exe_file = oldmm->exe_file;
    if (mm->exe_file)
        get_file(mm->exe_file);
    mm->total_vm = oldmm->total_vm;
    mm->data_pages = oldmm->data_pages;
    mm->exec_pages = oldmm->exec_pages;
    mm->stack_pages = oldmm->stack_pages;

    int retval = 0;
    unsigned long index = 0;
    while (auto *mpnt = static_cast<vm_area_struct *>(mt_find(&oldmm->area_tree, &index, MAPLE_MAX_INDEX))) {
        if (mpnt->vm_flags & VM_DONTCOPY) {
            vm_stat_account(mm, mpnt->vm_flags, -static_cast<long>(vma_pages(mpnt)));
            continue;
        }
        if (__fatal_signal_pending(current)) {
            retval = -EINTR;
            break;
        }
        retval = dup_one_area(mm, mpnt);
        if (retval)
            break;
    }

    mmap_write_unlock(mm);
    // The parent's writable entries became read-only.
    flush_tlb_mm(oldmm);
    mmap_write_unlock(oldmm);
    return retval;
}

static mm_struct *dup_mm(task_struct *tsk, mm_struct *oldmm)
{
    mm_struct *mm = static_cast<mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
    if (!mm)
        return nullptr;
    memcpy(mm, oldmm, sizeof(*mm));
    if (!mm_init(mm, tsk, mm->user_ns))
        return nullptr;
    const int err = dup_mmap ? dup_mmap(mm, oldmm) : -ENOMEM;
    if (err) {
        mm->loader = nullptr;
        mm->owner = nullptr;
        mmput(mm);
        return nullptr;
    }
    unsigned long rss = 0;
    for (int i = 0; i < 3; i++)
        rss += static_cast<unsigned long>(max(0L, atomic_long_read(&mm->rss_counters[i])));
    mm->rss_high_water = rss;
    mm->vm_high_water = mm->total_vm;
    return mm;
}

int copy_mm(u64 clone_flags, task_struct *tsk)
{
    tsk->min_flt = tsk->maj_flt = 0;
    tsk->nvcsw = tsk->involuntary_switches = 0;
    tsk->mm = nullptr;
    tsk->active_mm = nullptr;
    mm_struct *oldmm = current->mm;
    if (!oldmm)
        return 0;
    mm_struct *mm;
    if (clone_flags & CLONE_VM) {
        mmget(oldmm);
        mm = oldmm;
    } else {
        mm = dup_mm(tsk, oldmm);
        if (!mm)
            return -ENOMEM;
    }
    tsk->mm = mm;
    tsk->active_mm = mm;
    return 0;
}

void exit_mm()
{
    mm_struct *mm = current->mm;
    exit_mm_release(current, mm);
    if (!mm)
        return;
    // The CPU keeps the page tables lazily until the next user switch.
    mmgrab(mm);
    BUG_ON(mm != current->active_mm);
    {
        spin_guard g(&current->alloc_lock);
        smp_mb();
        current->mm = nullptr;
        current->user_dumpable = (mm->flags & ((1UL << MMF_DUMPABLE_BITS) - 1)) == 1;
    }
    mm_update_next_owner(mm);
    mmput(mm);
}
