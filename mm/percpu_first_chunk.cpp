// Boot set-up of per-CPU memory: choose the unit layout, embed every CPU's
// unit in boot memory with its copy of the static per-CPU section, and build
// the first chunk (and the reserved chunk) over the units' free space. All of
// it runs once on the boot CPU before any other allocator or CPU exists, so
// nothing here takes pcpu_lock.

#include "percpu-internal.h"

#include <kovra/bitmap.h>
#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/log2.h>
#include <kovra/memblock.h>
#include <kovra/mmzone.h>
#include <kovra/panic.h>
#include <kovra/percpu-defs.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/topology.h>

namespace {

// Size of the vmalloc space later chunks must fit in congruently; the units
// of the first chunk may not spread wider than three quarters of it.
constexpr unsigned long VMALLOC_TOTAL = 0x7bffe8000000UL;

enum pcpu_fc { PCPU_FC_AUTO, PCPU_FC_EMBED, PCPU_FC_PAGE, PCPU_FC_NR };
constexpr const char *pcpu_fc_names[PCPU_FC_NR] = {"auto", "embed", "page"};
constexpr pcpu_fc pcpu_chosen_fc = PCPU_FC_AUTO;

// CPU grouping scratch of pcpu_build_alloc_info.
int group_map[NR_CPUMASK_BITS];
int group_cnt[NR_CPUMASK_BITS];

template <typename T>
T *pcpu_boot_alloc(size_t size, const char *func)
{
    void *ptr = memblock_alloc(size, SMP_CACHE_BYTES);
    if (!ptr)
        panic("%s: Failed to allocate %zu bytes\n", func, size);
    return static_cast<T *>(ptr);
}

void *pcpu_fc_alloc(unsigned int cpu, size_t size, size_t align,
                    pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
    const phys_addr_t goal = memblock_start_of_DRAM();
    const int node = cpu_to_nd_fn ? cpu_to_nd_fn(static_cast<int>(cpu)) : NUMA_NO_NODE;
    void *ptr;

    if (node == NUMA_NO_NODE || !node_online(node) || !NODE_DATA(node)) {
        ptr = memblock_alloc_try_nid(size, align, goal, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
        pr_info("percpu: cpu %d has no node %d or node-local memory\n", cpu, node);
        pr_debug("percpu: per cpu data for cpu%d %zu bytes at 0x%llx\n", cpu, size,
                 static_cast<unsigned long long>(virt_to_phys(ptr)));
    } else {
        ptr = memblock_alloc_try_nid(size, align, goal, MEMBLOCK_ALLOC_ACCESSIBLE, node);
        pr_debug("percpu: per cpu data for cpu%d %zu bytes on node%d at 0x%llx\n", cpu, size,
                 node, static_cast<unsigned long long>(virt_to_phys(ptr)));
    }
    return ptr;
}

void pcpu_fc_free(void *ptr, size_t size)
{
    memblock_free(ptr, size);
}

int decimal_digits(unsigned int v)
{
    int n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

bool pcpu_upa_fits(size_t alloc_size, size_t upa)
{
    return !(alloc_size % upa) && !offset_in_page(alloc_size / upa);
}

// The first chunk covering map_size bytes at tmp_addr. Its pages are whole:
// the parts of the first and last page outside the map are marked in use.
pcpu_chunk *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size) KOVRA_NO_TSA
{
    const unsigned long aligned_addr = tmp_addr & PAGE_MASK;
    const int start_offset = static_cast<int>(tmp_addr - aligned_addr);
    const int region_size = static_cast<int>(ALIGN_UP(static_cast<unsigned long>(start_offset + map_size), PAGE_SIZE));
    const int nr_pages = region_size >> PAGE_SHIFT;

    auto *chunk = pcpu_boot_alloc<pcpu_chunk>(
        sizeof(pcpu_chunk) + BITS_TO_LONGS(nr_pages) * sizeof(unsigned long), __func__);
    INIT_LIST_HEAD(&chunk->list);
    chunk->base_addr = reinterpret_cast<void *>(aligned_addr);
    chunk->start_offset = start_offset;
    chunk->end_offset = region_size - chunk->start_offset - map_size;
    chunk->nr_pages = nr_pages;

    const int region_bits = pcpu_chunk_map_bits(chunk);
    chunk->alloc_map = pcpu_boot_alloc<unsigned long>(
        BITS_TO_LONGS(region_bits) * sizeof(unsigned long), __func__);
    chunk->bound_map = pcpu_boot_alloc<unsigned long>(
        BITS_TO_LONGS(region_bits + 1) * sizeof(unsigned long), __func__);
    chunk->md_blocks = pcpu_boot_alloc<pcpu_block_md>(nr_pages * sizeof(pcpu_block_md), __func__);
    chunk->obj_cgroups = nullptr;
    pcpu_init_md_blocks(chunk);

    chunk->immutable = true;
    bitmap_fill(chunk->populated, static_cast<unsigned int>(nr_pages));
    chunk->nr_populated = nr_pages;
    chunk->nr_empty_pop_pages = nr_pages;
    chunk->free_bytes = map_size;

    if (chunk->start_offset) {
        const int offset_bits = chunk->start_offset / static_cast<int>(PCPU_MIN_ALLOC_SIZE);
        bitmap_set(chunk->alloc_map, 0, static_cast<unsigned int>(offset_bits));
        __set_bit(0, chunk->bound_map);
        __set_bit(static_cast<unsigned long>(offset_bits), chunk->bound_map);
        chunk->chunk_md.first_free = offset_bits;
        pcpu_block_update_hint_alloc(chunk, 0, offset_bits);
    }

    if (chunk->end_offset) {
        const int offset_bits = chunk->end_offset / static_cast<int>(PCPU_MIN_ALLOC_SIZE);
        bitmap_set(chunk->alloc_map, static_cast<unsigned int>(region_bits - offset_bits),
                   static_cast<unsigned int>(offset_bits));
        __set_bit(static_cast<unsigned long>(chunk->start_offset + map_size) / PCPU_MIN_ALLOC_SIZE,
                  chunk->bound_map);
        __set_bit(static_cast<unsigned long>(region_bits), chunk->bound_map);
        pcpu_block_update_hint_alloc(chunk, region_bits - offset_bits, offset_bits);
    }

    return chunk;
}

[[noreturn]] void pcpu_setup_failed(const pcpu_alloc_info *ai, const char *cond)
{
    pr_emerg("percpu: failed to initialize, %s\n", cond);
    pr_emerg("percpu: cpu_possible_mask=%*pb\n", nr_cpu_ids, cpumask_bits(cpu_possible_mask));
    pcpu_dump_alloc_info(KERN_EMERG, ai);
    BUG();
}

// A layout the allocator cannot work with is a bug of the caller; the
// messages name the condition as written here.
#define PCPU_SETUP_BUG_ON(cond, text)                                                         \
    do {                                                                                      \
        if (unlikely(cond))                                                                   \
            pcpu_setup_failed(ai, text);                                                      \
    } while (0)

void pcpu_setup_unit_maps(const pcpu_alloc_info *ai, unsigned long *group_offsets,
                          size_t *group_sizes, int *unit_map, unsigned long *unit_off)
{
    int unit = 0;
    pcpu_low_unit_cpu = PCPU_NO_CPU;
    pcpu_high_unit_cpu = PCPU_NO_CPU;

    for (int group = 0; group < ai->nr_groups; group++) {
        const pcpu_group_info *gi = &ai->groups[group];
        group_offsets[group] = gi->base_offset;
        group_sizes[group] = static_cast<size_t>(gi->nr_units) * ai->unit_size;

        for (int i = 0; i < gi->nr_units; i++) {
            const unsigned int cpu = gi->cpu_map[i];
            if (cpu == PCPU_NO_CPU)
                continue;
            PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids, "cpu >= nr_cpu_ids");
            PCPU_SETUP_BUG_ON(!cpumask_test_cpu(static_cast<int>(cpu), cpu_possible_mask),
                              "!cpu_possible(cpu)");
            PCPU_SETUP_BUG_ON(unit_map[cpu] != static_cast<int>(UINT_MAX),
                              "unit_map[cpu] != UINT_MAX");

            unit_map[cpu] = unit + i;
            unit_off[cpu] = gi->base_offset + i * ai->unit_size;

            if (pcpu_low_unit_cpu == PCPU_NO_CPU || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
                pcpu_low_unit_cpu = cpu;
            if (pcpu_high_unit_cpu == PCPU_NO_CPU || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
                pcpu_high_unit_cpu = cpu;
        }
        unit += gi->nr_units;
    }
    pcpu_nr_units = unit;

    unsigned int cpu;
    for_each_possible_cpu(cpu)
        PCPU_SETUP_BUG_ON(unit_map[cpu] == static_cast<int>(UINT_MAX), "unit_map[cpu] == UINT_MAX");
}

void pcpu_setup_slots()
{
    pcpu_sidelined_slot = max(fls(static_cast<unsigned int>(pcpu_unit_size)) - 3, 1) + 1;
    pcpu_free_slot = pcpu_sidelined_slot + 1;
    pcpu_to_depopulate_slot = pcpu_free_slot + 1;
    pcpu_nr_slots = pcpu_to_depopulate_slot + 1;
    pcpu_chunk_lists = pcpu_boot_alloc<list_head>(pcpu_nr_slots * sizeof(list_head), __func__);
    for (int i = 0; i < pcpu_nr_slots; i++)
        INIT_LIST_HEAD(&pcpu_chunk_lists[i]);
}

int pcpu_cpu_distance(unsigned int from, unsigned int to)
{
    return cpu_to_node(from) == cpu_to_node(to) ? LOCAL_DISTANCE : REMOTE_DISTANCE;
}

int pcpu_cpu_to_node(int cpu)
{
    return cpu_to_node(static_cast<unsigned int>(cpu));
}

} // namespace

pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
    const size_t base_size = ALIGN_UP(sizeof(pcpu_alloc_info) + nr_groups * sizeof(pcpu_group_info),
                                      alignof(unsigned int));
    const size_t ai_size = base_size + nr_units * sizeof(unsigned int);

    void *ptr = memblock_alloc(PFN_ALIGN(ai_size), PAGE_SIZE);
    if (!ptr)
        return nullptr;
    auto *ai = static_cast<pcpu_alloc_info *>(ptr);
    ai->groups[0].cpu_map = reinterpret_cast<unsigned int *>(static_cast<char *>(ptr) + base_size);
    for (int unit = 0; unit < nr_units; unit++)
        ai->groups[0].cpu_map[unit] = PCPU_NO_CPU;
    ai->nr_groups = nr_groups;
    ai->ai_size = PFN_ALIGN(ai_size);
    return ai;
}

void pcpu_free_alloc_info(pcpu_alloc_info *ai)
{
    memblock_free(ai, ai->ai_size);
}

pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, ssize_t dyn_size, size_t atom_size,
                                       pcpu_fc_cpu_distance_fn_t *cpu_distance_fn)
{
    const size_t static_size = static_cast<size_t>(__per_cpu_end - __per_cpu_start);

    memset(group_map, 0, sizeof(group_map));
    memset(group_cnt, 0, sizeof(group_cnt));

    const size_t size_sum = PFN_ALIGN(static_size + reserved_size +
                                      max(static_cast<size_t>(dyn_size), PERCPU_DYNAMIC_EARLY_SIZE));
    dyn_size = static_cast<ssize_t>(size_sum - static_size - reserved_size);

    // Units per allocation: as many as fit one atom, each a whole number of pages.
    const size_t min_unit_size = max(size_sum, PCPU_MIN_UNIT_SIZE);
    const size_t alloc_size = ALIGN_UP(min_unit_size, atom_size);
    size_t upa = alloc_size / min_unit_size;
    while (!pcpu_upa_fits(alloc_size, upa))
        upa--;
    const size_t max_upa = upa;

    cpumask mask;
    cpumask_copy(&mask, cpu_possible_mask);
    int nr_groups = 0;
    for (; !cpumask_empty(&mask); nr_groups++) {
        const unsigned int cpu = cpumask_first(&mask);
        group_map[cpu] = nr_groups;
        group_cnt[nr_groups]++;
        cpumask_clear_cpu(cpu, &mask);

        unsigned int tcpu;
        for_each_cpu(tcpu, &mask) {
            if (!cpu_distance_fn || (cpu_distance_fn(cpu, tcpu) == LOCAL_DISTANCE &&
                                     cpu_distance_fn(tcpu, cpu) == LOCAL_DISTANCE)) {
                group_map[tcpu] = nr_groups;
                group_cnt[nr_groups]++;
                cpumask_clear_cpu(tcpu, &mask);
            }
        }
    }

    // Fewest allocations with little waste: more units per allocation only
    // pay while they cut the number of allocations.
    const int nr_possible = static_cast<int>(cpumask_weight(cpu_possible_mask));
    int last_allocs = INT_MAX;
    size_t best_upa = 0;
    for (upa = max_upa; upa; upa--) {
        if (!pcpu_upa_fits(alloc_size, upa))
            continue;
        int allocs = 0, wasted = 0;
        for (int group = 0; group < nr_groups; group++) {
            const int this_allocs = static_cast<int>(DIV_ROUND_UP(static_cast<size_t>(group_cnt[group]), upa));
            allocs += this_allocs;
            wasted += this_allocs * static_cast<int>(upa) - group_cnt[group];
        }
        if (wasted > nr_possible / 3)
            continue;
        if (allocs > last_allocs)
            break;
        last_allocs = allocs;
        best_upa = upa;
    }
    BUG_ON(!best_upa);
    upa = best_upa;

    int nr_units = 0;
    for (int group = 0; group < nr_groups; group++)
        nr_units += static_cast<int>(ALIGN_UP(static_cast<size_t>(group_cnt[group]), upa));

    pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
    if (!ai)
        return ERR_PTR<pcpu_alloc_info>(-ENOMEM);

    unsigned int *cpu_map = ai->groups[0].cpu_map;
    for (int group = 0; group < nr_groups; group++) {
        ai->groups[group].cpu_map = cpu_map;
        cpu_map += ALIGN_UP(static_cast<size_t>(group_cnt[group]), upa);
    }

    ai->static_size = static_size;
    ai->reserved_size = reserved_size;
    ai->dyn_size = static_cast<size_t>(dyn_size);
    ai->unit_size = alloc_size / upa;
    ai->atom_size = atom_size;
    ai->alloc_size = alloc_size;

    int unit = 0;
    for (int group = 0; group < nr_groups; group++) {
        pcpu_group_info *gi = &ai->groups[group];
        // Groups back to back for now; the caller places them for real.
        gi->base_offset = unit * ai->unit_size;
        unsigned int cpu;
        for_each_possible_cpu(cpu)
            if (group_map[cpu] == group)
                gi->cpu_map[gi->nr_units++] = cpu;
        gi->nr_units = static_cast<int>(ALIGN_UP(static_cast<size_t>(gi->nr_units), upa));
        unit += gi->nr_units;
    }
    BUG_ON(unit != nr_units);
    return ai;
}

void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai)
{
    static const char empty_str[] = "--------";
    const int group_width = decimal_digits(static_cast<unsigned int>(ai->nr_groups));
    const int cpu_width = decimal_digits(cpumask_weight(cpu_possible_mask));
    const int empty_len = min(cpu_width, static_cast<int>(sizeof(empty_str) - 1));

    const int upa = static_cast<int>(ai->alloc_size / ai->unit_size);
    const int width = upa * (cpu_width + 1) + group_width + 3;
    const int apl = static_cast<int>(rounddown_pow_of_two(static_cast<unsigned long>(max(60 / width, 1))));

    printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size,
           ai->reserved_size, ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size,
           ai->atom_size);

    int alloc = 0;
    for (int group = 0; group < ai->nr_groups; group++) {
        const pcpu_group_info *gi = &ai->groups[group];
        BUG_ON(gi->nr_units % upa);
        for (int alloc_end = alloc + gi->nr_units / upa, unit = 0; alloc < alloc_end; alloc++) {
            if (!(alloc % apl)) {
                pr_cont("\n");
                printk("%spcpu-alloc: ", lvl);
            }
            pr_cont("[%0*d] ", group_width, group);
            for (int unit_end = unit + upa; unit < unit_end; unit++) {
                if (gi->cpu_map[unit] != PCPU_NO_CPU)
                    pr_cont("%0*d ", cpu_width, gi->cpu_map[unit]);
                else
                    pr_cont("%.*s ", empty_len, empty_str);
            }
        }
    }
    pr_cont("\n");
}

void pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr) KOVRA_NO_TSA
{
    const size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;

    PCPU_SETUP_BUG_ON(ai->nr_groups <= 0, "ai->nr_groups <= 0");
    PCPU_SETUP_BUG_ON(!ai->static_size, "!ai->static_size");
    PCPU_SETUP_BUG_ON(offset_in_page(__per_cpu_start), "offset_in_page(__per_cpu_start)");
    PCPU_SETUP_BUG_ON(!base_addr, "!base_addr");
    PCPU_SETUP_BUG_ON(offset_in_page(base_addr), "offset_in_page(base_addr)");
    PCPU_SETUP_BUG_ON(ai->unit_size < size_sum, "ai->unit_size < size_sum");
    PCPU_SETUP_BUG_ON(offset_in_page(ai->unit_size), "offset_in_page(ai->unit_size)");
    PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE, "ai->unit_size < PCPU_MIN_UNIT_SIZE");
    PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE,
                      "ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE");
    PCPU_SETUP_BUG_ON(!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE),
                      "!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE)");

    auto *group_offsets = pcpu_boot_alloc<unsigned long>(ai->nr_groups * sizeof(unsigned long), __func__);
    auto *group_sizes = pcpu_boot_alloc<size_t>(ai->nr_groups * sizeof(size_t), __func__);
    auto *unit_map = pcpu_boot_alloc<int>(nr_cpu_ids * sizeof(int), __func__);
    auto *unit_off = pcpu_boot_alloc<unsigned long>(nr_cpu_ids * sizeof(unsigned long), __func__);
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        unit_map[cpu] = static_cast<int>(UINT_MAX);

    pcpu_setup_unit_maps(ai, group_offsets, group_sizes, unit_map, unit_off);
    pcpu_dump_alloc_info(KERN_DEBUG, ai);

    pcpu_nr_groups = ai->nr_groups;
    pcpu_group_offsets = group_offsets;
    pcpu_group_sizes = group_sizes;
    pcpu_unit_map = unit_map;
    pcpu_unit_offsets = unit_off;
    pcpu_unit_pages = static_cast<int>(ai->unit_size >> PAGE_SHIFT);
    pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
    pcpu_atom_size = static_cast<int>(ai->atom_size);
    pcpu_chunk_struct_size = sizeof(pcpu_chunk) + BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);

    pcpu_setup_slots();

    // The static section is followed by the reserved region (its own chunk,
    // kept off the slot lists) and the dynamic region.
    const size_t static_size = ALIGN_UP(ai->static_size, PCPU_MIN_ALLOC_SIZE);
    const size_t dyn_size = ai->dyn_size - (static_size - ai->static_size);
    const unsigned long tmp_addr = reinterpret_cast<unsigned long>(base_addr) + static_size;
    pcpu_reserved_chunk = nullptr;
    if (ai->reserved_size) {
        pcpu_reserved_chunk = pcpu_alloc_first_chunk(tmp_addr, static_cast<int>(ai->reserved_size));
        pcpu_first_chunk = pcpu_alloc_first_chunk(tmp_addr + ai->reserved_size, static_cast<int>(dyn_size));
    } else {
        pcpu_first_chunk = pcpu_alloc_first_chunk(tmp_addr, static_cast<int>(dyn_size));
    }

    pcpu_nr_empty_pop_pages = pcpu_first_chunk->nr_empty_pop_pages;
    pcpu_chunk_relocate(pcpu_first_chunk, -1);
    pcpu_nr_populated += PFN_DOWN(size_sum);
    pcpu_base_addr = base_addr;
}

int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
                           pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
                           pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
    pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, static_cast<ssize_t>(dyn_size),
                                                atom_size, cpu_distance_fn);
    if (IS_ERR(ai))
        return static_cast<int>(PTR_ERR(ai));

    const size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
    const size_t areas_size = PFN_ALIGN(ai->nr_groups * sizeof(void *));
    int rc = 0;
    auto **areas = static_cast<char **>(memblock_alloc(areas_size, SMP_CACHE_BYTES));
    if (!areas) {
        rc = -ENOMEM;
        goto out_free;
    }

    {
        char *base = reinterpret_cast<char *>(~0UL);
        int highest_group = 0;
        for (int group = 0; group < ai->nr_groups; group++) {
            const pcpu_group_info *gi = &ai->groups[group];
            unsigned int cpu = PCPU_NO_CPU;
            for (int i = 0; i < gi->nr_units && cpu == PCPU_NO_CPU; i++)
                cpu = gi->cpu_map[i];
            BUG_ON(cpu == PCPU_NO_CPU);

            auto *ptr = static_cast<char *>(
                pcpu_fc_alloc(cpu, gi->nr_units * ai->unit_size, atom_size, cpu_to_nd_fn));
            if (!ptr) {
                rc = -ENOMEM;
                goto out_free_areas;
            }
            areas[group] = ptr;
            base = min(ptr, base);
            if (ptr > areas[highest_group])
                highest_group = group;
        }

        // Later chunks repeat this layout in vmalloc space, so it must fit.
        const unsigned long max_distance =
            static_cast<unsigned long>(areas[highest_group] - base) +
            ai->unit_size * ai->groups[highest_group].nr_units;
        if (max_distance > VMALLOC_TOTAL * 3 / 4) {
            pr_warn("percpu: max_distance=0x%lx too large for vmalloc space 0x%lx\n",
                    max_distance, VMALLOC_TOTAL);
            rc = -EINVAL;
            goto out_free_areas;
        }

        for (int group = 0; group < ai->nr_groups; group++) {
            const pcpu_group_info *gi = &ai->groups[group];
            char *ptr = areas[group];
            for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
                if (gi->cpu_map[i] == PCPU_NO_CPU) {
                    pcpu_fc_free(ptr, ai->unit_size);
                    continue;
                }
                memcpy(ptr, __per_cpu_start, ai->static_size);
                pcpu_fc_free(ptr + size_sum, ai->unit_size - size_sum);
            }
        }

        for (int group = 0; group < ai->nr_groups; group++)
            ai->groups[group].base_offset = static_cast<unsigned long>(areas[group] - base);

        pr_info("percpu: Embedded %zu pages/cpu s%zu r%zu d%zu u%zu\n", size_sum >> PAGE_SHIFT,
                ai->static_size, ai->reserved_size, ai->dyn_size, ai->unit_size);
        pcpu_setup_first_chunk(ai, base);
        goto out_free;
    }

out_free_areas:
    for (int group = 0; group < ai->nr_groups; group++)
        if (areas[group])
            pcpu_fc_free(areas[group], ai->groups[group].nr_units * ai->unit_size);
out_free:
    pcpu_free_alloc_info(ai);
    if (areas)
        memblock_free(areas, areas_size);
    return rc;
}

void setup_per_cpu_areas()
{
    int rc = -EINVAL;
    if (pcpu_chosen_fc != PCPU_FC_PAGE) {
        rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE,
                                    pcpu_cpu_distance, pcpu_cpu_to_node);
        if (rc < 0)
            pr_warn("NUMA: PERCPU: %s allocator failed (%d), falling back to page size\n",
                    pcpu_fc_names[pcpu_chosen_fc], rc);
    }
    // Units made of single pages need vmalloc space, which comes later in
    // boot than this; without the embedded layout there is no way on.
    if (rc < 0)
        panic("Failed to initialize percpu areas (err=%d).", rc);

    const unsigned long delta =
        reinterpret_cast<unsigned long>(pcpu_base_addr) - reinterpret_cast<unsigned long>(__per_cpu_start);
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        __per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];

    // The boot CPU addresses its own copy from now on, not the image's.
    set_my_cpu_offset(__per_cpu_offset[raw_smp_processor_id()]);
}
