// Dynamic per-CPU memory: chunks, their allocation maps and block hints, and
// the first-chunk layout shared by the allocator's files.
#pragma once

#include <kovra/compiler.h>
#include <kovra/cpumask.h>
#include <kovra/list.h>
#include <kovra/mm.h>
#include <kovra/percpu.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>

#ifndef offset_in_page
#define offset_in_page(p) (reinterpret_cast<unsigned long>(p) & ~PAGE_MASK)
#endif

// One bitmap bit per 4-byte granule; one metadata block per page of a unit.
constexpr size_t PCPU_MIN_ALLOC_SHIFT = 2;
constexpr size_t PCPU_MIN_ALLOC_SIZE = 1 << PCPU_MIN_ALLOC_SHIFT;
constexpr int PCPU_BITMAP_BLOCK_SIZE = PAGE_SIZE;
constexpr int PCPU_BITMAP_BLOCK_BITS = PCPU_BITMAP_BLOCK_SIZE >> PCPU_MIN_ALLOC_SHIFT;
constexpr int PCPU_SLOT_BASE_SHIFT = 5;
constexpr int PCPU_SLOT_FAIL_THRESHOLD = 3;
constexpr int PCPU_EMPTY_POP_PAGES_LOW = 2;
constexpr int PCPU_EMPTY_POP_PAGES_HIGH = 4;

constexpr size_t PCPU_MIN_UNIT_SIZE = 32 << 10;
constexpr size_t PERCPU_DYNAMIC_EARLY_SIZE = 12 << 10;
constexpr size_t PERCPU_MODULE_RESERVE = 8 << 10;
constexpr size_t PERCPU_DYNAMIC_RESERVE = 28 << 10;
constexpr int LOCAL_DISTANCE = 10;
constexpr int REMOTE_DISTANCE = 20;
// A unit of a CPU map that belongs to no CPU: one past the highest CPU.
constexpr unsigned int PCPU_NO_CPU = NR_CPUMASK_BITS;

// Hints of one 1024-bit block, or of a whole chunk; all counted in bits.
struct pcpu_block_md {
    int scan_hint;
    int scan_hint_start;
    int contig_hint;
    int contig_hint_start;
    int left_free;
    int right_free;
    int first_free;
    int nr_bits;
};

struct pcpu_chunk {
    list_head list;
    int free_bytes;
    pcpu_block_md chunk_md;
    void *base_addr;
    unsigned long *alloc_map;
    unsigned long *bound_map;
    pcpu_block_md *md_blocks;
    void *data;
    bool immutable;
    bool isolated;
    int start_offset;
    int end_offset;
    void **obj_cgroups;
    int nr_pages;
    int nr_populated;
    int nr_empty_pop_pages;
    unsigned long populated[];
};

struct pcpu_group_info {
    int nr_units;
    unsigned long base_offset;
    unsigned int *cpu_map;
};

struct pcpu_alloc_info {
    size_t static_size;
    size_t reserved_size;
    size_t dyn_size;
    size_t unit_size;
    size_t atom_size;
    size_t alloc_size;
    size_t ai_size;
    int nr_groups;
    pcpu_group_info groups[];
};

typedef int(pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);
typedef int(pcpu_fc_cpu_to_node_fn_t)(int cpu);

extern "C" char __per_cpu_start[], __per_cpu_end[];

extern spinlock_t pcpu_lock;
extern struct mutex pcpu_alloc_mutex;

// Chunk lists and layout, fixed once the first chunk is set up.
extern list_head *pcpu_chunk_lists;
extern int pcpu_nr_slots;
extern int pcpu_sidelined_slot;
extern int pcpu_free_slot;
extern int pcpu_to_depopulate_slot;
extern pcpu_chunk *pcpu_first_chunk;
extern pcpu_chunk *pcpu_reserved_chunk;
extern int pcpu_nr_empty_pop_pages;
extern unsigned long pcpu_nr_populated;
extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern size_t pcpu_chunk_struct_size;
extern int pcpu_nr_units;
extern int pcpu_atom_size;
extern int pcpu_nr_groups;
extern const unsigned long *pcpu_group_offsets;
extern const size_t *pcpu_group_sizes;
extern const int *pcpu_unit_map;
extern const unsigned long *pcpu_unit_offsets;
extern unsigned int pcpu_low_unit_cpu;
extern unsigned int pcpu_high_unit_cpu;
extern void *pcpu_base_addr;

static inline int pcpu_chunk_map_bits(const pcpu_chunk *chunk)
{
    return chunk->nr_pages * PCPU_BITMAP_BLOCK_BITS;
}

static inline unsigned long pcpu_chunk_addr(const pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
    return reinterpret_cast<unsigned long>(chunk->base_addr) + pcpu_unit_offsets[cpu] +
           (static_cast<unsigned long>(page_idx) << PAGE_SHIFT);
}

int pcpu_size_to_slot(int size);
int pcpu_chunk_slot(const pcpu_chunk *chunk);
void pcpu_chunk_relocate(pcpu_chunk *chunk, int oslot) KOVRA_REQUIRES(pcpu_lock);
void __pcpu_chunk_move(pcpu_chunk *chunk, int slot, bool move_front) KOVRA_REQUIRES(pcpu_lock);
void pcpu_init_md_blocks(pcpu_chunk *chunk);
void pcpu_block_update_hint_alloc(pcpu_chunk *chunk, int bit_off, int bits) KOVRA_REQUIRES(pcpu_lock);
int pcpu_find_block_fit(pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only)
    KOVRA_REQUIRES(pcpu_lock);
int pcpu_alloc_area(pcpu_chunk *chunk, int alloc_bits, size_t align, int start) KOVRA_REQUIRES(pcpu_lock);
int pcpu_free_area(pcpu_chunk *chunk, int off) KOVRA_REQUIRES(pcpu_lock);
void pcpu_chunk_populated(pcpu_chunk *chunk, int page_start, int page_end) KOVRA_REQUIRES(pcpu_lock);
void pcpu_chunk_depopulated(pcpu_chunk *chunk, int page_start, int page_end) KOVRA_REQUIRES(pcpu_lock);

// First chunk and boot layout.
pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(pcpu_alloc_info *ai);
pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, ssize_t dyn_size, size_t atom_size,
                                       pcpu_fc_cpu_distance_fn_t *cpu_distance_fn);
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
                           pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
                           pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn);
void pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr);
void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai);

#ifdef KOVRA_HOST
// Host tests: forget every chunk and layout so set-up can run again.
void pcpu_host_reset();
#endif
