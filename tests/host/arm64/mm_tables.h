// Kernel translation tables in host "physical" memory, for the page-table
// walkers and attribute code.
#pragma once

#include <kovra/types.h>

struct mm_struct;

struct host_tables {
    u64 *pgd;
    host_tables();
    ~host_tables();
    // A zeroed table page from the host physical region.
    u64 *alloc_table();
    u64 *next(u64 *entry);
    // Entries for one page / one 2 MiB or 1 GiB block, creating tables.
    u64 *pte(unsigned long va);
    void map_page(unsigned long va, phys_addr_t pa, u64 prot);
    void map_block(unsigned long va, phys_addr_t pa, u64 prot, int level);
};
