#include "vmalloc_env.h"
#include "../../../mm/vmalloc_internal.h"

#include <kovra/panic.h>
#include <kovra/sched.h>
#include <kovra/workqueue.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {
thread_local task_struct vmalloc_task;
std::map<unsigned long, page *> ptes;
unsigned int last_shift;
int tlb_flushes, queued_work;
std::pair<unsigned long, unsigned long> last_flush;
} // namespace

task_struct *get_current() { return &vmalloc_task; }

// Slab corruption reports taint the kernel; the host has nothing to taint.
void add_taint(unsigned int, lockdep_ok) {}
const char *print_tainted() { return "Not tainted"; }

void get_random_bytes(void *buf, size_t len)
{
    slab_test_random_bytes(buf, len);
}

void panic(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    std::abort();
}

workqueue *system_unbound_wq;
// Work runs at once, in the caller, unless the caller is inside a purge
// (which the work would wait for).
bool queue_work_on(int, workqueue *, work_item *work)
{
    queued_work++;
    if (mutex_trylock(&vmap_purge_lock)) {
        mutex_unlock(&vmap_purge_lock);
        work->func(work);
    }
    return true;
}

std::map<unsigned long, page *> &host_kernel_ptes() { return ptes; }
unsigned int host_last_map_shift() { return last_shift; }
int host_take_tlb_flushes() { return std::exchange(tlb_flushes, 0); }
int host_take_queued_work() { return std::exchange(queued_work, 0); }

int vmap_pages_range_noflush(unsigned long addr, unsigned long end, u64, page **pages,
                             unsigned int page_shift)
{
    last_shift = page_shift;
    for (unsigned long a = addr, i = 0; a < end; a += PAGE_SIZE, i++) {
        if (!pages[i] || ptes.count(a))
            return -ENOMEM;
        ptes[a] = pages[i];
    }
    return 0;
}

void vunmap_range_noflush(unsigned long start, unsigned long end)
{
    ptes.erase(ptes.lower_bound(start), ptes.lower_bound(end));
}

page *vmalloc_to_page(const void *addr)
{
    const auto it = ptes.find(reinterpret_cast<unsigned long>(addr) & PAGE_MASK);
    return it == ptes.end() ? nullptr : it->second;
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    tlb_flushes++;
    last_flush = {start, end};
}
std::pair<unsigned long, unsigned long> host_last_tlb_flush() { return last_flush; }
u64 vmalloc_page_kernel_prot() { return 0x00E8000000000703UL; }
u64 pgprot_nx(u64 prot) { return prot | (1UL << 53); }
void vmap_cond_resched_lock(spinlock_t *) {}
int __printk_ratelimit(const char *) { return 1; }

// kvmalloc without its vmalloc half: the host cannot touch vmalloc memory.
void *kvzalloc(size_t size, gfp_t flags)
{
    return kzalloc(size, flags);
}

void kvfree(const void *p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

vm_struct host_early_fixed, host_early_placed;

void vmalloc_env_boot()
{
    static bool booted = [] {
        slab_env_boot();
        // One area at a fixed place, one placed by the allocator below it.
        host_early_fixed.addr = reinterpret_cast<void *>(VMALLOC_START + (1UL << 20));
        host_early_fixed.size = 1UL << 20;
        vm_area_add_early(&host_early_fixed);
        host_early_placed.size = 64UL << 10;
        vm_area_register_early(&host_early_placed, PAGE_SIZE);
        vmalloc_init();
        kovra_take_log();
        return true;
    }();
    (void)booted;
}
