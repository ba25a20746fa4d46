// Boot-time check of memory-failure handling, run when the command line
// holds "kovra_memfail_test": a free page is poisoned, kept out of the
// allocator and given back by unpoison; a free page is soft-offlined; a page
// mapped by a thread with its own address space is poisoned and a repeated
// report with the action-required flag sends that thread SIGBUS with its
// address. The poisoned-page count follows every step.

#include <abi/mman.h>
#include <abi/signal_codes.h>
#include <asm/pgtable.h>
#include <kovra/completion.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kthread.h>
#include <kovra/memory.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/signal.h>

namespace {

bool memfail_test_wanted;

int memfail_test_setup(char *)
{
    memfail_test_wanted = true;
    return 1;
}

bool check(bool ok, const char *what)
{
    if (!ok)
        pr_err("memfail test: %s failed\n", what);
    return ok;
}

long poisoned() { return atomic_long_read(&poisoned_page_count); }

// A page that was free a moment ago: one in the middle of a large block, so
// that allocations on other CPUs, which split blocks from their start, are
// unlikely to take it before the test does.
unsigned long fresh_free_pfn()
{
    struct page *p = alloc_pages(GFP_KERNEL, MAX_PAGE_ORDER);
    if (!p)
        return 0;
    const unsigned long pfn = page_to_pfn(p) + 333;
    __free_pages(p, MAX_PAGE_ORDER);
    return pfn;
}

bool free_page_cycle()
{
    const long before = poisoned();
    const unsigned long pfn = fresh_free_pfn();
    bool ok = check(pfn && memory_failure(pfn, MFF_SIMULATED) == 0, "poison free page");
    ok &= check(PageHWPoison(pfn_to_page(pfn)) && poisoned() == before + 1, "poisoned count");
    ok &= check(memory_failure(pfn, MFF_SIMULATED) == -EHWPOISON, "second report");
    // The allocator must never hand the page out while it is poisoned.
    struct page *seen[64];
    int n = 0;
    for (; n < 64; n++) {
        seen[n] = alloc_pages(GFP_KERNEL, 0);
        if (!seen[n] || page_to_pfn(seen[n]) == pfn)
            break;
    }
    ok &= check(n == 64, "poisoned page stays out of the allocator");
    for (int i = 0; i < n && i < 64; i++)
        __free_pages(seen[i], 0);
    ok &= check(unpoison_memory(pfn) == 0 && poisoned() == before, "unpoison");
    ok &= check(!PageHWPoison(pfn_to_page(pfn)), "poison flag cleared");

    const unsigned long soft = fresh_free_pfn();
    ok &= check(soft && soft_offline_page(soft, 0) == 0 && poisoned() == before + 1, "soft offline");
    ok &= check(soft_offline_page(soft, 0) == 0 && poisoned() == before + 1, "soft offline again");
    ok &= check(unpoison_memory(soft) == 0 && poisoned() == before, "unpoison soft-offlined page");
    return ok;
}

struct anon_run {
    completion done;
    bool ok;
};

unsigned long mapped_pfn(mm_struct *mm, unsigned long addr) KOVRA_NO_TSA
{
    pmd_t *pmd = pmd_lookup(mm, addr);
    if (!pmd)
        return 0;
    const pte_t pte = READ_ONCE(*pte_offset(pmd, addr));
    return pte_valid(pte) ? pte_pfn(pte) : 0;
}

// The SIGBUS queued for the thread, if any.
const kernel_siginfo *queued_sigbus(task_struct *t)
{
    pending_signals *queues[] = {&t->pending, &t->signal->shared_pending};
    for (pending_signals *q : queues)
        for (sigqueue &s : list_entries(&q->list, &sigqueue::list))
            if (s.info.si_signo == SIGBUS)
                return &s.info;
    return nullptr;
}

int anon_thread(void *data) KOVRA_NO_TSA
{
    anon_run *run = static_cast<anon_run *>(data);
    mm_struct *mm = mm_alloc();
    bool ok = check(mm != nullptr, "address space");
    if (ok) {
        current->mm = mm;
        const unsigned long addr = vm_mmap_pgoff(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, 0);
        ok = check(addr < (1UL << 48), "anonymous mapping");
        unsigned long pfn = 0;
        if (ok) {
            mmap_read_lock(mm);
            vm_area_struct *area = vma_lookup(mm, addr);
            if (area)
                handle_mm_fault(area, addr, FAULT_FLAG_WRITE, nullptr);
            pfn = mapped_pfn(mm, addr);
            mmap_read_unlock(mm);
            ok = check(pfn != 0, "page faulted in");
        }
        if (ok) {
            const long before = poisoned();
            // A mapped page cannot be contained here: reported and left
            // poisoned, so the next touch is a failure the task must see.
            ok &= check(memory_failure(pfn, MFF_SIMULATED) == -EBUSY, "poison mapped page");
            ok &= check(PageHWPoison(pfn_to_page(pfn)) && poisoned() == before + 1, "mapped count");
            // Kernel threads get signal bits without records; the thread
            // stands in for a process only while the signal is sent.
            current->flags &= ~PF_KTHREAD;
            const int ar = memory_failure(pfn, MFF_SIMULATED | MFF_ACTION_REQUIRED);
            current->flags |= PF_KTHREAD;
            ok &= check(ar == -EHWPOISON, "action-required report");
            const kernel_siginfo *info = queued_sigbus(current);
            ok &= check(info && info->si_code == BUS_MCEERR_AR &&
                            info->fields.sigfault.addr == addr &&
                            info->fields.sigfault.addr_lsb == PAGE_SHIFT,
                        "SIGBUS with the mapped address");
            flush_signals(current);
        }
        current->mm = nullptr;
        mmput(mm);
    }
    run->ok = ok;
    complete(&run->done);
    return 0;
}

bool anon_page_signal()
{
    anon_run run;
    init_completion(&run.done);
    run.ok = false;
    task_struct *t = kthread_run(anon_thread, &run, "memfail_test");
    if (!check(!IS_ERR(t), "test thread"))
        return false;
    wait_for_completion(&run.done);
    return run.ok;
}

} // namespace

__setup("kovra_memfail_test", memfail_test_setup);

extern "C" int memfail_selftest()
{
    if (memfail_test_wanted) {
        const bool free_ok = free_page_cycle();
        const bool anon_ok = anon_page_signal();
        const bool ok = free_ok && anon_ok;
        pr_info("memfail test: %s\n", ok ? "PASS" : "FAIL");
    }
    return 0;
}
late_initcall(memfail_selftest);
