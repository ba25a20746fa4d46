// The page-table dumper: the walk over a table tree, the merging of equal
// runs into lines of attribute names, and the boot-time W^X check.

#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <kovra/printk.h>
#include <kovra/seq_buf.h>
#include <kovra/vmalloc.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/mmu.h>
#include <asm/pgtable-hwdef.h>
#include <asm/ptdump.h>

namespace {

struct prot_bits {
    u64 mask;
    u64 val;
    const char *set;
    const char *clear;
};

constexpr prot_bits pte_bits[] = {
    {PTE_VALID, PTE_VALID, " ", "F"},
    {PTE_USER, PTE_USER, "USR", "   "},
    {PTE_RDONLY, PTE_RDONLY, "ro", "RW"},
    {PTE_PXN, PTE_PXN, "NX", "x "},
    {PTE_SHARED, PTE_SHARED, "SHD", "   "},
    {PTE_AF, PTE_AF, "AF", "  "},
    {PTE_NG, PTE_NG, "NG", "  "},
    {PTE_CONT, PTE_CONT, "CON", "   "},
    {PTE_TABLE_BIT, PTE_TABLE_BIT, "   ", "BLK"},
    {PTE_UXN, PTE_UXN, "UXN", "   "},
    {1UL << 50, 1UL << 50, "GP", "  "},
    {PTE_ATTRINDX(7), PTE_ATTRINDX(MT_DEVICE_nGnRnE), "DEVICE/nGnRnE", nullptr},
    {PTE_ATTRINDX(7), PTE_ATTRINDX(MT_DEVICE_nGnRE), "DEVICE/nGnRE", nullptr},
    {PTE_ATTRINDX(7), PTE_ATTRINDX(MT_NORMAL_NC), "MEM/NORMAL-NC", nullptr},
    {PTE_ATTRINDX(7), PTE_ATTRINDX(MT_NORMAL), "MEM/NORMAL", nullptr},
    {PTE_ATTRINDX(7), PTE_ATTRINDX(MT_NORMAL_TAGGED), "MEM/NORMAL-TAGGED", nullptr},
};
static_assert(sizeof(pte_bits) / sizeof(pte_bits[0]) == 16);

struct pg_level {
    const char *name;
    const prot_bits *bits;
    int num;
    u64 mask;
};

constexpr u64 all_masks()
{
    u64 m = 0;
    for (const prot_bits &b : pte_bits)
        m |= b.mask;
    return m;
}

constexpr int nr_bits = sizeof(pte_bits) / sizeof(pte_bits[0]);
constexpr pg_level pg_levels[] = {
    {"PGD", pte_bits, nr_bits, all_masks()}, {"P4D", pte_bits, nr_bits, all_masks()},
    {"PUD", pte_bits, nr_bits, all_masks()}, {"PMD", pte_bits, nr_bits, all_masks()},
    {"PTE", pte_bits, nr_bits, all_masks()},
};

void dump_prot(ptdump_state *st, const prot_bits *bits, int num)
{
    for (int i = 0; i < num; i++, bits++) {
        const char *s = (st->current_prot & bits->mask) == bits->val ? bits->set : bits->clear;
        if (s && st->seq)
            seq_buf_printf(st->seq, " %s", s);
    }
}

void note_prot_uxn(ptdump_state *st, unsigned long addr)
{
    if (!st->check_wx || (st->current_prot & PTE_UXN) == PTE_UXN)
        return;
    if (!st->warned_uxn) {
        st->warned_uxn = true;
        WARN(1, "arm64/mm: Found non-UXN mapping at address %p/%pS\n",
             reinterpret_cast<void *>(st->start_address), reinterpret_cast<void *>(st->start_address));
    }
    st->uxn_pages += (addr - st->start_address) / PAGE_SIZE;
}

void note_prot_wx(ptdump_state *st, unsigned long addr)
{
    if (!st->check_wx || (st->current_prot & PTE_RDONLY) == PTE_RDONLY ||
        (st->current_prot & PTE_PXN) == PTE_PXN)
        return;
    if (!st->warned_wx) {
        st->warned_wx = true;
        WARN(1, "arm64/mm: Found insecure W+X mapping at address %p/%pS\n",
             reinterpret_cast<void *>(st->start_address), reinterpret_cast<void *>(st->start_address));
    }
    st->wx_pages += (addr - st->start_address) / PAGE_SIZE;
}

void print_marker(ptdump_state *st)
{
    if (st->seq)
        seq_buf_printf(st->seq, "---[ %s ]---\n", st->marker->name);
}

void close_run(ptdump_state *st, unsigned long addr)
{
    static constexpr char units[] = "KMGTPE";
    if (st->current_prot) {
        note_prot_uxn(st, addr);
        note_prot_wx(st, addr);
    }
    if (!st->seq)
        return;
    seq_buf_printf(st->seq, "0x%016lx-0x%016lx   ", st->start_address, addr);
    unsigned long delta = (addr - st->start_address) >> 10;
    const char *unit = units;
    while (!(delta & 1023) && unit[1]) {
        delta >>= 10;
        unit++;
    }
    seq_buf_printf(st->seq, "%9lu%c %s", delta, *unit, pg_levels[st->level].name);
    if (st->current_prot)
        dump_prot(st, pg_levels[st->level].bits, pg_levels[st->level].num);
    seq_buf_puts(st->seq, "\n");
}

// ---- The walk ----

constexpr u64 PTE_PROT_NONE_BIT = 1UL << 58;

// Hardware level (0..3) to walk level: the fourth-level directory is folded.
constexpr int walk_level[] = {0, 2, 3, 4};

struct walker {
    ptdump_state *st;
    unsigned long end_last; // last address of the range, inclusive

    void hole(unsigned long addr, int hw) { st->note_page(st, addr, walk_level[hw], 0); }

    void table(const u64 *tbl, int hw, unsigned long addr)
    {
        const unsigned int shift = PGDIR_SHIFT - 9 * hw;
        const unsigned long size = 1UL << shift;
        for (;;) {
            const u64 e = READ_ONCE(tbl[(addr >> shift) & (PTRS_PER_TABLE - 1)]);
            if (hw == 3)
                st->note_page(st, addr, 4, e);
            else if (!e)
                hole(addr, hw);
            else if ((e & 3) == 3)
                table(static_cast<const u64 *>(phys_to_virt(e & PTE_ADDR_MASK)), hw + 1, addr);
            else if (hw > 0 && (e & (PTE_VALID | PTE_PROT_NONE_BIT)))
                st->note_page(st, addr, walk_level[hw], e);
            else
                hole(addr, hw);
            const unsigned long last = (addr | (size - 1));
            if (last >= end_last || ((last + 1) & (size * PTRS_PER_TABLE - 1)) == 0)
                return;
            addr = last + 1;
        }
    }
};

} // namespace

void note_page(ptdump_state *st, unsigned long addr, int level, u64 val)
{
    const u64 prot = level >= 0 ? val & pg_levels[level].mask : 0;
    if (st->level == -1) {
        st->level = level;
        st->current_prot = prot;
        st->start_address = addr;
        print_marker(st);
    } else if (prot != st->current_prot || level != st->level || addr >= st->marker[1].start_address) {
        close_run(st, addr);
        if (addr >= st->marker[1].start_address) {
            st->marker++;
            print_marker(st);
        }
        st->start_address = addr;
        st->current_prot = prot;
        st->level = level;
    }
    if (addr >= st->marker[1].start_address) {
        st->marker++;
        print_marker(st);
    }
}

void ptdump_walk_pgd(ptdump_state *st, mm_struct *mm, u64 *pgd)
{
    u64 *top = pgd ? pgd : static_cast<u64 *>(mm->page_table_root);
    for (const ptdump_range *r = st->range; r->start != r->end; r++) {
        walker w{st, r->end - 1};
        // Each pass over the top table covers at most its 256 TiB.
        for (unsigned long addr = r->start;;) {
            w.table(top, 0, addr);
            const unsigned long next = (addr | ((1UL << 48) - 1)) + 1;
            if (next == 0 || next - 1 >= r->end - 1)
                break;
            addr = next;
        }
    }
    st->note_page(st, 0, -1, 0);
}

void ptdump_walk(seq_buf *s, const ptdump_info *info)
{
    const unsigned long end = info->base_addr < (1UL << 48) - 1 ? 1UL << 48 : 0;
    const ptdump_range ranges[] = {{info->base_addr, end}, {0, 0}};
    ptdump_state st{};
    st.seq = s;
    st.marker = info->markers;
    st.level = -1;
    st.note_page = note_page;
    st.range = ranges;
    ptdump_walk_pgd(&st, info->mm, nullptr);
}

const addr_marker kernel_address_markers[] = {
    {PAGE_OFFSET, "Linear Mapping start"},
    {PAGE_END, "Linear Mapping end"},
    {MODULES_VADDR, "Modules start"},
    {VMALLOC_START, "vmalloc() area"},
    {VMALLOC_END, "vmalloc() end"},
    {FIXADDR_TOP - (__end_of_fixed_addresses << PAGE_SHIFT), "Fixmap start"},
    {FIXADDR_TOP, "Fixmap end"},
    {~0UL, nullptr},
};

bool ptdump_check_wx()
{
    static const addr_marker no_markers[] = {{0, nullptr}, {~0UL, nullptr}};
    const ptdump_range ranges[] = {{PAGE_OFFSET, 0}, {0, 0}};
    ptdump_state st{};
    st.marker = no_markers;
    st.level = -1;
    st.check_wx = true;
    st.note_page = note_page;
    st.range = ranges;
    ptdump_walk_pgd(&st, &init_mm, nullptr);

    if (st.wx_pages || st.uxn_pages) {
        pr_warn("Checked W+X mappings: FAILED, %lu W+X pages found, %lu non-UXN pages found\n",
                st.wx_pages, st.uxn_pages);
        return false;
    }
    pr_info("Checked W+X mappings: passed, no W+X pages found\n");
    return true;
}
