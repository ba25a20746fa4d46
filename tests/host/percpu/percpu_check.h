// Invariants of a chunk's hints, recomputed from its allocation bitmap.
#pragma once

#include "percpu-internal.h"

#include <kovra/bitops.h>

#include <gtest/gtest.h>

inline bool map_bit(const pcpu_chunk *c, int bit)
{
    return test_bit(static_cast<unsigned long>(bit), c->alloc_map);
}

inline bool run_is_free(const pcpu_chunk *c, int start, int len)
{
    for (int b = start; b < start + len; b++)
        if (map_bit(c, b))
            return false;
    return true;
}

struct run_facts {
    int left = 0, right = 0, largest = 0, first_free = -1, free_bits = 0;
};

inline run_facts scan_runs(const pcpu_chunk *c, int from, int nbits)
{
    run_facts f;
    int run = 0;
    bool left_open = true;
    for (int b = from; b < from + nbits; b++) {
        if (map_bit(c, b)) {
            left_open = false;
            run = 0;
            continue;
        }
        if (f.first_free < 0)
            f.first_free = b - from;
        f.free_bits++;
        run++;
        if (left_open)
            f.left = run;
        f.largest = run > f.largest ? run : f.largest;
    }
    f.right = run;
    if (f.first_free < 0)
        f.first_free = nbits;
    return f;
}

inline void check_md(const pcpu_chunk *c, const pcpu_block_md &md, int from,
                     const run_facts &f, const char *what, int index)
{
    EXPECT_EQ(md.contig_hint, f.largest) << what << " " << index;
    if (md.contig_hint)
        EXPECT_TRUE(run_is_free(c, from + md.contig_hint_start, md.contig_hint)) << what << " " << index;
    if (md.scan_hint) {
        EXPECT_LE(md.scan_hint, md.contig_hint) << what << " " << index;
        EXPECT_TRUE(run_is_free(c, from + md.scan_hint_start, md.scan_hint)) << what << " " << index;
    }
    EXPECT_LE(md.first_free, f.first_free) << what << " " << index;
    EXPECT_EQ(md.left_free, f.left) << what << " " << index;
    EXPECT_EQ(md.right_free, f.right) << what << " " << index;
}

// Blocks: exact contig and edge runs; chunk: a free contig run; counts of free
// bytes and of empty pages.
inline void check_chunk(const pcpu_chunk *c)
{
    const int map_bits = c->nr_pages * PCPU_BITMAP_BLOCK_BITS;
    int empty_pages = 0;
    for (int i = 0; i < c->nr_pages; i++) {
        const run_facts f = scan_runs(c, i * PCPU_BITMAP_BLOCK_BITS, PCPU_BITMAP_BLOCK_BITS);
        check_md(c, c->md_blocks[i], i * PCPU_BITMAP_BLOCK_BITS, f, "block", i);
        empty_pages += f.free_bits == PCPU_BITMAP_BLOCK_BITS;
    }
    // The chunk summary learns of a free inside one block only that block's
    // part of the run, so it may fall short by the run's two edge pieces.
    const run_facts f = scan_runs(c, 0, map_bits);
    const pcpu_block_md &md = c->chunk_md;
    EXPECT_LE(md.contig_hint, f.largest);
    EXPECT_GT(md.contig_hint + 2 * PCPU_BITMAP_BLOCK_BITS, f.largest);
    if (md.contig_hint)
        EXPECT_TRUE(run_is_free(c, md.contig_hint_start, md.contig_hint));
    if (md.scan_hint)
        EXPECT_TRUE(run_is_free(c, md.scan_hint_start, md.scan_hint));
    EXPECT_LE(md.first_free, f.first_free);
    EXPECT_EQ(c->free_bytes, f.free_bits * 4);
    EXPECT_EQ(c->nr_empty_pop_pages, empty_pages);
}

// Byte offset of a per-CPU pointer in its chunk.
inline int chunk_off(const pcpu_chunk *c, const void *ptr)
{
    const unsigned long addr = reinterpret_cast<unsigned long>(ptr) +
                               reinterpret_cast<unsigned long>(pcpu_base_addr) -
                               reinterpret_cast<unsigned long>(__per_cpu_start);
    return static_cast<int>(addr - reinterpret_cast<unsigned long>(c->base_addr));
}

inline bool in_list(const list_head *head, const pcpu_chunk *c)
{
    for (const list_head *p = head->next; p != head; p = p->next)
        if (p == &c->list)
            return true;
    return false;
}
