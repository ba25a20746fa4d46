// State shared by the vmap-area trees, the vmalloc layer and its reports.
#pragma once

#include <kovra/spinlock.h>
#include <kovra/vmalloc.h>

extern spinlock_t vmap_area_lock;
extern rbtree_root vmap_area_root KOVRA_GUARDED_BY(vmap_area_lock);
extern list_head vmap_area_list;
extern spinlock_t purge_vmap_area_lock;
extern list_head purge_vmap_area_list;
extern struct mutex vmap_purge_lock;
extern vm_struct *vmlist;

vmap_area *__find_vmap_area(unsigned long addr) KOVRA_REQUIRES(vmap_area_lock);

// Sets up each CPU's list of areas whose freeing was deferred.
void vfree_deferred_init();
// The per-CPU block queues of vm_map_ram; recycling blocks that can no
// longer allocate (under vmap_purge_lock); and widening [*start, *end) by the
// unmapped slices whose TLB entries may still be live.
void vmap_block_queues_init();
void purge_fragmented_blocks_allcpus();
void vmap_blocks_dirty_range(unsigned long *start, unsigned long *end, int *flush);

// Let the scheduler run during a long purge, dropping the lock meanwhile.
void vmap_cond_resched_lock(spinlock_t *lock);

// Views of the free tree for consistency checks.
bool vmap_free_tree_check(unsigned long *nr_ranges);
unsigned long vmap_free_ranges(unsigned long start, unsigned long end, unsigned long *out,
                               unsigned long max_pairs);
