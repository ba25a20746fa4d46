// Signalling a task that touched a poisoned page: find where it maps the
// frame and send SIGBUS with that address.

#include <abi/signal_codes.h>
#include <asm/pgtable.h>
#include <kovra/errno.h>
#include <kovra/memory.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/signal.h>

namespace {

constexpr unsigned long user_top = 1UL << 48;

// The leaf entry for addr, or none when a table on the way is missing.
pte_t *leaf_entry(mm_struct *mm, unsigned long addr)
{
    pmd_t *pmd = pmd_lookup(mm, addr);
    return pmd ? pte_offset(pmd, addr) : nullptr;
}

// First user address in mm that maps the frame, or -EFAULT.
unsigned long find_poisoned_address(mm_struct *mm, unsigned long pfn) KOVRA_NO_TSA
{
    for (vm_area_struct *area = find_vma(mm, 0); area && area->vm_start < user_top;
         area = find_vma(mm, area->vm_end)) {
        for (unsigned long addr = area->vm_start; addr < area->vm_end; addr += PAGE_SIZE) {
            pte_t *ptep = leaf_entry(mm, addr);
            if (!ptep) {
                // Skip the rest of the missing table.
                addr = (addr | ((1UL << 21) - 1)) + 1 - PAGE_SIZE;
                continue;
            }
            spin_guard g(&mm->page_table_lock);
            const pte_t pte = READ_ONCE(*ptep);
            if (pte_valid(pte) && pte_pfn(pte) == pfn)
                return addr;
        }
    }
    return static_cast<unsigned long>(-EFAULT);
}

int kill_proc(task_struct *t, unsigned long pfn, unsigned long addr, int flags)
{
    pr_err("Memory failure: %#lx: Sending SIGBUS to %s:%d due to hardware memory corruption\n",
           pfn, t->comm, t->pid);
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = SIGBUS;
    info.fields.sigfault.addr = addr;
    info.fields.sigfault.addr_lsb = PAGE_SHIFT;
    int ret;
    if ((flags & MFF_ACTION_REQUIRED) && t == current) {
        info.si_code = BUS_MCEERR_AR;
        ret = force_sig_info_to_task(&info, t, 0);
    } else {
        // The action-optional signal may be blocked by the task.
        info.si_code = BUS_MCEERR_AO;
        ret = send_sig_info(SIGBUS, &info, t);
    }
    if (ret < 0)
        pr_info("Memory failure: Error sending signal to %s:%d: %d\n", t->comm, t->pid, ret);
    return ret;
}

} // namespace

int kill_accessing_process(struct task_struct *p, unsigned long pfn, int flags)
{
    mm_struct *mm = p->mm;
    if (!mm)
        return -EFAULT;
    mmap_read_lock(mm);
    const unsigned long addr = find_poisoned_address(mm, pfn);
    mmap_read_unlock(mm);
    if (addr == static_cast<unsigned long>(-EFAULT))
        return -EFAULT;
    kill_proc(p, pfn, addr, flags);
    return -EHWPOISON;
}
