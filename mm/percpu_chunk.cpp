// Per-CPU chunk bookkeeping: the allocation and boundary bitmaps common to
// all units, the per-page block hints that summarise them, and the slot lists
// that order chunks by their largest free run. Everything here runs under
// pcpu_lock (or alone at boot).

#include "percpu-internal.h"

#include <kovra/bitmap.h>
#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/kernel.h>

namespace {

int pcpu_off_to_block_index(int off)
{
    return off / PCPU_BITMAP_BLOCK_BITS;
}

int pcpu_off_to_block_off(int off)
{
    return off & (PCPU_BITMAP_BLOCK_BITS - 1);
}

int pcpu_block_off_to_off(int index, int off)
{
    return index * PCPU_BITMAP_BLOCK_BITS + off;
}

int pcpu_chunk_nr_blocks(const pcpu_chunk *chunk)
{
    return chunk->nr_pages;
}

unsigned long *pcpu_index_alloc_map(pcpu_chunk *chunk, int index)
{
    return chunk->alloc_map + index * (PCPU_BITMAP_BLOCK_BITS / BITS_PER_LONG);
}

int align_bits(int bit, size_t align)
{
    return static_cast<int>(ALIGN_UP(static_cast<unsigned long>(bit), align));
}

bool pcpu_region_overlap(int a, int b, int x, int y)
{
    return a < y && x < b;
}

int __pcpu_size_to_slot(int size)
{
    const int highbit = fls(static_cast<unsigned int>(size));
    return max(highbit - PCPU_SLOT_BASE_SHIFT + 2, 1);
}

// Where a search for alloc_bits should begin: past the scan hint when the
// request cannot fit in it and the larger run lies beyond it.
int pcpu_next_hint(const pcpu_block_md *block, int alloc_bits)
{
    if (block->scan_hint && block->contig_hint_start > block->scan_hint_start &&
        alloc_bits > block->scan_hint)
        return block->scan_hint_start + block->scan_hint;
    return block->first_free;
}

void pcpu_init_md_block(pcpu_block_md *block, int nr_bits)
{
    *block = {};
    block->contig_hint = nr_bits;
    block->left_free = nr_bits;
    block->right_free = nr_bits;
    block->nr_bits = nr_bits;
}

void pcpu_update_empty_pages(pcpu_chunk *chunk, int nr)
{
    chunk->nr_empty_pop_pages += nr;
    if (chunk != pcpu_reserved_chunk && !chunk->isolated)
        pcpu_nr_empty_pop_pages += nr;
}

// Feed one free run [start, end) into a block's (or the chunk's) hints.
void pcpu_block_update(pcpu_block_md *block, int start, int end)
{
    const int contig = end - start;

    block->first_free = min(block->first_free, start);
    if (start == 0)
        block->left_free = contig;
    if (end == block->nr_bits)
        block->right_free = contig;

    if (contig > block->contig_hint) {
        if (start > block->contig_hint_start) {
            if (block->contig_hint > block->scan_hint) {
                block->scan_hint_start = block->contig_hint_start;
                block->scan_hint = block->contig_hint;
            } else if (start < block->scan_hint_start) {
                // The old scan hint now lies past the run that replaces the
                // contig hint, so it no longer describes a run before it.
                block->scan_hint = 0;
            }
        } else {
            block->scan_hint = 0;
        }
        block->contig_hint_start = start;
        block->contig_hint = contig;
    } else if (contig == block->contig_hint) {
        // Of two equal runs keep the better aligned one as the contig hint.
        if (block->contig_hint_start &&
            (!start || __ffs(static_cast<unsigned long>(start)) >
                           __ffs(static_cast<unsigned long>(block->contig_hint_start)))) {
            block->contig_hint_start = start;
            if (start < block->scan_hint_start && block->contig_hint > block->scan_hint)
                block->scan_hint = 0;
        } else if (start > block->scan_hint_start || block->contig_hint > block->scan_hint) {
            block->scan_hint_start = start;
            block->scan_hint = contig;
        }
    } else if (block->scan_hint && start < block->contig_hint_start &&
               (contig > block->scan_hint ||
                (contig == block->scan_hint && start > block->scan_hint_start))) {
        // Only a scan hint that is known can be replaced by a larger run: a
        // cleared one stands for runs not looked at, and a refresh that
        // trusted a small run in its place would skip larger ones before it.
        block->scan_hint_start = start;
        block->scan_hint = contig;
    }
}

// A free run that an area placement skipped: teach its block about it,
// including any free bits before the aligned start the search reported.
void pcpu_block_update_scan(pcpu_chunk *chunk, int bit_off, int bits)
{
    const int s_index = pcpu_off_to_block_index(bit_off);
    const int e_index = pcpu_off_to_block_index(bit_off + bits - 1);
    if (s_index != e_index)
        return;

    int s_off = pcpu_off_to_block_off(bit_off);
    const int e_off = s_off + bits;
    const unsigned long l_bit =
        find_last_bit(pcpu_index_alloc_map(chunk, s_index), static_cast<unsigned long>(s_off));
    s_off = l_bit == static_cast<unsigned long>(s_off) ? 0 : static_cast<int>(l_bit) + 1;
    pcpu_block_update(chunk->md_blocks + s_index, s_off, e_off);
}

// Recompute one block's hints from its bitmap after its contig run broke.
// The whole block is rescanned from its first free bit: the scan hint is not
// promoted, because the update rules can leave it naming a run after the
// contig run or a smaller run than others before it, and a refresh trusting
// it would under-report the block's largest run. A block is 16 words.
void pcpu_block_refresh_hint(pcpu_chunk *chunk, int index)
{
    pcpu_block_md *block = chunk->md_blocks + index;
    const unsigned long *alloc_map = pcpu_index_alloc_map(chunk, index);
    const unsigned long start = static_cast<unsigned long>(block->first_free);

    block->scan_hint = 0;
    block->contig_hint = 0;
    block->right_free = 0;

    constexpr unsigned long nbits = PCPU_BITMAP_BLOCK_BITS;
    for (unsigned long rs = find_next_zero_bit(alloc_map, nbits, start); rs < nbits;) {
        const unsigned long re = find_next_bit(alloc_map, nbits, rs + 1);
        pcpu_block_update(block, static_cast<int>(rs), static_cast<int>(re));
        rs = find_next_zero_bit(alloc_map, nbits, re + 1);
    }
}

// The next free run of the chunk at or after *bit_off as the block hints
// describe it: a run crossing block edges, else a block's contig run that
// does not touch the block end, else the block's right edge run.
void pcpu_next_md_free_region(pcpu_chunk *chunk, int *bit_off, int *bits)
{
    int i = pcpu_off_to_block_index(*bit_off);
    int block_off = pcpu_off_to_block_off(*bit_off);

    *bits = 0;
    for (pcpu_block_md *block = chunk->md_blocks + i; i < pcpu_chunk_nr_blocks(chunk);
         block++, i++) {
        if (*bits) {
            *bits += block->left_free;
            if (block->left_free == PCPU_BITMAP_BLOCK_BITS)
                continue;
            return;
        }

        *bits = block->contig_hint;
        if (*bits && block->contig_hint_start >= block_off &&
            *bits + block->contig_hint_start < PCPU_BITMAP_BLOCK_BITS) {
            *bit_off = pcpu_block_off_to_off(i, block->contig_hint_start);
            return;
        }
        block_off = 0;

        *bits = block->right_free;
        *bit_off = (i + 1) * PCPU_BITMAP_BLOCK_BITS - block->right_free;
    }
}

// The next candidate region for alloc_bits at alignment align at or after
// *bit_off, from the block hints alone. *bit_off is the map size when none.
void pcpu_next_fit_region(pcpu_chunk *chunk, int alloc_bits, size_t align, int *bit_off,
                          int *bits)
{
    int i = pcpu_off_to_block_index(*bit_off);
    int block_off = pcpu_off_to_block_off(*bit_off);

    *bits = 0;
    for (pcpu_block_md *block = chunk->md_blocks + i; i < pcpu_chunk_nr_blocks(chunk);
         block++, i++) {
        if (*bits) {
            *bits += block->left_free;
            if (*bits >= alloc_bits)
                return;
            if (block->left_free == PCPU_BITMAP_BLOCK_BITS)
                continue;
        }

        *bits = align_bits(block->contig_hint_start, align) - block->contig_hint_start;
        if (block->contig_hint && block->contig_hint_start >= block_off &&
            block->contig_hint >= *bits + alloc_bits) {
            const int start = pcpu_next_hint(block, alloc_bits);
            *bits += alloc_bits + block->contig_hint_start - start;
            *bit_off = pcpu_block_off_to_off(i, start);
            return;
        }
        block_off = 0;

        *bit_off = align_bits(PCPU_BITMAP_BLOCK_BITS - block->right_free, align);
        *bits = PCPU_BITMAP_BLOCK_BITS - *bit_off;
        *bit_off = pcpu_block_off_to_off(i, *bit_off);
        if (*bits >= alloc_bits)
            return;
    }

    *bit_off = pcpu_chunk_map_bits(chunk);
}

// Recompute the chunk summary from the block hints. A partial refresh trusts
// the scan hint: nothing before it can be larger.
void pcpu_chunk_refresh_hint(pcpu_chunk *chunk, bool full_scan)
{
    pcpu_block_md *chunk_md = &chunk->chunk_md;
    int bit_off;

    if (!full_scan && chunk_md->scan_hint) {
        bit_off = chunk_md->scan_hint_start + chunk_md->scan_hint;
        chunk_md->contig_hint_start = chunk_md->scan_hint_start;
        chunk_md->contig_hint = chunk_md->scan_hint;
        chunk_md->scan_hint = 0;
    } else {
        bit_off = chunk_md->first_free;
        chunk_md->contig_hint = 0;
    }

    int bits = 0;
    for (pcpu_next_md_free_region(chunk, &bit_off, &bits); bit_off < pcpu_chunk_map_bits(chunk);
         bit_off += bits + 1, pcpu_next_md_free_region(chunk, &bit_off, &bits))
        pcpu_block_update(chunk_md, bit_off, bit_off + bits);
}

void pcpu_block_update_hint_free(pcpu_chunk *chunk, int bit_off, int bits)
{
    int nr_empty_pages = 0;
    const int s_index = pcpu_off_to_block_index(bit_off);
    const int e_index = pcpu_off_to_block_index(bit_off + bits - 1);
    const int s_off = pcpu_off_to_block_off(bit_off);
    int e_off = pcpu_off_to_block_off(bit_off + bits - 1) + 1;
    pcpu_block_md *s_block = chunk->md_blocks + s_index;
    pcpu_block_md *e_block = chunk->md_blocks + e_index;

    // The whole free run around the area, within its first and last block.
    int start = s_off;
    if (s_off == s_block->contig_hint + s_block->contig_hint_start) {
        start = s_block->contig_hint_start;
    } else {
        const unsigned long l_bit = find_last_bit(pcpu_index_alloc_map(chunk, s_index),
                                                  static_cast<unsigned long>(start));
        start = l_bit == static_cast<unsigned long>(start) ? 0 : static_cast<int>(l_bit) + 1;
    }

    int end = e_off;
    if (e_off == e_block->contig_hint_start)
        end = e_block->contig_hint_start + e_block->contig_hint;
    else
        end = static_cast<int>(find_next_bit(pcpu_index_alloc_map(chunk, e_index),
                                             PCPU_BITMAP_BLOCK_BITS,
                                             static_cast<unsigned long>(end)));

    e_off = s_index == e_index ? end : PCPU_BITMAP_BLOCK_BITS;
    if (!start && e_off == PCPU_BITMAP_BLOCK_BITS)
        nr_empty_pages++;
    pcpu_block_update(s_block, start, e_off);

    if (s_index != e_index) {
        if (end == PCPU_BITMAP_BLOCK_BITS)
            nr_empty_pages++;
        pcpu_block_update(e_block, 0, end);

        nr_empty_pages += e_index - s_index - 1;
        for (pcpu_block_md *block = s_block + 1; block < e_block; block++)
            pcpu_init_md_block(block, PCPU_BITMAP_BLOCK_BITS);
    }

    if (nr_empty_pages)
        pcpu_update_empty_pages(chunk, nr_empty_pages);

    if (end - start >= PCPU_BITMAP_BLOCK_BITS || s_index != e_index)
        pcpu_chunk_refresh_hint(chunk, true);
    else
        pcpu_block_update(&chunk->chunk_md, pcpu_block_off_to_off(s_index, start),
                          pcpu_block_off_to_off(s_index, end));
}

// First run of nr clear bits in [start, size) whose start is aligned;
// returns a value past size when there is none. Runs that were too short
// are reported through largest_* (ties go to the better aligned start).
unsigned long pcpu_find_zero_area(const unsigned long *map, unsigned long size,
                                  unsigned long start, unsigned long nr, size_t align,
                                  unsigned long *largest_off, unsigned long *largest_bits)
{
    for (;;) {
        unsigned long index = ALIGN_UP(find_next_zero_bit(map, size, start), align);
        const unsigned long area_off = index;
        const unsigned long end = index + nr;
        if (end > size)
            return end;
        const unsigned long i = find_next_bit(map, end, index);
        if (i >= end)
            return index;
        const unsigned long area_bits = i - area_off;
        if (area_bits > *largest_bits ||
            (area_bits == *largest_bits && *largest_off &&
             (!area_off || __ffs(area_off) > __ffs(*largest_off)))) {
            *largest_off = area_off;
            *largest_bits = area_bits;
        }
        start = i + 1;
    }
}

} // namespace

int pcpu_size_to_slot(int size)
{
    if (size == pcpu_unit_size)
        return pcpu_free_slot;
    return __pcpu_size_to_slot(size);
}

int pcpu_chunk_slot(const pcpu_chunk *chunk)
{
    const pcpu_block_md *chunk_md = &chunk->chunk_md;
    if (chunk->free_bytes < static_cast<int>(PCPU_MIN_ALLOC_SIZE) || chunk_md->contig_hint == 0)
        return 0;
    return pcpu_size_to_slot(chunk_md->contig_hint * static_cast<int>(PCPU_MIN_ALLOC_SIZE));
}

void __pcpu_chunk_move(pcpu_chunk *chunk, int slot, bool move_front)
{
    if (chunk == pcpu_reserved_chunk)
        return;
    if (move_front)
        list_move(&chunk->list, &pcpu_chunk_lists[slot]);
    else
        list_move_tail(&chunk->list, &pcpu_chunk_lists[slot]);
}

void pcpu_chunk_relocate(pcpu_chunk *chunk, int oslot)
{
    const int nslot = pcpu_chunk_slot(chunk);
    if (chunk->isolated)
        return;
    if (oslot != nslot)
        __pcpu_chunk_move(chunk, nslot, oslot < nslot);
}

void pcpu_init_md_blocks(pcpu_chunk *chunk)
{
    pcpu_init_md_block(&chunk->chunk_md, pcpu_chunk_map_bits(chunk));
    for (int i = 0; i < pcpu_chunk_nr_blocks(chunk); i++)
        pcpu_init_md_block(chunk->md_blocks + i, PCPU_BITMAP_BLOCK_BITS);
}

void pcpu_block_update_hint_alloc(pcpu_chunk *chunk, int bit_off, int bits)
{
    pcpu_block_md *chunk_md = &chunk->chunk_md;
    int nr_empty_pages = 0;
    const int s_index = pcpu_off_to_block_index(bit_off);
    const int e_index = pcpu_off_to_block_index(bit_off + bits - 1);
    const int s_off = pcpu_off_to_block_off(bit_off);
    const int e_off = pcpu_off_to_block_off(bit_off + bits - 1) + 1;
    pcpu_block_md *s_block = chunk->md_blocks + s_index;
    pcpu_block_md *e_block = chunk->md_blocks + e_index;

    if (s_block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
        nr_empty_pages++;

    if (s_off == s_block->first_free)
        s_block->first_free = static_cast<int>(
            find_next_zero_bit(pcpu_index_alloc_map(chunk, s_index), PCPU_BITMAP_BLOCK_BITS,
                               static_cast<unsigned long>(s_off + bits)));

    if (pcpu_region_overlap(s_block->scan_hint_start, s_block->scan_hint_start + s_block->scan_hint,
                            s_off, s_off + bits))
        s_block->scan_hint = 0;

    if (pcpu_region_overlap(s_block->contig_hint_start,
                            s_block->contig_hint_start + s_block->contig_hint, s_off,
                            s_off + bits)) {
        // The refresh may not rescan the start of the block: the run there
        // ends at the area at the latest.
        s_block->left_free = min(s_block->left_free, s_off);
        pcpu_block_refresh_hint(chunk, s_index);
    } else {
        s_block->left_free = min(s_block->left_free, s_off);
        if (s_index == e_index)
            s_block->right_free = min(s_block->right_free, PCPU_BITMAP_BLOCK_BITS - e_off);
        else
            s_block->right_free = 0;
    }

    if (s_index != e_index) {
        if (e_block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
            nr_empty_pages++;

        e_block->first_free = static_cast<int>(
            find_next_zero_bit(pcpu_index_alloc_map(chunk, e_index), PCPU_BITMAP_BLOCK_BITS,
                               static_cast<unsigned long>(e_off)));

        if (e_off == PCPU_BITMAP_BLOCK_BITS) {
            // The area fills the last block: clear it with those in between.
            e_block++;
        } else {
            if (e_off > e_block->scan_hint_start)
                e_block->scan_hint = 0;
            e_block->left_free = 0;
            if (e_off > e_block->contig_hint_start)
                pcpu_block_refresh_hint(chunk, e_index);
            else
                e_block->right_free = min(e_block->right_free, PCPU_BITMAP_BLOCK_BITS - e_off);
        }

        nr_empty_pages += e_index - s_index - 1;
        for (pcpu_block_md *block = s_block + 1; block < e_block; block++) {
            block->scan_hint = 0;
            block->contig_hint = 0;
            block->left_free = 0;
            block->right_free = 0;
        }
    }

    if (nr_empty_pages)
        pcpu_update_empty_pages(chunk, -nr_empty_pages);

    if (pcpu_region_overlap(chunk_md->scan_hint_start, chunk_md->scan_hint_start + chunk_md->scan_hint,
                            bit_off, bit_off + bits))
        chunk_md->scan_hint = 0;

    if (pcpu_region_overlap(chunk_md->contig_hint_start,
                            chunk_md->contig_hint_start + chunk_md->contig_hint, bit_off,
                            bit_off + bits))
        pcpu_chunk_refresh_hint(chunk, false);
}

// Whether every page the region touches is backed; if not, *next_off is the
// first bit of the first backed page after the first unbacked run.
static bool pcpu_is_populated(const pcpu_chunk *chunk, int bit_off, int bits, int *next_off)
{
    const unsigned long start = PFN_DOWN(static_cast<unsigned long>(bit_off) * PCPU_MIN_ALLOC_SIZE);
    const unsigned long end =
        PFN_UP(static_cast<unsigned long>(bit_off + bits) * PCPU_MIN_ALLOC_SIZE);

    const unsigned long rs = find_next_zero_bit(chunk->populated, end, start);
    if (rs >= end)
        return true;
    const unsigned long re = find_next_bit(chunk->populated, end, rs + 1);
    *next_off = static_cast<int>(re * PAGE_SIZE / PCPU_MIN_ALLOC_SIZE);
    return false;
}

int pcpu_find_block_fit(pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only)
{
    const pcpu_block_md *chunk_md = &chunk->chunk_md;

    // Most failing requests are decided here, by the chunk summary alone.
    int bit_off = align_bits(chunk_md->contig_hint_start, align) - chunk_md->contig_hint_start;
    if (bit_off + alloc_bits > chunk_md->contig_hint)
        return -1;

    bit_off = pcpu_next_hint(chunk_md, alloc_bits);
    int bits = 0;
    for (pcpu_next_fit_region(chunk, alloc_bits, align, &bit_off, &bits);
         bit_off < pcpu_chunk_map_bits(chunk);
         bit_off += bits, pcpu_next_fit_region(chunk, alloc_bits, align, &bit_off, &bits)) {
        if (!pop_only || pcpu_is_populated(chunk, bit_off, bits, &bit_off))
            break;
        bits = 0;
    }

    if (bit_off >= pcpu_chunk_map_bits(chunk))
        return -1;
    return bit_off;
}

int pcpu_alloc_area(pcpu_chunk *chunk, int alloc_bits, size_t align, int start)
{
    pcpu_block_md *chunk_md = &chunk->chunk_md;
    const int oslot = pcpu_chunk_slot(chunk);
    const unsigned long map_bits = static_cast<unsigned long>(pcpu_chunk_map_bits(chunk));
    // The fit was found from the hints: the area lies within one block of it.
    const unsigned long end =
        min(static_cast<unsigned long>(start + alloc_bits + PCPU_BITMAP_BLOCK_BITS), map_bits);
    unsigned long area_off = 0, area_bits = 0;

    const unsigned long found =
        pcpu_find_zero_area(chunk->alloc_map, end, static_cast<unsigned long>(start),
                            static_cast<unsigned long>(alloc_bits), align, &area_off, &area_bits);
    if (found >= end)
        return -1;
    const int bit_off = static_cast<int>(found);

    if (area_bits)
        pcpu_block_update_scan(chunk, static_cast<int>(area_off), static_cast<int>(area_bits));

    bitmap_set(chunk->alloc_map, static_cast<unsigned int>(bit_off), static_cast<unsigned int>(alloc_bits));
    __set_bit(static_cast<unsigned long>(bit_off), chunk->bound_map);
    if (alloc_bits > 1)
        bitmap_clear(chunk->bound_map, static_cast<unsigned int>(bit_off + 1),
                     static_cast<unsigned int>(alloc_bits - 1));
    __set_bit(static_cast<unsigned long>(bit_off + alloc_bits), chunk->bound_map);

    chunk->free_bytes -= alloc_bits * static_cast<int>(PCPU_MIN_ALLOC_SIZE);

    if (bit_off == chunk_md->first_free)
        chunk_md->first_free = static_cast<int>(find_next_zero_bit(
            chunk->alloc_map, map_bits, static_cast<unsigned long>(bit_off + alloc_bits)));

    pcpu_block_update_hint_alloc(chunk, bit_off, alloc_bits);
    pcpu_chunk_relocate(chunk, oslot);
    return bit_off * static_cast<int>(PCPU_MIN_ALLOC_SIZE);
}

int pcpu_free_area(pcpu_chunk *chunk, int off)
{
    pcpu_block_md *chunk_md = &chunk->chunk_md;
    const int oslot = pcpu_chunk_slot(chunk);
    const int map_bits = pcpu_chunk_map_bits(chunk);
    const int bit_off = off / static_cast<int>(PCPU_MIN_ALLOC_SIZE);

    // Only the start of a live area may be freed: anything else would clear
    // bits of a neighbour or count the same bytes free twice.
    if (WARN_ON_ONCE(off < 0 || bit_off >= map_bits ||
                     !IS_ALIGNED(off, PCPU_MIN_ALLOC_SIZE) ||
                     !test_bit(static_cast<unsigned long>(bit_off), chunk->alloc_map) ||
                     !test_bit(static_cast<unsigned long>(bit_off), chunk->bound_map)))
        return 0;

    const int end = static_cast<int>(find_next_bit(chunk->bound_map, static_cast<unsigned long>(map_bits),
                                                   static_cast<unsigned long>(bit_off + 1)));
    const int bits = end - bit_off;
    bitmap_clear(chunk->alloc_map, static_cast<unsigned int>(bit_off), static_cast<unsigned int>(bits));

    const int freed = bits * static_cast<int>(PCPU_MIN_ALLOC_SIZE);
    chunk->free_bytes += freed;
    chunk_md->first_free = min(chunk_md->first_free, bit_off);

    pcpu_block_update_hint_free(chunk, bit_off, bits);
    pcpu_chunk_relocate(chunk, oslot);
    return freed;
}

void pcpu_chunk_populated(pcpu_chunk *chunk, int page_start, int page_end)
{
    const int nr = page_end - page_start;
    bitmap_set(chunk->populated, static_cast<unsigned int>(page_start), static_cast<unsigned int>(nr));
    chunk->nr_populated += nr;
    pcpu_nr_populated += static_cast<unsigned long>(nr);
    pcpu_update_empty_pages(chunk, nr);
}

void pcpu_chunk_depopulated(pcpu_chunk *chunk, int page_start, int page_end)
{
    const int nr = page_end - page_start;
    bitmap_clear(chunk->populated, static_cast<unsigned int>(page_start), static_cast<unsigned int>(nr));
    chunk->nr_populated -= nr;
    pcpu_nr_populated -= static_cast<unsigned long>(nr);
    pcpu_update_empty_pages(chunk, -nr);
}
