// Listing and checking the kernel page tables: runs of entries with equal
// attributes, named by the address markers of the layout they lie in.
#pragma once

#include <kovra/types.h>

struct mm_struct;
struct seq_buf;

struct addr_marker {
    unsigned long start_address;
    const char *name;
};

// What to dump: an address space, its markers (the last one starts at all
// ones) and where the walk begins.
struct ptdump_info {
    mm_struct *mm;
    const addr_marker *markers;
    unsigned long base_addr;
};

struct ptdump_range {
    unsigned long start;
    unsigned long end; // 0 for the top of the address space
};

struct ptdump_state {
    seq_buf *seq;
    const addr_marker *marker;
    unsigned long start_address;
    int level;
    u64 current_prot;
    bool check_wx;
    bool warned_wx, warned_uxn;
    unsigned long wx_pages;
    unsigned long uxn_pages;
    // The walker's part: the sink and what to walk.
    void (*note_page)(ptdump_state *st, unsigned long addr, int level, u64 val);
    const ptdump_range *range;
};

// Levels of the walk: 0 top directory .. 4 last-level entries; -1 flushes.
void note_page(ptdump_state *st, unsigned long addr, int level, u64 val);
// Walks every range of st through the table at pgd, reporting leaves and
// holes to st->note_page, then flushes with level -1.
void ptdump_walk_pgd(ptdump_state *st, mm_struct *mm, u64 *pgd);
void ptdump_walk(seq_buf *s, const ptdump_info *info);
// The kernel's layout markers, for a dump of swapper_pg_dir.
extern const addr_marker kernel_address_markers[];
// Counts kernel mappings that are writable and executable or executable at
// EL0 and reports the result; returns whether the check passed.
bool ptdump_check_wx();
// Prints the kernel table dump when the command line asked for it.
void ptdump_boot_show();
