// The overcommit policy. Every new commitment of private writable memory is
// added to a per-CPU committed-pages counter and judged by one of three
// policies: a heuristic that only refuses what could never fit, always yes,
// or a strict limit computed from RAM, swap and the configured ratio or
// size.

#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/mman.h>
#include <kovra/printk.h>
#include <kovra/ratelimit.h>
#include <kovra/sched.h>
#include <kovra/smp.h>

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;

percpu_counter vm_committed_as;
s32 vm_committed_as_batch = 32;

namespace {

// There is no swap and there are no huge pages in this system.
constexpr unsigned long total_swap_pages = 0;
constexpr unsigned long hugetlb_total_pages = 0;

// Folds this CPU's part of the committed counter into the total.
void sync_overcommit_as(void *)
{
    percpu_counter_sync(&vm_committed_as);
}

} // namespace

unsigned long vm_commit_limit()
{
    unsigned long allowed;
    if (sysctl_overcommit_kbytes)
        allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
    else
        allowed = (totalram_pages() - hugetlb_total_pages) * static_cast<unsigned long>(sysctl_overcommit_ratio) / 100;
    return allowed + total_swap_pages;
}

unsigned long vm_memory_committed()
{
    const s64 sum = percpu_counter_sum(&vm_committed_as);
    return sum > 0 ? static_cast<unsigned long>(sum) : 0;
}

int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin)
{
    vm_acct_memory(pages);

    if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
        return 0;
    if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
        if (pages <= static_cast<long>(totalram_pages() + total_swap_pages))
            return 0;
    } else {
        long allowed = static_cast<long>(vm_commit_limit());
        if (!cap_sys_admin)
            allowed -= static_cast<long>(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (mm) {
            const long reserve = static_cast<long>(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
            allowed -= min(static_cast<long>(mm->total_vm / 32), reserve);
        }
        const s64 committed = percpu_counter_read(&vm_committed_as);
        if ((committed > 0 ? committed : 0) < allowed)
            return 0;
    }

    static DEFINE_RATELIMIT_STATE(enough_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (__ratelimit(&enough_rs))
        pr_warn("%s: pid: %d, comm: %s, no enough memory for the allocation\n", "__vm_enough_memory",
                current->pid, current->comm);
    vm_unacct_memory(pages);
    return -ENOMEM;
}

void mm_compute_batch(int overcommit_policy)
{
    const unsigned int nr = max(cpumask_weight(cpu_present_mask), 1u);
    const s32 floor = static_cast<s32>(max(2 * nr, 32u));
    u64 per = totalram_pages() / nr;
    per /= overcommit_policy == OVERCOMMIT_NEVER ? 256 : 4;
    if (per > static_cast<u64>(INT_MAX))
        per = INT_MAX;
    vm_committed_as_batch = max(static_cast<s32>(per), floor);
}

int overcommit_policy_write(int policy)
{
    if (policy < OVERCOMMIT_GUESS || policy > OVERCOMMIT_NEVER)
        return -EINVAL;
    // Batch first, then fold the per-CPU parts, then switch: strict mode
    // must not start with a large per-CPU error in the counter.
    mm_compute_batch(policy);
    if (policy == OVERCOMMIT_NEVER)
        on_each_cpu(sync_overcommit_as, nullptr, true);
    sysctl_overcommit_memory = policy;
    return 0;
}

int overcommit_ratio_write(int ratio)
{
    if (ratio < 0)
        return -EINVAL;
    sysctl_overcommit_ratio = ratio;
    sysctl_overcommit_kbytes = 0;
    return 0;
}

int overcommit_kbytes_write(unsigned long kbytes)
{
    sysctl_overcommit_kbytes = kbytes;
    sysctl_overcommit_ratio = 0;
    return 0;
}

extern "C" int overcommit_init()
{
    const int err = percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL);
    if (!err)
        mm_compute_batch(sysctl_overcommit_memory);
    return err;
}
core_initcall(overcommit_init);
