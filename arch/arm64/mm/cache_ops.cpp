// The cache-maintenance instructions themselves.

#include <asm/cpufeature.h>
#include <asm/sysreg.h>

#include "cache_ops.h"

extern "C" {
int __dcache_clean_pou_user(unsigned long start, unsigned long end, unsigned long line);
int __icache_inval_pou_user(unsigned long start, unsigned long end, unsigned long line);
}

// Kept by the cache-type detection of each CPU; bit 0: aliasing.
extern unsigned long __icache_flags;

void cache_dc(cache_dc_op op, unsigned long addr)
{
    switch (op) {
    case CACHE_DC_CVAU:
        __asm__ volatile("dc cvau, %0" ::"r"(addr) : "memory");
        break;
    case CACHE_DC_CVAC:
        __asm__ volatile("dc cvac, %0" ::"r"(addr) : "memory");
        break;
    case CACHE_DC_CIVAC:
        __asm__ volatile("dc civac, %0" ::"r"(addr) : "memory");
        break;
    case CACHE_DC_IVAC:
        __asm__ volatile("dc ivac, %0" ::"r"(addr) : "memory");
        break;
    case CACHE_DC_CVAP:
        __asm__ volatile("sys #3, c7, c12, #1, %0" ::"r"(addr) : "memory");
        break;
    }
}

void cache_ic_ivau(unsigned long addr)
{
    __asm__ volatile("ic ivau, %0" ::"r"(addr) : "memory");
}

void cache_ic_ialluis()
{
    __asm__ volatile("ic ialluis" ::: "memory");
}

void cache_barrier(cache_barrier_kind b)
{
    switch (b) {
    case CACHE_DSB_ISH:
        dsb(ish);
        break;
    case CACHE_DSB_ISHST:
        dsb(ishst);
        break;
    case CACHE_DSB_SY:
        dsb(sy);
        break;
    case CACHE_DMB_OSH:
        __asm__ volatile("dmb osh" ::: "memory");
        break;
    case CACHE_ISB:
        isb();
        break;
    }
}

int cache_user_dc_cvau(unsigned long start, unsigned long end, unsigned long line)
{
    return __dcache_clean_pou_user(start, end, line);
}

int cache_user_ic_ivau(unsigned long start, unsigned long end, unsigned long line)
{
    return __icache_inval_pou_user(start, end, line);
}

u64 cache_type_ctr()
{
    return read_sanitised_ftr_reg(SYS_CTR_EL0);
}

// The capabilities the maintenance routines ask about, as patched tests.
bool cache_cpu_has(unsigned int cap)
{
    switch (cap) {
    case ARM64_HAS_CACHE_IDC:
        return cpus_have_final_cap(ARM64_HAS_CACHE_IDC);
    case ARM64_HAS_CACHE_DIC:
        return cpus_have_final_cap(ARM64_HAS_CACHE_DIC);
    case ARM64_WORKAROUND_CLEAN_CACHE:
        return cpus_have_final_cap(ARM64_WORKAROUND_CLEAN_CACHE);
    default:
        return cpus_have_cap(cap);
    }
}

bool cache_cpu_has_dcpop()
{
    return (read_sanitised_ftr_reg(SYS_ID_AA64ISAR1_EL1) & 0xf) != 0;
}

bool cache_icache_is_aliasing()
{
    return __icache_flags & 1;
}
