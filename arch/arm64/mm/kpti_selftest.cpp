// Boot-time check of page-table isolation, run when the command line holds
// "kovra_kpti_test": the table user space runs under maps nothing of the
// kernel but the trampoline text (global, at its alias, the image's own
// pages), and every kernel mapping in swapper_pg_dir is non-global. TTBR1
// carries the common-not-private bit exactly when the CPUs share TLB
// entries.

#include <kovra/init.h>
#include <kovra/printk.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>

extern "C" char __entry_tramp_text_start[];

namespace {

bool kpti_test_wanted;

int kpti_test_setup(char *)
{
    kpti_test_wanted = true;
    return 1;
}
__setup("kovra_kpti_test", kpti_test_setup);

constexpr unsigned long KERNEL_HALF = 0xffff000000000000UL;

struct walk_result {
    unsigned long leaves;
    unsigned long bad;
};

using leaf_check = bool (*)(unsigned long va, u64 entry, unsigned long size);

// Visits every valid leaf (block or page) below a table of the kernel half.
void walk(const u64 *table, int shift, unsigned long base, leaf_check check, walk_result &r)
{
    for (unsigned i = 0; i < PTRS_PER_TABLE; i++) {
        const u64 e = table[i];
        if (!(e & PTE_VALID))
            continue;
        unsigned long va = base + (static_cast<unsigned long>(i) << shift);
        if (shift == PGDIR_SHIFT)
            va |= KERNEL_HALF;
        if (shift > PAGE_SHIFT && (e & PTE_TABLE_BIT)) {
            walk(static_cast<const u64 *>(phys_to_virt(e & PTE_ADDR_MASK)), shift - 9, va, check, r);
            continue;
        }
        r.leaves++;
        if (!check(va, e, 1UL << shift)) {
            r.bad++;
            if (r.bad <= 4)
                pr_err("kpti test: unexpected entry %016llx at 0x%016lx\n", static_cast<unsigned long long>(e), va);
        }
    }
}

bool trampoline_only(unsigned long va, u64 e, unsigned long size)
{
    const unsigned long off = va - TRAMP_VALIAS;
    const phys_addr_t text = __pa_symbol(__entry_tramp_text_start);
    return size == PAGE_SIZE && off < TRAMP_TEXT_PAGES * PAGE_SIZE && !(e & PTE_NG) && !(e & PTE_USER) &&
           (e & PTE_ADDR_MASK) == text + off;
}

bool non_global(unsigned long, u64 e, unsigned long) { return e & PTE_NG; }

} // namespace

extern "C" int kpti_selftest()
{
    if (!kpti_test_wanted)
        return 0;
    const bool cnp = read_sysreg(ttbr1_el1) & 1;
    pr_info("kpti test: CnP in TTBR1: %s\n", cnp ? "yes" : "no");
    if (cnp != cpus_have_cap(ARM64_HAS_CNP))
        pr_err("kpti test: CnP bit does not follow the capability\n");
    if (!arm64_kernel_unmapped_at_el0()) {
        pr_info("kpti test: isolation off\n");
        return 0;
    }
    walk_result user{}, kernel{};
    walk(tramp_pg_dir, PGDIR_SHIFT, 0, trampoline_only, user);
    walk(swapper_pg_dir, PGDIR_SHIFT, 0, non_global, kernel);
    pr_info("kpti test: trampoline table %lu leaves, %lu unexpected; kernel table %lu leaves, %lu global\n",
            user.leaves, user.bad, kernel.leaves, kernel.bad);
    const bool ok = user.leaves == TRAMP_TEXT_PAGES && !user.bad && kernel.leaves && !kernel.bad &&
                    cnp == cpus_have_cap(ARM64_HAS_CNP);
    pr_info("kpti test: %s\n", ok ? "PASS" : "FAIL");
    return 0;
}
late_initcall(kpti_selftest);
