// Where the kernel's alternative records are, and writing and cleaning
// patched kernel text.

#include "alternative_internal.h"

#include <asm/patching.h>
#include <asm/sysreg.h>

// The linker script places the records between these two; without any
// records both stay at one empty spot.
__asm__(".pushsection .rodata\n"
        ".balign 4\n"
        ".weak __alt_instructions\n"
        ".weak __alt_instructions_end\n"
        ".hidden __alt_instructions\n"
        ".hidden __alt_instructions_end\n"
        "__alt_instructions:\n"
        "__alt_instructions_end:\n"
        ".popsection\n");
extern "C" const alt_instr __alt_instructions[], __alt_instructions_end[];
extern "C" char vdso_start[], vdso_end[];

alt_region kernel_alt_region()
{
    return {__alt_instructions, __alt_instructions_end};
}

void alt_write_text(u32 *dst, const u32 *src, int nr_inst)
{
    for (int i = 0; i < nr_inst; i++)
        aarch64_insn_write(dst + i, src[i]);

    // The data-cache line size is the smallest on any CPU.
    const u64 ctr = read_sanitised_ftr_reg(SYS_CTR_EL0);
    const unsigned long line = 4UL << ((ctr >> 16) & 0xf);
    unsigned long p = reinterpret_cast<unsigned long>(dst) & ~(line - 1);
    const unsigned long end = reinterpret_cast<unsigned long>(dst + nr_inst);
    for (; p < end; p += line)
        __asm__ volatile("dc civac, %0" ::"r"(p) : "memory");
}

void alt_sync_icache(bool no_icache_inval)
{
    dsb(ish);
    if (!no_icache_inval) {
        __asm__ volatile("ic ialluis" ::: "memory");
        dsb(ish);
    }
    isb();
}

void alt_wait_for_patcher(const bool *done)
{
    while (!__atomic_load_n(done, __ATOMIC_ACQUIRE))
        cpu_relax_hint();
    isb();
}

alt_region vdso_alt_region()
{
    return elf_alt_region(vdso_start, static_cast<size_t>(vdso_end - vdso_start));
}
