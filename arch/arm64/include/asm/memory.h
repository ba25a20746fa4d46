// Kernel virtual layout and address translation of kernel-image symbols.
#pragma once

#include <asm/boot.h>

#define PAGE_OFFSET 0xFFFF000000000000UL
#define PAGE_END 0xFFFF800000000000UL
#define MODULES_VADDR 0xFFFF800000000000UL

#ifndef __ASSEMBLY__
#include <kovra/types.h>

static inline phys_addr_t __pa_symbol(const void *p)
{
    return reinterpret_cast<unsigned long>(p) - kimage_voffset;
}

// Only for pages of the image itself: the linear map comes with paging_init.
static inline void *__va_symbol(phys_addr_t p)
{
    return reinterpret_cast<void *>(p + kimage_voffset);
}
#endif
