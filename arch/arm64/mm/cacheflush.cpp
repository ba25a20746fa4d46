// Range cache maintenance, the lazy instruction-cache synchronisation of
// user pages (the data-cache-clean page flag), page copies for
// copy-on-write and the non-coherent DMA and persistent-memory hooks.

#include <kovra/bug.h>
#include <kovra/device.h>
#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <asm/cacheflush.h>
#include <asm/cpucaps.h>
#include <asm/pgtable-hwdef.h>

#include "cache_ops.h"

namespace {

// The largest cache line the DMA layer is built for.
constexpr int ARCH_DMA_MINALIGN = 128;
constexpr unsigned long VM_EXEC_FLAG = 0x4;

unsigned long dcache_line() { return 4UL << ((cache_type_ctr() >> 16) & 0xf); }
unsigned long icache_line() { return 4UL << (cache_type_ctr() & 0xf); }
int cache_writeback_granule() { return static_cast<int>((cache_type_ctr() >> 24) & 0xf); }

bool has_idc() { return cache_cpu_has(ARM64_HAS_CACHE_IDC); }
bool has_dic() { return cache_cpu_has(ARM64_HAS_CACHE_DIC); }

// CPUs with the clean-cache erratum get clean-and-invalidate instead.
cache_dc_op clean_op(cache_dc_op op)
{
    return cache_cpu_has(ARM64_WORKAROUND_CLEAN_CACHE) ? CACHE_DC_CIVAC : op;
}

void dc_range(cache_dc_op op, unsigned long start, unsigned long end)
{
    const unsigned long line = dcache_line();
    for (unsigned long p = start & ~(line - 1); p < end; p += line)
        cache_dc(op, p);
}

void ic_range(unsigned long start, unsigned long end)
{
    const unsigned long line = icache_line();
    for (unsigned long p = start & ~(line - 1); p < end; p += line)
        cache_ic_ivau(p);
}

void clean_pou_pass(unsigned long start, unsigned long end)
{
    if (has_idc()) {
        cache_barrier(CACHE_DSB_ISHST);
        return;
    }
    dc_range(clean_op(CACHE_DC_CVAU), start, end);
    cache_barrier(CACHE_DSB_ISH);
}

void inval_icache_pass(unsigned long start, unsigned long end)
{
    if (!has_dic())
        ic_range(start, end);
}

void finish_icache()
{
    if (!has_dic())
        cache_barrier(CACHE_DSB_ISH);
    cache_barrier(CACHE_ISB);
}

struct page *dcache_flag_page(struct page *page)
{
    return compound_head(page);
}

} // namespace

void caches_clean_inval_pou(unsigned long start, unsigned long end)
{
    clean_pou_pass(start, end);
    inval_icache_pass(start, end);
    finish_icache();
}

int caches_clean_inval_user_pou(unsigned long start, unsigned long end)
{
    if (has_idc()) {
        cache_barrier(CACHE_DSB_ISHST);
    } else {
        if (cache_user_dc_cvau(start, end, dcache_line()))
            return -EFAULT;
        cache_barrier(CACHE_DSB_ISH);
    }
    if (!has_dic() && cache_user_ic_ivau(start, end, icache_line()))
        return -EFAULT;
    finish_icache();
    return 0;
}

void icache_inval_pou(unsigned long start, unsigned long end)
{
    inval_icache_pass(start, end);
    finish_icache();
}

void dcache_clean_inval_poc(unsigned long start, unsigned long end)
{
    dc_range(CACHE_DC_CIVAC, start, end);
    cache_barrier(CACHE_DSB_SY);
}

void dcache_clean_pou(unsigned long start, unsigned long end)
{
    clean_pou_pass(start, end);
}

// Partial lines at either end hold someone else's data too: write them back
// rather than discard them.
void dcache_inval_poc(unsigned long start, unsigned long end)
{
    const unsigned long line = dcache_line(), mask = line - 1;
    if (end & mask) {
        end &= ~mask;
        cache_dc(CACHE_DC_CIVAC, end);
    }
    if (start & mask) {
        start &= ~mask;
        cache_dc(CACHE_DC_CIVAC, start);
        start += line;
    }
    for (unsigned long p = start; p < end; p += line)
        cache_dc(CACHE_DC_IVAC, p);
    cache_barrier(CACHE_DSB_SY);
}

void dcache_clean_poc(unsigned long start, unsigned long end)
{
    dc_range(clean_op(CACHE_DC_CVAC), start, end);
    cache_barrier(CACHE_DSB_SY);
}

void dcache_clean_pop(unsigned long start, unsigned long end)
{
    if (!cache_cpu_has_dcpop()) {
        dcache_clean_poc(start, end);
        return;
    }
    dc_range(clean_op(CACHE_DC_CVAP), start, end);
    cache_barrier(CACHE_DSB_SY);
}

void copy_highpage(struct page *to, struct page *from)
{
    copy_page(page_address(to), page_address(from));
}

void copy_user_highpage(struct page *to, struct page *from, unsigned long, vm_area_struct *)
{
    copy_highpage(to, from);
    flush_dcache_page(to);
}

void flush_dcache_page(struct page *page)
{
    struct page *head = dcache_flag_page(page);
    if (test_page_flag(head, PG_dcache_clean))
        __atomic_fetch_and(&head->flags, ~(1UL << PG_dcache_clean), __ATOMIC_RELAXED);
}

void sync_icache_aliases(unsigned long start, unsigned long end)
{
    if (cache_icache_is_aliasing()) {
        dcache_clean_pou(start, end);
        if (!has_dic()) {
            cache_ic_ialluis();
            cache_barrier(CACHE_DSB_ISH);
        }
    } else {
        // Cross-CPU synchronisation is not needed: a user thread cannot run
        // code from this page before the entry is installed.
        caches_clean_inval_pou(start, end);
    }
}

void __sync_icache_dcache(u64 pte)
{
    struct page *head = dcache_flag_page(pfn_to_page((pte & PTE_ADDR_MASK) >> PAGE_SHIFT));
    if (test_page_flag(head, PG_dcache_clean))
        return;
    const auto start = reinterpret_cast<unsigned long>(page_address(head));
    sync_icache_aliases(start, start + (PAGE_SIZE << compound_order(head)));
    __atomic_fetch_or(&head->flags, 1UL << PG_dcache_clean, __ATOMIC_RELAXED);
}

void copy_to_user_page(vm_area_struct *vma, struct page *, unsigned long, void *dst, const void *src,
                       unsigned long len)
{
    memcpy(dst, src, len);
    if (vma->vm_flags & VM_EXEC_FLAG) {
        const auto start = reinterpret_cast<unsigned long>(dst);
        sync_icache_aliases(start, start + len);
    }
}

void arch_wb_cache_pmem(void *addr, size_t size)
{
    // Order against earlier non-cacheable writes.
    cache_barrier(CACHE_DMB_OSH);
    const auto start = reinterpret_cast<unsigned long>(addr);
    dcache_clean_pop(start, start + size);
}

void arch_invalidate_pmem(void *addr, size_t size)
{
    const auto start = reinterpret_cast<unsigned long>(addr);
    dcache_inval_poc(start, start + size);
}

void arch_sync_dma_for_device(phys_addr_t paddr, size_t size, int)
{
    const auto start = reinterpret_cast<unsigned long>(phys_to_virt(paddr));
    dcache_clean_poc(start, start + size);
}

void arch_sync_dma_for_cpu(phys_addr_t paddr, size_t size, int dir)
{
    if (dir == DMA_TO_DEVICE)
        return;
    const auto start = reinterpret_cast<unsigned long>(phys_to_virt(paddr));
    dcache_inval_poc(start, start + size);
}

void arch_dma_prep_coherent(struct page *page, size_t size)
{
    const auto start = reinterpret_cast<unsigned long>(page_address(page));
    dcache_clean_inval_poc(start, start + size);
}

void arch_setup_dma_ops(struct device *dev, u64, u64, bool, bool coherent)
{
    const int cls = cache_writeback_granule() ? 4 << cache_writeback_granule() : 0;
    if (cls > ARCH_DMA_MINALIGN && !coherent) {
        add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
        WARN(1, "%s %s: ARCH_DMA_MINALIGN smaller than CTR_EL0.CWG (%d < %d)", dev_driver_string(dev),
             dev_name(dev), ARCH_DMA_MINALIGN, cls);
    }
    dev->dma_coherent = coherent;
}
