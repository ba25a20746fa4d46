// Stack depot: each distinct stack trace stored once, named by a 32-bit
// handle. Traces are never freed.
#pragma once

#include <kovra/gfp.h>
#include <kovra/types.h>

typedef u32 depot_stack_handle_t;

#define DEPOT_HANDLE_BITS 32
#define DEPOT_POOL_INDEX_BITS 16
#define DEPOT_OFFSET_BITS 10
#define DEPOT_VALID_BITS 1
#define STACK_DEPOT_EXTRA_BITS 5
#define DEPOT_STACK_ALIGN 4 // offsets count 16-byte units

// bits 0-15 slab, 16-25 offset / 16, 26 valid, 27-31 the caller's extra bits
union depot_handle {
    depot_stack_handle_t handle;
    struct {
        u32 slab_index : DEPOT_POOL_INDEX_BITS;
        u32 offset : DEPOT_OFFSET_BITS;
        u32 valid : DEPOT_VALID_BITS;
        u32 extra : STACK_DEPOT_EXTRA_BITS;
    };
};
static_assert(sizeof(depot_handle) == 4);

depot_stack_handle_t __stack_depot_save(unsigned long *entries, unsigned int nr_entries,
                                        unsigned int extra_bits, gfp_t alloc_flags, bool can_alloc);
depot_stack_handle_t stack_depot_save(unsigned long *entries, unsigned int nr_entries, gfp_t alloc_flags);
unsigned int stack_depot_fetch(depot_stack_handle_t handle, unsigned long **entries);
unsigned int stack_depot_get_extra_bits(depot_stack_handle_t handle);
void stack_depot_print(depot_stack_handle_t stack);
int stack_depot_snprint(depot_stack_handle_t handle, char *buf, size_t size, int spaces);
int stack_depot_init();
void stack_depot_want_early_init();
int stack_depot_early_init();
int is_stack_depot_disabled(char *str);
