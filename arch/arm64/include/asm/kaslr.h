// Kernel address-space randomisation: the displacement chosen at entry and
// what the rest of the kernel learns about it.
#pragma once

#include <asm/boot.h>

// The displacement lies in [32 TiB, 96 TiB) above the link address.
#define KASLR_DISPLACEMENT_BASE (1UL << 45)
#define KASLR_SEED_MASK ((1UL << 46) - 1)

#ifndef __ASSEMBLY__
#include <kovra/types.h>

// What the entry code needs from "/chosen". Pointers are into the blob.
struct chosen_props {
    bool found;
    const char *bootargs; // nullptr when absent or not terminated
    u8 *seed;             // "kaslr-seed", any length
    u32 seed_len;
};

bool fdt_find_chosen(void *blob, chosen_props &out);
u64 kaslr_early_displacement(void *fdt, bool (*hw_seed)(u64 *seed));
extern "C" bool __pi_cmdline_contains_nokaslr(const char *cmdline);
extern "C" u64 __pi_kaslr_early_init(void *fdt);

// Low bits of the boot-time random value, for the linear map's placement.
extern u16 memstart_offset_seed;
extern u64 module_region_base;

static inline u64 kaslr_offset()
{
    return kimage_vaddr - KIMAGE_VADDR;
}
#endif
