// CPU masks: bitmaps of CPU numbers, 256 bits (the build's CPU limit), with
// every search bounded by the run-time limit nr_cpu_ids.
#pragma once

#include <kovra/atomic.h>
#include <kovra/bitmap.h>
#include <kovra/string.h>

constexpr unsigned int NR_CPUMASK_BITS = 256;
constexpr int MAX_NUMNODES = 16;

struct cpumask {
    unsigned long bits[BITS_TO_LONGS(NR_CPUMASK_BITS)];
};
typedef cpumask cpumask_t;
// Masks live on the stack or in their owner: allocation always succeeds.
typedef cpumask cpumask_var_t[1];

// Number of possible CPU ids; the CPU code lowers it at boot.
extern unsigned int nr_cpu_ids;
#define nr_cpumask_bits nr_cpu_ids

extern cpumask __cpu_possible_mask;
extern cpumask __cpu_online_mask;
extern cpumask __cpu_present_mask;
extern cpumask __cpu_active_mask;
extern atomic_t __num_online_cpus;
#define cpu_possible_mask ((const cpumask *)&__cpu_possible_mask)
#define cpu_online_mask ((const cpumask *)&__cpu_online_mask)
#define cpu_present_mask ((const cpumask *)&__cpu_present_mask)
#define cpu_active_mask ((const cpumask *)&__cpu_active_mask)

// The CPUs of each memory node and the hardware-thread siblings of each
// CPU, kept by the NUMA and topology code.
extern cpumask node_to_cpumask_map[MAX_NUMNODES];
extern unsigned int nr_node_ids;
extern cpumask cpu_sibling_map[NR_CPUMASK_BITS];

#define cpumask_bits(maskp) ((maskp)->bits)
#define to_cpumask(bitmap) ((cpumask *)(bitmap))

static inline const cpumask *cpumask_of_node(int node)
{
    return &node_to_cpumask_map[node];
}

static inline const cpumask *topology_sibling_cpumask(unsigned int cpu)
{
    return &cpu_sibling_map[cpu];
}

static inline unsigned int num_online_cpus()
{
    return static_cast<unsigned int>(atomic_read(&__num_online_cpus));
}

static inline bool alloc_cpumask_var(cpumask_var_t *, gfp_t) { return true; }
static inline bool zalloc_cpumask_var(cpumask_var_t *mask, gfp_t)
{
    bitmap_zero((*mask)->bits, NR_CPUMASK_BITS);
    return true;
}
static inline void free_cpumask_var(cpumask_var_t) {}

static inline unsigned int cpumask_first(const cpumask *srcp)
{
    return find_first_bit(cpumask_bits(srcp), nr_cpu_ids);
}

static inline unsigned int cpumask_first_zero(const cpumask *srcp)
{
    return find_first_zero_bit(cpumask_bits(srcp), nr_cpu_ids);
}

static inline unsigned int cpumask_first_and(const cpumask *a, const cpumask *b)
{
    return find_first_and_bit(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}

static inline unsigned int cpumask_last(const cpumask *srcp)
{
    return find_last_bit(cpumask_bits(srcp), nr_cpu_ids);
}

// The next CPU after n (n = -1 starts the walk).
static inline unsigned int cpumask_next(int n, const cpumask *srcp)
{
    return find_next_bit(cpumask_bits(srcp), nr_cpu_ids, static_cast<unsigned long>(n + 1));
}

static inline unsigned int cpumask_next_zero(int n, const cpumask *srcp)
{
    return find_next_zero_bit(cpumask_bits(srcp), nr_cpu_ids, static_cast<unsigned long>(n + 1));
}

static inline unsigned int cpumask_next_and(int n, const cpumask *a, const cpumask *b)
{
    return find_next_and_bit(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids,
                             static_cast<unsigned long>(n + 1));
}

static inline unsigned int cpumask_nth(unsigned int cpu, const cpumask *srcp)
{
    return find_nth_bit(cpumask_bits(srcp), nr_cpu_ids, cpu);
}

static inline unsigned int cpumask_nth_and(unsigned int cpu, const cpumask *a, const cpumask *b)
{
    return find_nth_and_bit(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids, cpu);
}

static inline unsigned int cpumask_nth_andnot(unsigned int cpu, const cpumask *a, const cpumask *b)
{
    return find_nth_andnot_bit(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids, cpu);
}

#define for_each_cpu(cpu, mask)                                                               \
    for ((cpu) = -1; (cpu) = static_cast<int>(cpumask_next((cpu), (mask))),                   \
        static_cast<unsigned int>(cpu) < nr_cpu_ids;)
#define for_each_cpu_and(cpu, mask1, mask2)                                                   \
    for ((cpu) = -1; (cpu) = static_cast<int>(cpumask_next_and((cpu), (mask1), (mask2))),     \
        static_cast<unsigned int>(cpu) < nr_cpu_ids;)
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)

static inline void cpumask_set_cpu(unsigned int cpu, cpumask *dstp) { set_bit(cpu, cpumask_bits(dstp)); }
static inline void __cpumask_set_cpu(unsigned int cpu, cpumask *dstp) { __set_bit(cpu, cpumask_bits(dstp)); }
static inline void cpumask_clear_cpu(unsigned int cpu, cpumask *dstp) { clear_bit(cpu, cpumask_bits(dstp)); }
static inline void __cpumask_clear_cpu(unsigned int cpu, cpumask *dstp) { __clear_bit(cpu, cpumask_bits(dstp)); }
static inline bool cpumask_test_cpu(int cpu, const cpumask *srcp)
{
    return test_bit(static_cast<unsigned long>(cpu), cpumask_bits(srcp));
}
static inline bool cpumask_test_and_set_cpu(int cpu, cpumask *srcp)
{
    return test_and_set_bit(static_cast<unsigned long>(cpu), cpumask_bits(srcp));
}
static inline bool cpumask_test_and_clear_cpu(int cpu, cpumask *srcp)
{
    return test_and_clear_bit(static_cast<unsigned long>(cpu), cpumask_bits(srcp));
}

static inline void cpumask_setall(cpumask *dstp) { bitmap_fill(cpumask_bits(dstp), NR_CPUMASK_BITS); }
static inline void cpumask_clear(cpumask *dstp) { bitmap_zero(cpumask_bits(dstp), NR_CPUMASK_BITS); }
static inline void cpumask_copy(cpumask *dstp, const cpumask *srcp) { *dstp = *srcp; }

static inline bool cpumask_and(cpumask *dstp, const cpumask *a, const cpumask *b)
{
    return bitmap_and(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}
static inline void cpumask_or(cpumask *dstp, const cpumask *a, const cpumask *b)
{
    bitmap_or(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}
static inline void cpumask_xor(cpumask *dstp, const cpumask *a, const cpumask *b)
{
    bitmap_xor(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}
static inline bool cpumask_andnot(cpumask *dstp, const cpumask *a, const cpumask *b)
{
    return bitmap_andnot(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}
static inline void cpumask_complement(cpumask *dstp, const cpumask *srcp)
{
    bitmap_complement(cpumask_bits(dstp), cpumask_bits(srcp), nr_cpu_ids);
}
static inline bool cpumask_equal(const cpumask *a, const cpumask *b)
{
    return bitmap_equal(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}
static inline bool cpumask_intersects(const cpumask *a, const cpumask *b)
{
    return bitmap_intersects(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}
static inline bool cpumask_subset(const cpumask *a, const cpumask *b)
{
    return bitmap_subset(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}
static inline bool cpumask_empty(const cpumask *srcp)
{
    return bitmap_empty(cpumask_bits(srcp), nr_cpu_ids);
}
static inline bool cpumask_full(const cpumask *srcp)
{
    return bitmap_full(cpumask_bits(srcp), nr_cpu_ids);
}
static inline unsigned int cpumask_weight(const cpumask *srcp)
{
    return bitmap_weight(cpumask_bits(srcp), nr_cpu_ids);
}
static inline unsigned int cpumask_weight_and(const cpumask *a, const cpumask *b)
{
    return bitmap_weight_and(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}

static inline int cpumask_parse(const char *buf, cpumask *dstp)
{
    const unsigned int len = static_cast<unsigned int>(strchrnul(buf, '\n') - buf);
    return bitmap_parse(buf, len, cpumask_bits(dstp), static_cast<int>(nr_cpumask_bits));
}

static inline int cpulist_parse(const char *buf, cpumask *dstp)
{
    return bitmap_parselist(buf, cpumask_bits(dstp), static_cast<int>(nr_cpumask_bits));
}

static inline int cpumap_print_to_pagebuf(bool list, char *buf, const cpumask *mask)
{
    return bitmap_print_to_pagebuf(list, buf, cpumask_bits(mask), static_cast<int>(nr_cpu_ids));
}

unsigned int cpumask_local_spread(unsigned int i, int node);
unsigned int cpumask_next_wrap(int n, const cpumask *mask, int start, bool wrap);
unsigned int cpumask_any_distribute(const cpumask *srcp);
unsigned int cpumask_any_and_distribute(const cpumask *src1p, const cpumask *src2p);

#define for_each_cpu_wrap(cpu, mask, start)                                                   \
    for ((cpu) = static_cast<int>(cpumask_next_wrap((start) - 1, (mask), (start), false));     \
         static_cast<unsigned int>(cpu) < nr_cpumask_bits;                                     \
         (cpu) = static_cast<int>(cpumask_next_wrap((cpu), (mask), (start), true)))
