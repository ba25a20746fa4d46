// Per-CPU areas. Until they are allocated every CPU's offset is 0, so
// per-CPU variables address their static copy in the image.
//
// Dynamic per-CPU memory: a request becomes one offset valid in every CPU's
// unit of a chunk; the pointer handed out is that offset expressed relative
// to the static per-CPU section, so per_cpu_ptr() works for both alike.

#include "percpu-internal.h"

#include <kovra/bug.h>
#include <kovra/dump_stack.h>
#include <kovra/kernel.h>
#include <kovra/log2.h>
#include <kovra/printk.h>
#include <kovra/string.h>

unsigned long __per_cpu_offset[NR_CPUS];

DEFINE_SPINLOCK(pcpu_lock);
DEFINE_MUTEX(pcpu_alloc_mutex);

list_head *pcpu_chunk_lists;
int pcpu_nr_slots;
int pcpu_sidelined_slot;
int pcpu_free_slot;
int pcpu_to_depopulate_slot;
pcpu_chunk *pcpu_first_chunk;
pcpu_chunk *pcpu_reserved_chunk;
int pcpu_nr_empty_pop_pages;
unsigned long pcpu_nr_populated;
int pcpu_unit_pages;
int pcpu_unit_size;
size_t pcpu_chunk_struct_size;
int pcpu_nr_units;
int pcpu_atom_size;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
const size_t *pcpu_group_sizes;
const int *pcpu_unit_map;
const unsigned long *pcpu_unit_offsets;
unsigned int pcpu_low_unit_cpu;
unsigned int pcpu_high_unit_cpu;
void *pcpu_base_addr;

namespace {

bool pcpu_atomic_alloc_failed;
int warn_limit = 10;

void *__addr_to_pcpu_ptr(unsigned long addr)
{
    return reinterpret_cast<void *>(addr - reinterpret_cast<unsigned long>(pcpu_base_addr) +
                                    reinterpret_cast<unsigned long>(__per_cpu_start));
}

unsigned long __pcpu_ptr_to_addr(const void *ptr)
{
    return reinterpret_cast<unsigned long>(ptr) + reinterpret_cast<unsigned long>(pcpu_base_addr) -
           reinterpret_cast<unsigned long>(__per_cpu_start);
}

bool pcpu_addr_in_chunk(const pcpu_chunk *chunk, unsigned long addr)
{
    if (!chunk)
        return false;
    const unsigned long base = reinterpret_cast<unsigned long>(chunk->base_addr);
    const unsigned long start = base + static_cast<unsigned long>(chunk->start_offset);
    const unsigned long end = base + (static_cast<unsigned long>(chunk->nr_pages) << PAGE_SHIFT) -
                              static_cast<unsigned long>(chunk->end_offset);
    return addr >= start && addr < end;
}

// The chunk an address of the boot layout belongs to. Chunks beyond the
// first live in vmalloc space and are found through their backing pages; this
// kernel has none of those yet.
pcpu_chunk *pcpu_chunk_addr_search(unsigned long addr) KOVRA_REQUIRES(pcpu_lock)
{
    if (pcpu_addr_in_chunk(pcpu_first_chunk, addr))
        return pcpu_first_chunk;
    if (pcpu_addr_in_chunk(pcpu_reserved_chunk, addr))
        return pcpu_reserved_chunk;
    return nullptr;
}

// A chunk taken off the lists for reclaim is back in use.
void pcpu_reintegrate_chunk(pcpu_chunk *chunk) KOVRA_REQUIRES(pcpu_lock)
{
    if (!chunk->isolated)
        return;
    chunk->isolated = false;
    pcpu_nr_empty_pop_pages += chunk->nr_empty_pop_pages;
    pcpu_chunk_relocate(chunk, -1);
}

// New chunks are congruent sets of vmalloc areas; until vmalloc space
// exists the boot chunks are all there is, and a request that does not fit
// them fails.
pcpu_chunk *pcpu_create_chunk(gfp_t)
{
    return nullptr;
}

struct pcpu_request {
    size_t size;
    size_t align;
    int bits;
    size_t bit_align;
    bool reserved;
    bool is_atomic;
    gfp_t pcpu_gfp;
};

// Place the request in a chunk: the reserved chunk when asked, else the
// first chunk with room, scanning from the slot of the request's size.
// Returns the byte offset (and the chunk) or a failure reason.
int pcpu_place_area(const pcpu_request &req, pcpu_chunk **chunkp, const char **err)
    KOVRA_REQUIRES(pcpu_lock)
{
    if (req.reserved && pcpu_reserved_chunk) {
        pcpu_chunk *chunk = pcpu_reserved_chunk;
        int off = pcpu_find_block_fit(chunk, req.bits, req.bit_align, req.is_atomic);
        if (off >= 0)
            off = pcpu_alloc_area(chunk, req.bits, req.bit_align, off);
        if (off < 0) {
            *err = "alloc from reserved chunk failed";
            return -1;
        }
        *chunkp = chunk;
        return off;
    }

    for (int slot = pcpu_size_to_slot(static_cast<int>(req.size)); slot <= pcpu_free_slot; slot++) {
        list_head *head = &pcpu_chunk_lists[slot];
        list_head *pos, *next;
        list_for_each_safe(pos, next, head) {
            pcpu_chunk *chunk = list_entry(pos, pcpu_chunk, list);
            int off = pcpu_find_block_fit(chunk, req.bits, req.bit_align, req.is_atomic);
            if (off < 0) {
                // Nearly full chunks that fail once drop to slot 0, where
                // the scans of later requests never look.
                if (slot < PCPU_SLOT_FAIL_THRESHOLD)
                    __pcpu_chunk_move(chunk, 0, false);
                continue;
            }
            off = pcpu_alloc_area(chunk, req.bits, req.bit_align, off);
            if (off >= 0) {
                pcpu_reintegrate_chunk(chunk);
                *chunkp = chunk;
                return off;
            }
        }
    }
    *err = nullptr;
    return -1;
}

void pcpu_alloc_failed(const pcpu_request &req, const char *err)
{
    if (!req.is_atomic && !(req.pcpu_gfp & __GFP_NOWARN) && warn_limit) {
        pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", req.size,
                req.align, req.is_atomic, err);
        dump_stack();
        if (!--warn_limit)
            pr_info("percpu: limit reached, disable warning\n");
    }
    // The balance work that refills the reserve for atomic requests reads
    // this once it runs.
    if (req.is_atomic)
        pcpu_atomic_alloc_failed = true;
}

void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp) KOVRA_NO_TSA
{
    pcpu_request req{};
    req.reserved = reserved;
    req.pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
    req.is_atomic = !gfpflags_allow_blocking(gfp);
    const bool do_warn = !(gfp & __GFP_NOWARN);

    if (unlikely(align < PCPU_MIN_ALLOC_SIZE))
        align = PCPU_MIN_ALLOC_SIZE;
    size = ALIGN_UP(size, PCPU_MIN_ALLOC_SIZE);

    if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || !is_power_of_2(align))) {
        WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
        return nullptr;
    }
    req.size = size;
    req.align = align;
    req.bits = static_cast<int>(size >> PCPU_MIN_ALLOC_SHIFT);
    req.bit_align = align >> PCPU_MIN_ALLOC_SHIFT;

    if (!req.is_atomic) {
        if (gfp & __GFP_NOFAIL)
            mutex_lock(&pcpu_alloc_mutex);
        else if (mutex_lock_killable(&pcpu_alloc_mutex))
            return nullptr;
    }

    pcpu_chunk *chunk = nullptr;
    const char *err = nullptr;
    int off;
    for (;;) {
        spin_lock(&pcpu_lock);
        off = pcpu_place_area(req, &chunk, &err);
        spin_unlock(&pcpu_lock);
        if (off >= 0 || err)
            break;
        if (req.is_atomic) {
            err = "atomic alloc failed, no space left";
            break;
        }
        if (list_empty(&pcpu_chunk_lists[pcpu_free_slot])) {
            pcpu_chunk *fresh = pcpu_create_chunk(req.pcpu_gfp);
            if (!fresh) {
                err = "failed to allocate new chunk";
                break;
            }
            spin_guard g(&pcpu_lock);
            pcpu_chunk_relocate(fresh, -1);
        }
    }

    // The boot chunks are populated whole, so there are no pages to back
    // before the area is handed out.
    if (!req.is_atomic)
        mutex_unlock(&pcpu_alloc_mutex);

    if (off < 0) {
        pcpu_alloc_failed(req, err);
        return nullptr;
    }

    unsigned int cpu;
    for_each_possible_cpu(cpu)
        memset(reinterpret_cast<void *>(pcpu_chunk_addr(chunk, cpu, 0) + static_cast<unsigned long>(off)), 0, size);

    return __addr_to_pcpu_ptr(reinterpret_cast<unsigned long>(chunk->base_addr) +
                              static_cast<unsigned long>(off));
}

} // namespace

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
    return pcpu_alloc(size, align, false, gfp);
}

void *__alloc_percpu(size_t size, size_t align)
{
    return pcpu_alloc(size, align, false, GFP_KERNEL);
}

void *__alloc_reserved_percpu(size_t size, size_t align)
{
    return pcpu_alloc(size, align, true, GFP_KERNEL);
}

void free_percpu(void *ptr)
{
    if (!ptr)
        return;

    const unsigned long addr = __pcpu_ptr_to_addr(ptr);
    spin_guard g(&pcpu_lock);
    pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
    // A pointer that no chunk owns was never handed out: touching any map
    // for it would corrupt a neighbour.
    if (WARN_ON_ONCE(!chunk))
        return;
    pcpu_free_area(chunk, static_cast<int>(addr - reinterpret_cast<unsigned long>(chunk->base_addr)));
}

bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr)
{
    const unsigned long static_size = static_cast<unsigned long>(__per_cpu_end - __per_cpu_start);
    const unsigned long base = reinterpret_cast<unsigned long>(__per_cpu_start);
    // CPU 0 is the boot CPU.
    const unsigned long boot_start = base + __per_cpu_offset[0];

    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        const unsigned long start = base + __per_cpu_offset[cpu];
        if (addr >= start && addr < start + static_size) {
            if (can_addr)
                *can_addr = addr - start + boot_start;
            return true;
        }
    }
    return false;
}

bool is_kernel_percpu_address(unsigned long addr)
{
    return __is_kernel_percpu_address(addr, nullptr);
}

unsigned long pcpu_nr_pages()
{
    return pcpu_nr_populated * static_cast<unsigned long>(pcpu_nr_units);
}

#ifdef KOVRA_HOST
void pcpu_host_reset()
{
    pcpu_chunk_lists = nullptr;
    pcpu_first_chunk = nullptr;
    pcpu_reserved_chunk = nullptr;
    pcpu_nr_empty_pop_pages = 0;
    pcpu_nr_populated = 0;
    pcpu_base_addr = nullptr;
    pcpu_atomic_alloc_failed = false;
    warn_limit = 10;
    for (unsigned long &off : __per_cpu_offset)
        off = 0;
}
#endif
