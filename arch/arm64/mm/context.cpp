// Address-space ids: handed out lazily on the first switch to an address
// space and recycled all at once with a generation counter when they run out,
// so that TLB entries of different processes can live side by side.

#include <asm/memory.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/cpufeature.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <kovra/bitmap.h>
#include <kovra/bitops.h>
#include <kovra/cpumask.h>
#include <kovra/init.h>
#include <kovra/panic.h>
#include <kovra/percpu-defs.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/slab.h>
#include <kovra/string.h>

extern "C" char empty_root_table[];

unsigned int asid_width;

namespace {

constexpr u64 ASID_FIRST_VERSION = 0x10000;

atomic64_t asid_gen;
unsigned long *asid_used_map;
unsigned long *asid_pinned_map;
unsigned long asid_pin_count, asid_pin_limit;
unsigned int asid_search_hint = 1;
cpumask asid_flush_pending;
DEFINE_RAW_SPINLOCK(asid_alloc_lock);

DEFINE_PER_CPU(atomic64_t, cpu_live_asid);
DEFINE_PER_CPU(u64, cpu_kept_asid);

unsigned int num_possible_cpus() { return cpumask_weight(cpu_possible_mask); }
unsigned long num_asids() { return 1UL << asid_width; }
u64 asid_of(u64 id) { return id & (num_asids() - 1); }
bool generation_matches(u64 id) { return !((id ^ static_cast<u64>(atomic64_read(&asid_gen))) >> asid_width); }

unsigned int get_cpu_asid_bits()
{
    const unsigned fld = (read_sysreg(id_aa64mmfr0_el1) >> 4) & 0xf;
    switch (fld) {
    case 0:
        return 8;
    case 2:
        return 16;
    default:
        pr_warn("CPU%d: Unknown ASID size (%d); assuming 8-bit\n", smp_processor_id(), fld);
        return 8;
    }
}

void local_flush_tlb_all_now()
{
    dsb(nshst);
    __asm__ volatile("tlbi vmalle1" ::: "memory");
    dsb(nsh);
    isb();
}

phys_addr_t reserved_table() { return __pa_symbol(empty_root_table); }

void install_reserved_ttbr0()
{
    write_sysreg(reserved_table(), ttbr0_el1);
    isb();
}

// Every CPU's current id survives the rollover: one still running it keeps
// it, one that has not switched since the last rollover keeps its old one.
void flush_context() KOVRA_REQUIRES(asid_alloc_lock)
{
    if (asid_pinned_map)
        bitmap_copy(asid_used_map, asid_pinned_map, static_cast<unsigned>(num_asids()));
    else if (arm64_kernel_unmapped_at_el0())
        memset(asid_used_map, 0xaa, num_asids() / 8); // the user halves of the pairs
    else
        bitmap_zero(asid_used_map, static_cast<unsigned>(num_asids()));
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        u64 a = static_cast<u64>(atomic64_xchg(&per_cpu(cpu_live_asid, cpu), 0));
        if (!a)
            a = per_cpu(cpu_kept_asid, cpu);
        __set_bit(asid_of(a), asid_used_map);
        per_cpu(cpu_kept_asid, cpu) = a;
    }
    cpumask_setall(&asid_flush_pending);
}

bool check_update_kept_asid(u64 id, u64 newid) KOVRA_REQUIRES(asid_alloc_lock)
{
    bool hit = false;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        if (per_cpu(cpu_kept_asid, cpu) == id) {
            hit = true;
            per_cpu(cpu_kept_asid, cpu) = newid;
        }
    }
    return hit;
}

u64 new_context(mm_struct *mm) KOVRA_REQUIRES(asid_alloc_lock)
{
    const u64 id = static_cast<u64>(atomic_long_read(&mm->asid_context.id));
    u64 generation = static_cast<u64>(atomic64_read(&asid_gen));

    if (id) {
        const u64 candidate = asid_of(id) | generation;
        if (check_update_kept_asid(id, candidate))
            return candidate;
        // A pinned id keeps its number across generations.
        if (refcount_read(&mm->asid_context.pinned))
            return candidate;
        if (!__test_and_set_bit(asid_of(id), asid_used_map))
            return candidate;
    }

    unsigned long asid = find_next_zero_bit(asid_used_map, num_asids(), asid_search_hint);
    if (asid == num_asids()) {
        generation = static_cast<u64>(atomic64_add_return(ASID_FIRST_VERSION, &asid_gen));
        flush_context();
        asid = find_next_zero_bit(asid_used_map, num_asids(), 1);
    }
    __set_bit(asid, asid_used_map);
    asid_search_hint = static_cast<unsigned int>(asid);
    return asid | generation;
}

} // namespace

extern "C" void cpu_do_switch_mm(phys_addr_t pgd_phys, mm_struct *mm)
{
    const u64 asid = asid_of(static_cast<u64>(atomic_long_read(&mm->asid_context.id))) & 0xffff;
    // The TLB entries of a user table may be shared between CPUs too.
    if (cpus_have_final_cap(ARM64_HAS_CNP) && asid)
        pgd_phys |= 1;
    const u64 ttbr1 = (read_sysreg(ttbr1_el1) & ((1UL << 48) - 1)) | (asid << 48);
    write_sysreg(ttbr1, ttbr1_el1);
    isb();
    write_sysreg(pgd_phys, ttbr0_el1);
    isb();
}

void check_and_switch_context(mm_struct *mm)
{
    u64 id = static_cast<u64>(atomic_long_read(&mm->asid_context.id));
    s64 old = atomic64_read(&this_cpu_var(cpu_live_asid));
    // Lock-free when the id is current: a rollover elsewhere zeroes the
    // CPU's live id, which makes the exchange fail.
    if (!old || !generation_matches(id) ||
        !atomic64_try_cmpxchg_relaxed(&this_cpu_var(cpu_live_asid), &old, static_cast<s64>(id))) {
        const unsigned long flags = raw_spin_lock_irqsave(&asid_alloc_lock);
        id = static_cast<u64>(atomic_long_read(&mm->asid_context.id));
        if (!generation_matches(id)) {
            id = new_context(mm);
            atomic_long_set(&mm->asid_context.id, static_cast<long>(id));
        }
        if (cpumask_test_and_clear_cpu(static_cast<int>(smp_processor_id()), &asid_flush_pending))
            local_flush_tlb_all_now();
        atomic64_set(&this_cpu_var(cpu_live_asid), static_cast<s64>(id));
        raw_spin_unlock_irqrestore(&asid_alloc_lock, flags);
    }

    if (mm->page_table_root == swapper_pg_dir)
        panic("switching to the kernel's own page table as a user one");
    install_reserved_ttbr0();
    cpu_do_switch_mm(virt_to_phys(mm->page_table_root), mm);
}

void cpu_switch_mm(pgd_t *pgd, mm_struct *mm)
{
    if (reinterpret_cast<u64 *>(pgd) == swapper_pg_dir)
        panic("switching to the kernel's own page table as a user one");
    install_reserved_ttbr0();
    cpu_do_switch_mm(virt_to_phys(pgd), mm);
}

void switch_mm_irqs_off(mm_struct *prev, mm_struct *next, task_struct *tsk)
{
    if (prev == next)
        return;
    // The kernel's own address space has no user half: park TTBR0 on the
    // empty table.
    if (next == &init_mm) {
        install_reserved_ttbr0();
        return;
    }
    check_and_switch_context(next);
}

unsigned long arm64_mm_context_get(mm_struct *mm)
{
    if (!asid_pinned_map)
        return 0;
    unsigned long asid = 0;
    const unsigned long flags = raw_spin_lock_irqsave(&asid_alloc_lock);
    u64 id = static_cast<u64>(atomic_long_read(&mm->asid_context.id));
    if (refcount_read(&mm->asid_context.pinned)) {
        refcount_inc(&mm->asid_context.pinned);
        asid = asid_of(id);
    } else if (asid_pin_count < asid_pin_limit) {
        if (!generation_matches(id)) {
            id = new_context(mm);
            atomic_long_set(&mm->asid_context.id, static_cast<long>(id));
        }
        asid_pin_count++;
        __set_bit(asid_of(id), asid_pinned_map);
        refcount_set(&mm->asid_context.pinned, 1);
        asid = asid_of(id);
    }
    raw_spin_unlock_irqrestore(&asid_alloc_lock, flags);
    // A device sharing the tables sees them as user space does.
    if (asid && arm64_kernel_unmapped_at_el0())
        asid |= 1;
    return asid;
}

void arm64_mm_context_put(mm_struct *mm)
{
    if (!asid_pinned_map)
        return;
    const unsigned long flags = raw_spin_lock_irqsave(&asid_alloc_lock);
    const u64 id = static_cast<u64>(atomic_long_read(&mm->asid_context.id));
    if (refcount_dec_and_test(&mm->asid_context.pinned)) {
        __clear_bit(asid_of(id), asid_pinned_map);
        asid_pin_count--;
    }
    raw_spin_unlock_irqrestore(&asid_alloc_lock, flags);
}

void verify_cpu_asid_bits()
{
    const unsigned int asid = get_cpu_asid_bits();
    if (asid < asid_width) {
        pr_crit("CPU%d: smaller ASID size(%u) than boot CPU (%u)\n", smp_processor_id(), asid,
                asid_width);
        for (;;)
            __asm__ volatile("wfe; wfi");
    }
}

extern "C" int asids_init()
{
    asid_width = get_cpu_asid_bits();
    atomic64_set(&asid_gen, ASID_FIRST_VERSION);
    asid_used_map = bitmap_zalloc(static_cast<unsigned>(num_asids()), GFP_KERNEL);
    if (!asid_used_map)
        panic("Failed to allocate bitmap for %lu ASIDs\n", num_asids());
    asid_pinned_map = bitmap_zalloc(static_cast<unsigned>(num_asids()), GFP_KERNEL);
    asid_pin_count = 0;
    // Page-table isolation would take the odd ids; it is decided later, so
    // keep them out of use until then.
    memset(asid_used_map, 0xaa, num_asids() / 8);
    return 0;
}
early_initcall(asids_init);

extern "C" int asids_update_limit()
{
    unsigned long available = num_asids();
    if (arm64_kernel_unmapped_at_el0()) {
        // Each address space takes a pair: even for the kernel's view,
        // odd for the trampoline's.
        available /= 2;
        if (asid_pinned_map)
            memset(asid_pinned_map, 0xaa, num_asids() / 8);
    }
    if (available - 1 <= num_possible_cpus())
        pr_warn("ASID allocator: fewer ids than CPUs\n");
    pr_info("ASID allocator initialised with %lu entries\n", available);
    asid_pin_limit = available - num_possible_cpus() - 2;
    return 0;
}
arch_initcall(asids_update_limit);

void local_flush_tlb_all()
{
    local_flush_tlb_all_now();
}
