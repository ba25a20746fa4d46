// Cache maintenance by virtual address over [start, end), keeping
// instruction fetch coherent with data writes, and the architecture hooks of
// non-coherent DMA and persistent memory.
#pragma once

#include <kovra/types.h>

struct page;
struct device;
struct vm_area_struct;

// The per-page flag: the page's contents are visible to instruction fetch.
#define PG_dcache_clean PG_arch_1

void caches_clean_inval_pou(unsigned long start, unsigned long end);
// 0, or -EFAULT when a user address faults.
int caches_clean_inval_user_pou(unsigned long start, unsigned long end);
void icache_inval_pou(unsigned long start, unsigned long end);
void dcache_clean_inval_poc(unsigned long start, unsigned long end);
void dcache_clean_pou(unsigned long start, unsigned long end);
void dcache_inval_poc(unsigned long start, unsigned long end);
void dcache_clean_poc(unsigned long start, unsigned long end);
void dcache_clean_pop(unsigned long start, unsigned long end);

// Kernel text written as data (no cross-CPU synchronisation).
static inline void flush_icache_range(unsigned long start, unsigned long end)
{
    caches_clean_inval_pou(start, end);
}

extern "C" void copy_page(void *to, const void *from);
extern "C" void clear_page(void *to);
void copy_highpage(struct page *to, struct page *from);
void copy_user_highpage(struct page *to, struct page *from, unsigned long vaddr, vm_area_struct *vma);

void flush_dcache_page(struct page *page);
void __sync_icache_dcache(u64 pte);
void sync_icache_aliases(unsigned long start, unsigned long end);
void copy_to_user_page(vm_area_struct *vma, struct page *page, unsigned long uaddr, void *dst,
                       const void *src, unsigned long len);

void arch_wb_cache_pmem(void *addr, size_t size);
void arch_invalidate_pmem(void *addr, size_t size);

// DMA directions as the mapping layer passes them.
#define DMA_TO_DEVICE 1
void arch_sync_dma_for_device(phys_addr_t paddr, size_t size, int dir);
void arch_sync_dma_for_cpu(phys_addr_t paddr, size_t size, int dir);
void arch_dma_prep_coherent(struct page *page, size_t size);
void arch_setup_dma_ops(struct device *dev, u64 dma_base, u64 size, bool iommu, bool coherent);
