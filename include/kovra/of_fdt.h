// The flattened device tree as the boot code reads it, before it is
// unflattened: nodes are offsets into the blob.
#pragma once

#include <kovra/types.h>

#define OF_BAD_ADDR (~0ULL)
#define OF_ROOT_NODE_ADDR_CELLS_DEFAULT 2
#define OF_ROOT_NODE_SIZE_CELLS_DEFAULT 1

extern void *of_boot_blob;
extern int of_chosen_offset;
extern int dt_root_addr_cells, dt_root_size_cells;
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;

bool early_init_dt_verify(void *params);
bool early_init_dt_scan(void *params);
void early_init_dt_scan_nodes();
int early_init_dt_scan_root();
bool early_init_dt_scan_memory();
void early_init_dt_add_memory_arch(u64 base, u64 size);
bool of_fdt_device_is_available(const void *blob, int node);
int early_init_dt_scan_chosen(char *cmdline);
int early_init_dt_scan_chosen_stdout();

const void *of_get_flat_dt_prop(unsigned long node, const char *name, int *size);
int of_flat_dt_is_compatible(unsigned long node, const char *compat);
unsigned long of_get_flat_dt_root();
int of_get_flat_dt_subnode_by_name(unsigned long node, const char *uname);
u64 of_flat_dt_translate_address(unsigned long node);
u64 dt_mem_next_cell(int s, const __be32 **cellp);

static inline u32 be32_to_cpup(const __be32 *p)
{
    return __builtin_bswap32(*p);
}

static inline u64 of_read_number(const __be32 *cell, int size)
{
    u64 r = 0;
    for (; size--; cell++)
        r = (r << 32) | be32_to_cpup(cell);
    return r;
}
