// Contiguous memory areas: ranges reserved at boot and given to the buddy
// allocator as "CMA" pageblocks, which only movable allocations may use, so
// that a range can later be emptied and handed out whole.

#define pr_fmt(fmt) "cma: " fmt

#include "internal.h"

#include <kovra/bitmap.h>
#include <kovra/bug.h>
#include <kovra/cma.h>
#include <kovra/cmdline.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/page-isolation.h>
#include <kovra/printk.h>
#include <kovra/ratelimit.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/vmstat.h>
#include <kovra/vsprintf.h>

struct cma cma_areas[MAX_CMA_AREAS];
unsigned int cma_area_count;
unsigned long totalcma_pages;
// Serialises the emptying of ranges: one contiguous allocation at a time.
static DEFINE_MUTEX(cma_mutex);

constexpr phys_addr_t size_1m = 1UL << 20;
constexpr phys_addr_t size_4g = 1UL << 32;

phys_addr_t cma_get_base(const struct cma *cma) { return PFN_PHYS(cma->base_pfn); }
unsigned long cma_get_size(const struct cma *cma) { return cma->count << PAGE_SHIFT; }
const char *cma_get_name(const struct cma *cma) { return cma->name; }
void cma_reserve_pages_on_error(struct cma *cma) { cma->reserve_pages_on_error = true; }

static unsigned long cma_bitmap_aligned_mask(const struct cma *cma, unsigned int align_order)
{
    if (align_order <= cma->order_per_bit)
        return 0;
    return (1UL << (align_order - cma->order_per_bit)) - 1;
}

// The bit offset that makes the page frame, not the bit index, aligned.
static unsigned long cma_bitmap_aligned_offset(const struct cma *cma, unsigned int align_order)
{
    return (cma->base_pfn & ((1UL << align_order) - 1)) >> cma->order_per_bit;
}

static unsigned long cma_bitmap_maxno(const struct cma *cma)
{
    return cma->count >> cma->order_per_bit;
}

static unsigned long cma_bitmap_pages_to_bits(const struct cma *cma, unsigned long pages)
{
    return ALIGN_UP(pages, 1UL << cma->order_per_bit) >> cma->order_per_bit;
}

static void cma_clear_bitmap(struct cma *cma, unsigned long pfn, unsigned long count)
{
    const unsigned long bitmap_no = (pfn - cma->base_pfn) >> cma->order_per_bit;
    const unsigned long bitmap_count = cma_bitmap_pages_to_bits(cma, count);
    const unsigned long flags = spin_lock_irqsave(&cma->lock);
    bitmap_clear(cma->bitmap, static_cast<unsigned int>(bitmap_no),
                 static_cast<unsigned int>(bitmap_count));
    spin_unlock_irqrestore(&cma->lock, flags);
}

void init_cma_reserved_pageblock(struct page *page)
{
    struct page *p = page;
    for (unsigned long i = 0; i < pageblock_nr_pages; i++, p++) {
        __ClearPageReserved(p);
        set_page_count(p, 0);
    }
    set_pageblock_migratetype(page, MIGRATE_CMA);
    set_page_refcounted(page);
    __free_pages(page, PAGEBLOCK_ORDER);
    adjust_managed_page_count(page, static_cast<long>(pageblock_nr_pages));
    page_zone(page)->cma_pages += pageblock_nr_pages;
}

static void cma_activate_area(struct cma *cma)
{
    const unsigned long end_pfn = cma->base_pfn + cma->count;
    cma->bitmap = bitmap_zalloc(static_cast<unsigned int>(cma_bitmap_maxno(cma)), GFP_KERNEL);
    if (!cma->bitmap)
        goto out_error;

    {
        // Every page must have a descriptor and lie in the zone of the
        // first; a page without one fails the area rather than be touched.
        struct zone *zone = nullptr;
        for (unsigned long pfn = cma->base_pfn; pfn < end_pfn; pfn++) {
            if (WARN_ON_ONCE(!pfn_valid(pfn)) ||
                (zone && page_zone(pfn_to_page(pfn)) != zone)) {
                bitmap_free(cma->bitmap);
                cma->bitmap = nullptr;
                goto out_error;
            }
            zone = page_zone(pfn_to_page(pfn));
        }
    }
    for (unsigned long pfn = cma->base_pfn; pfn < end_pfn; pfn += pageblock_nr_pages)
        init_cma_reserved_pageblock(pfn_to_page(pfn));
    spin_lock_init(&cma->lock);
    return;

out_error:
    // The pages go to the buddy allocator as ordinary memory instead.
    if (!cma->reserve_pages_on_error) {
        for (unsigned long pfn = cma->base_pfn; pfn < end_pfn; pfn++) {
            if (!pfn_valid(pfn))
                continue;
            struct page *page = pfn_to_page(pfn);
            __ClearPageReserved(page);
            init_page_count(page);
            __free_pages(page, 0);
            adjust_managed_page_count(page, 1);
        }
    }
    totalcma_pages -= cma->count;
    cma->count = 0;
    pr_err("CMA area %s could not be activated\n", cma->name);
}

extern "C" int cma_init_reserved_areas()
{
    for (unsigned int i = 0; i < cma_area_count; i++)
        cma_activate_area(&cma_areas[i]);
    return 0;
}
#ifndef KOVRA_HOST
core_initcall(cma_init_reserved_areas);
#endif

int cma_init_reserved_mem(phys_addr_t base, phys_addr_t size, unsigned int order_per_bit,
                          const char *name, struct cma **res_cma)
{
    if (cma_area_count == MAX_CMA_AREAS) {
        pr_err("Not enough slots for CMA reserved regions!\n");
        return -ENOSPC;
    }
    if (!size || !memblock_is_region_reserved(base, size))
        return -EINVAL;
    if (!IS_ALIGNED(base | size, CMA_MIN_ALIGNMENT_BYTES))
        return -EINVAL;

    struct cma *cma = &cma_areas[cma_area_count];
    if (name)
        strscpy(cma->name, name, CMA_MAX_NAME);
    else
        snprintf(cma->name, CMA_MAX_NAME, "cma%d\n", static_cast<int>(cma_area_count));
    cma->base_pfn = PFN_DOWN(base);
    cma->count = size >> PAGE_SHIFT;
    cma->order_per_bit = order_per_bit;
    *res_cma = cma;
    cma_area_count++;
    totalcma_pages += cma->count;
    return 0;
}

// Finds room for a freely placed area on @nid below @limit; 0 when none.
static phys_addr_t cma_place(phys_addr_t size, phys_addr_t alignment, phys_addr_t base,
                             phys_addr_t *limit, phys_addr_t highmem_start, int nid)
{
    phys_addr_t addr = 0;
    if (base < highmem_start && *limit > highmem_start) {
        addr = memblock_alloc_range_nid(size, alignment, highmem_start, *limit, nid, true);
        *limit = highmem_start;
    }
    // Above 4 GiB first, so that memory for 32-bit devices stays free.
    if (!addr && !memblock_bottom_up() && memblock_end_of_DRAM() >= size_4g + size) {
        memblock_set_bottom_up(true);
        addr = memblock_alloc_range_nid(size, alignment, size_4g, *limit, nid, true);
        memblock_set_bottom_up(false);
    }
    if (!addr)
        addr = memblock_alloc_range_nid(size, alignment, base, *limit, nid, true);
    return addr;
}

int cma_declare_contiguous_nid(phys_addr_t base, phys_addr_t size, phys_addr_t limit,
                               phys_addr_t alignment, unsigned int order_per_bit, bool fixed,
                               const char *name, struct cma **res_cma, int nid)
{
    const phys_addr_t memblock_end = memblock_end_of_DRAM();
    // The linear map covers all of RAM: its boundary is the end of RAM.
    const phys_addr_t highmem_start = memblock_end;
    int ret;

    pr_debug("%s(size %pa, base %pa, limit %pa alignment %pa)\n", __func__, &size, &base,
             &limit, &alignment);
    if (cma_area_count == MAX_CMA_AREAS) {
        pr_err("Not enough slots for CMA reserved regions!\n");
        return -ENOSPC;
    }
    if (!size)
        return -EINVAL;
    if (alignment && (alignment & (alignment - 1)))
        return -EINVAL;

    alignment = max(alignment, static_cast<phys_addr_t>(CMA_MIN_ALIGNMENT_BYTES));
    if (fixed && (base & (alignment - 1))) {
        pr_err("Region at %pa must be aligned to %pa bytes\n", &base, &alignment);
        ret = -EINVAL;
        goto err;
    }
    base = ALIGN_UP(base, alignment);
    size = ALIGN_UP(size, alignment);
    limit &= ~(alignment - 1);
    if (!base)
        fixed = false;
    if ((size >> PAGE_SHIFT) & ((1UL << order_per_bit) - 1))
        return -EINVAL;

    if (fixed && base < highmem_start && base + size > highmem_start) {
        pr_err("Region at %pa defined on low/high memory boundary (%pa)\n", &base, &highmem_start);
        ret = -EINVAL;
        goto err;
    }
    if (limit == 0 || limit > memblock_end)
        limit = memblock_end;
    if (base + size > limit) {
        pr_err("Size (%pa) of region at %pa exceeds limit (%pa)\n", &size, &base, &limit);
        ret = -EINVAL;
        goto err;
    }

    if (fixed) {
        if (memblock_is_region_reserved(base, size) || memblock_reserve(base, size) < 0) {
            ret = -EBUSY;
            goto err;
        }
    } else {
        const phys_addr_t addr = cma_place(size, alignment, base, &limit, highmem_start, nid);
        if (!addr) {
            ret = -ENOMEM;
            goto err;
        }
        base = addr;
    }

    ret = cma_init_reserved_mem(base, size, order_per_bit, name, res_cma);
    if (ret) {
        memblock_phys_free(base, size);
        goto err;
    }
    pr_info("Reserved %ld MiB at %pa\n", static_cast<long>(size / size_1m), &base);
    return 0;
err:
    pr_err("Failed to reserve %ld MiB\n", static_cast<long>(size / size_1m));
    return ret;
}

// At most 10 failure reports per 5 seconds.
static DEFINE_RATELIMIT_STATE(cma_fail_rs, 5 * HZ, 10);

struct page *cma_alloc(struct cma *cma, unsigned long count, unsigned int align, bool no_warn)
{
    struct page *page = nullptr;
    int ret = -ENOMEM;

    if (!cma || !cma->count || !cma->bitmap)
        goto out;
    pr_debug("%s(cma %p, count %lu, align %d)\n", __func__, cma, count, align);
    if (!count)
        goto out;

    {
        const unsigned long mask = cma_bitmap_aligned_mask(cma, align);
        const unsigned long offset = cma_bitmap_aligned_offset(cma, align);
        const unsigned long bitmap_maxno = cma_bitmap_maxno(cma);
        const unsigned long bitmap_count = cma_bitmap_pages_to_bits(cma, count);
        if (bitmap_count > bitmap_maxno)
            goto out;

        for (unsigned long start = 0;;) {
            unsigned long flags = spin_lock_irqsave(&cma->lock);
            const unsigned long bitmap_no = bitmap_find_next_zero_area_off(
                cma->bitmap, bitmap_maxno, start, static_cast<unsigned int>(bitmap_count), mask,
                offset);
            if (bitmap_no >= bitmap_maxno) {
                spin_unlock_irqrestore(&cma->lock, flags);
                ret = -ENOMEM;
                break;
            }
            bitmap_set(cma->bitmap, static_cast<unsigned int>(bitmap_no),
                       static_cast<unsigned int>(bitmap_count));
            spin_unlock_irqrestore(&cma->lock, flags);

            const unsigned long pfn = cma->base_pfn + (bitmap_no << cma->order_per_bit);
            mutex_lock(&cma_mutex);
            ret = alloc_contig_range(pfn, pfn + count, MIGRATE_CMA,
                                     GFP_KERNEL | (no_warn ? __GFP_NOWARN : 0));
            mutex_unlock(&cma_mutex);
            if (ret == 0) {
                page = pfn_to_page(pfn);
                break;
            }
            cma_clear_bitmap(cma, pfn, count);
            if (ret != -EBUSY)
                break;
            pr_debug("%s(): memory range at %p is busy, retrying\n", __func__, pfn_to_page(pfn));
            start = bitmap_no + mask + 1;
        }
    }
    if (ret && !no_warn && __ratelimit(&cma_fail_rs))
        pr_err("%s: %s: alloc failed, req-size: %lu pages, ret: %d\n", "cma_alloc", cma->name,
               count, ret);
out:
    count_vm_event(page ? CMA_ALLOC_SUCCESS : CMA_ALLOC_FAIL);
    return page;
}

// The whole range must lie in the area: a count running past its end would
// free pages of others and clear bits past the bitmap.
bool cma_pages_valid(struct cma *cma, const struct page *pages, unsigned long count)
{
    if (!cma || !pages)
        return false;
    const unsigned long pfn = page_to_pfn(pages);
    return pfn >= cma->base_pfn && pfn < cma->base_pfn + cma->count &&
           count <= cma->base_pfn + cma->count - pfn;
}

bool cma_release(struct cma *cma, const struct page *pages, unsigned long count)
{
    if (!cma_pages_valid(cma, pages, count))
        return false;
    const unsigned long pfn = page_to_pfn(pages);
    free_contig_range(pfn, count);
    cma_clear_bitmap(cma, pfn, count);
    return true;
}

int cma_for_each_area(int (*it)(struct cma *cma, void *data), void *data)
{
    for (unsigned int i = 0; i < cma_area_count; i++) {
        const int ret = it(&cma_areas[i], data);
        if (ret)
            return ret;
    }
    return 0;
}

// The default area: "cma=size[@base[-limit]]".
struct cma *dma_contiguous_default_area;
static phys_addr_t size_cmdline, base_cmdline, limit_cmdline;
static bool size_cmdline_set;

static int early_cma(char *p)
{
    if (!p)
        return -EINVAL;
    size_cmdline = memparse(p, &p);
    size_cmdline_set = true;
    if (*p != '@')
        return 0;
    base_cmdline = memparse(p + 1, &p);
    if (*p != '-') {
        limit_cmdline = base_cmdline + size_cmdline;
        return 0;
    }
    limit_cmdline = memparse(p + 1, &p);
    return 0;
}
early_param("cma", early_cma);

void dma_contiguous_reserve(phys_addr_t limit)
{
    if (!size_cmdline_set || !size_cmdline)
        return;
    if (limit_cmdline && (!limit || limit_cmdline < limit))
        limit = limit_cmdline;
    cma_declare_contiguous_nid(base_cmdline, size_cmdline, limit, 0, 0, base_cmdline != 0,
                               "reserved", &dma_contiguous_default_area, NUMA_NO_NODE);
}

#ifdef KOVRA_HOST
void cma_host_reset()
{
    for (unsigned int i = 0; i < cma_area_count; i++)
        bitmap_free(cma_areas[i].bitmap);
    memset(cma_areas, 0, sizeof(cma_areas));
    cma_area_count = 0;
    totalcma_pages = 0;
    dma_contiguous_default_area = nullptr;
    size_cmdline = base_cmdline = limit_cmdline = 0;
    size_cmdline_set = false;
}
#endif
