// Transitional page tables: private copies of the kernel map and one-page
// identity maps built from a caller-supplied page allocator, for code that
// runs while the kernel's own memory is being replaced.
#pragma once

#include <kovra/types.h>

struct trans_pgd_info {
    // One zeroed page (its linear address), or none.
    void *(*trans_alloc_page)(void *arg);
    void *trans_alloc_arg;
};

int trans_pgd_create_copy(trans_pgd_info *info, u64 **trans_pgd, unsigned long start, unsigned long end);
int trans_pgd_idmap_page(trans_pgd_info *info, phys_addr_t *trans_ttbr0, unsigned long *t0sz, void *page);
int trans_pgd_copy_el2_vectors(trans_pgd_info *info, phys_addr_t *el2_vectors);

// The hand-over vector table for EL2: 2 KiB, 2 KiB aligned.
extern "C" char trans_pgd_stub_vectors[];
#define TRANS_PGD_VECTORS_SIZE 2048
#define HVC_SET_VECTORS 0
#define HVC_SOFT_RESTART 1
#define HVC_STUB_ERR 0xbadca11
