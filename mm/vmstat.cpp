// VM statistics counters. Each CPU keeps small signed differentials per zone
// and node item and adds them to the shared atomic totals only when they pass
// a threshold that grows with the zone and the CPU count, so most updates
// touch no shared cache line. Events are plain per-CPU counts summed on read.

#include "internal.h"

#include <kovra/bitops.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/vmstat.h>

atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
int sysctl_stat_interval = 250;
int sysctl_vm_numa_stat = 1;

struct vm_event_state {
    unsigned long event[NR_VM_EVENT_ITEMS];
};
// Events counted before the per-CPU records exist, while only the boot CPU
// runs.
static atomic_long_t boot_vm_events[NR_VM_EVENT_ITEMS];
static struct vm_event_state *vm_event_states;

static constexpr int max_threshold = 125;

static inline bool item_in_bytes(enum node_stat_item item)
{
    return item == NR_SLAB_RECLAIMABLE || item == NR_SLAB_UNRECLAIMABLE;
}

void __count_vm_events(enum vm_event_item item, long delta)
{
    if (!vm_event_states) {
        atomic_long_add(delta, &boot_vm_events[item]);
        return;
    }
    const unsigned int cpu = get_cpu();
    per_cpu_ptr(vm_event_states, cpu)->event[item] += static_cast<unsigned long>(delta);
    put_cpu();
}

void sum_vm_events(unsigned long *ret)
{
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
        ret[i] = static_cast<unsigned long>(atomic_long_read(&boot_vm_events[i]));
    if (!vm_event_states)
        return;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        const struct vm_event_state *s = per_cpu_ptr(vm_event_states, cpu);
        for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
            ret[i] += READ_ONCE(s->event[i]);
    }
}

void all_vm_events(unsigned long *ret) { sum_vm_events(ret); }

void vm_events_fold_cpu(unsigned int cpu)
{
    if (!vm_event_states)
        return;
    struct vm_event_state *dead = per_cpu_ptr(vm_event_states, cpu);
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
        count_vm_events(static_cast<enum vm_event_item>(i), static_cast<long>(dead->event[i]));
        dead->event[i] = 0;
    }
}

static inline void zone_stat_add(long x, struct zone *zone, enum zone_stat_item item)
{
    atomic_long_add(x, &zone->vm_stat[item]);
    atomic_long_add(x, &vm_zone_stat[item]);
}

static inline void node_stat_add(long x, struct pglist_data *pgdat, enum node_stat_item item)
{
    atomic_long_add(x, &pgdat->vm_stat[item]);
    atomic_long_add(x, &vm_node_stat[item]);
}

static inline bool over(long x, int t) { return x > t || x < -t; }

// Adds delta to a CPU's differential; what passes the threshold is returned
// for the totals and the differential starts again from 0.
static long add_diff(s8 *diff, int threshold, long delta)
{
    const long x = delta + *diff;
    if (over(x, threshold)) {
        *diff = 0;
        return x;
    }
    *diff = static_cast<s8>(x);
    return 0;
}

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
    if (!zone->per_cpu_zonestats) {
        zone_stat_add(delta, zone, item);
        return;
    }
    const unsigned int cpu = get_cpu();
    struct per_cpu_zonestat *pz = per_cpu_ptr(zone->per_cpu_zonestats, cpu);
    if (const long fold = add_diff(&pz->vm_stat_diff[item], pz->stat_threshold, delta))
        zone_stat_add(fold, zone, item);
    put_cpu();
}

void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
    if (item_in_bytes(item))
        delta >>= PAGE_SHIFT;
    if (!pgdat->per_cpu_nodestats) {
        node_stat_add(delta, pgdat, item);
        return;
    }
    const unsigned int cpu = get_cpu();
    struct per_cpu_nodestat *pn = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
    if (const long fold = add_diff(&pn->vm_node_stat_diff[item], pn->stat_threshold, delta))
        node_stat_add(fold, pgdat, item);
    put_cpu();
}

// Increments and decrements overstep by half the threshold so that a run of
// them in one direction stays in the differential longer.
static long step_diff(s8 *diff, int threshold, int dir)
{
    const int v = *diff + dir;
    if (dir > 0 ? v > threshold : v < -threshold) {
        const int overstep = dir * (threshold / 2);
        *diff = static_cast<s8>(-overstep);
        return v + overstep;
    }
    *diff = static_cast<s8>(v);
    return 0;
}

static void step_zone_state(struct zone *zone, enum zone_stat_item item, int dir)
{
    if (!zone->per_cpu_zonestats) {
        zone_stat_add(dir, zone, item);
        return;
    }
    const unsigned int cpu = get_cpu();
    struct per_cpu_zonestat *pz = per_cpu_ptr(zone->per_cpu_zonestats, cpu);
    const long fold = step_diff(&pz->vm_stat_diff[item], pz->stat_threshold, dir);
    if (fold)
        zone_stat_add(fold, zone, item);
    put_cpu();
}

static void step_node_state(struct pglist_data *pgdat, enum node_stat_item item, int dir)
{
    if (!pgdat->per_cpu_nodestats) {
        node_stat_add(dir, pgdat, item);
        return;
    }
    const unsigned int cpu = get_cpu();
    struct per_cpu_nodestat *pn = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
    const long fold = step_diff(&pn->vm_node_stat_diff[item], pn->stat_threshold, dir);
    if (fold)
        node_stat_add(fold, pgdat, item);
    put_cpu();
}

void __inc_zone_state(struct zone *zone, enum zone_stat_item item) { step_zone_state(zone, item, 1); }
void __dec_zone_state(struct zone *zone, enum zone_stat_item item) { step_zone_state(zone, item, -1); }
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
    step_node_state(pgdat, item, 1);
}
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
    step_node_state(pgdat, item, -1);
}
void __inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
    __inc_zone_state(page_zone(page), item);
}
void __dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
    __dec_zone_state(page_zone(page), item);
}
void __inc_node_page_state(struct page *page, enum node_stat_item item)
{
    __inc_node_state(page_pgdat(page), item);
}
void __dec_node_page_state(struct page *page, enum node_stat_item item)
{
    __dec_node_state(page_pgdat(page), item);
}

// The context-safe form: the differential changes only by compare-and-
// exchange, so an interrupt updating the same item in between makes this one
// retry instead of being lost. Returns what goes to the totals.
static long cmpxchg_diff(s8 *diff, const s8 *threshold, long delta, int overstep_mode)
{
    s8 o = __atomic_load_n(diff, __ATOMIC_RELAXED);
    for (;;) {
        const int t = __atomic_load_n(threshold, __ATOMIC_RELAXED);
        long n = o + delta;
        long z = 0;
        if (over(n, t)) {
            const int os = t / 2;
            z = n + overstep_mode * os;
            n = -overstep_mode * os;
        }
        if (__atomic_compare_exchange_n(diff, &o, static_cast<s8>(n), false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return z;
    }
}

static void mod_zone_state(struct zone *zone, enum zone_stat_item item, long delta, int mode)
{
    if (!zone->per_cpu_zonestats) {
        zone_stat_add(delta, zone, item);
        return;
    }
    const unsigned int cpu = get_cpu();
    struct per_cpu_zonestat *pz = per_cpu_ptr(zone->per_cpu_zonestats, cpu);
    const long z = cmpxchg_diff(&pz->vm_stat_diff[item], &pz->stat_threshold, delta, mode);
    put_cpu();
    if (z)
        zone_stat_add(z, zone, item);
}

static void mod_node_state(struct pglist_data *pgdat, enum node_stat_item item, long delta,
                           int mode)
{
    if (item_in_bytes(item))
        delta >>= PAGE_SHIFT;
    if (!pgdat->per_cpu_nodestats) {
        node_stat_add(delta, pgdat, item);
        return;
    }
    const unsigned int cpu = get_cpu();
    struct per_cpu_nodestat *pn = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
    const long z = cmpxchg_diff(&pn->vm_node_stat_diff[item], &pn->stat_threshold, delta, mode);
    put_cpu();
    if (z)
        node_stat_add(z, pgdat, item);
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
    mod_zone_state(zone, item, delta, 0);
}
void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
    mod_zone_state(page_zone(page), item, 1, 1);
}
void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
    mod_zone_state(page_zone(page), item, -1, -1);
}
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
    mod_node_state(pgdat, item, delta, 0);
}
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
    mod_node_state(pgdat, item, 1, 1);
}
void inc_node_page_state(struct page *page, enum node_stat_item item)
{
    mod_node_state(page_pgdat(page), item, 1, 1);
}
void dec_node_page_state(struct page *page, enum node_stat_item item)
{
    mod_node_state(page_pgdat(page), item, -1, -1);
}

void __count_numa_events(struct zone *zone, enum numa_stat_item item, long delta)
{
    if (!sysctl_vm_numa_stat)
        return;
    if (!zone->per_cpu_zonestats) {
        atomic_long_add(delta, &zone->vm_numa_event[item]);
        atomic_long_add(delta, &vm_numa_event[item]);
        return;
    }
    const unsigned int cpu = get_cpu();
    per_cpu_ptr(zone->per_cpu_zonestats, cpu)->vm_numa_event[item] +=
        static_cast<unsigned long>(delta);
    put_cpu();
}

static inline unsigned long positive(long x) { return x < 0 ? 0 : static_cast<unsigned long>(x); }

unsigned long node_page_state_pages(struct pglist_data *pgdat, enum node_stat_item item)
{
    return positive(atomic_long_read(&pgdat->vm_stat[item]));
}

unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item)
{
    return node_page_state_pages(pgdat, item);
}

unsigned long global_node_page_state(enum node_stat_item item)
{
    return positive(atomic_long_read(&vm_node_stat[item]));
}

unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item)
{
    unsigned long count = 0;
    for (struct zone &z : NODE_DATA(node)->node_zones)
        count += positive(zone_page_state(&z, item));
    return count;
}

unsigned long zone_numa_event_state(struct zone *zone, enum numa_stat_item item)
{
    return static_cast<unsigned long>(atomic_long_read(&zone->vm_numa_event[item]));
}

unsigned long sum_zone_numa_event_state(int node, enum numa_stat_item item)
{
    unsigned long count = 0;
    for (struct zone &z : NODE_DATA(node)->node_zones)
        count += zone_numa_event_state(&z, item);
    return count;
}

unsigned long global_numa_event_state(enum numa_stat_item item)
{
    return static_cast<unsigned long>(atomic_long_read(&vm_numa_event[item]));
}

unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
    long x = atomic_long_read(&zone->vm_stat[item]);
    if (zone->per_cpu_zonestats) {
        unsigned int cpu;
        for_each_online_cpu(cpu)
            x += per_cpu_ptr(zone->per_cpu_zonestats, cpu)->vm_stat_diff[item];
    }
    return positive(x);
}

static void fold_numa_events_of(struct zone *zone, struct per_cpu_zonestat *pz)
{
    for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++) {
        const unsigned long v = xchg(&pz->vm_numa_event[i], 0UL);
        if (v) {
            atomic_long_add(static_cast<long>(v), &zone->vm_numa_event[i]);
            atomic_long_add(static_cast<long>(v), &vm_numa_event[i]);
        }
    }
}

void fold_vm_numa_events()
{
    struct zone *zone;
    for_each_populated_zone(zone) {
        if (!zone->per_cpu_zonestats)
            continue;
        unsigned int cpu;
        for_each_online_cpu(cpu)
            fold_numa_events_of(zone, per_cpu_ptr(zone->per_cpu_zonestats, cpu));
    }
}

int calculate_normal_threshold(struct zone *zone)
{
    // Managed memory in 128 MiB units.
    const unsigned long mem = zone_managed_pages(zone) >> (27 - PAGE_SHIFT);
    const int threshold =
        2 * fls(num_online_cpus()) * (1 + fls(static_cast<unsigned int>(min(mem, 0xFFFFFFFFUL))));
    return min(threshold, max_threshold);
}

int calculate_pressure_threshold(struct zone *zone)
{
    const long drift = static_cast<long>(low_wmark_pages(zone)) -
                       static_cast<long>(min_wmark_pages(zone));
    const long threshold = drift / static_cast<long>(max(num_online_cpus(), 1u));
    return static_cast<int>(min(max(threshold, 1L), static_cast<long>(max_threshold)));
}

void refresh_zone_stat_thresholds()
{
    struct pglist_data *pgdat;
    unsigned int cpu;
    for_each_online_pgdat(pgdat) {
        if (!pgdat->per_cpu_nodestats)
            continue;
        for_each_online_cpu(cpu)
            per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = 0;
    }
    struct zone *zone;
    for_each_populated_zone(zone) {
        if (!zone->per_cpu_zonestats)
            continue;
        const int threshold = calculate_normal_threshold(zone);
        struct pglist_data *node = zone->zone_pgdat;
        for_each_online_cpu(cpu) {
            per_cpu_ptr(zone->per_cpu_zonestats, cpu)->stat_threshold = static_cast<s8>(threshold);
            if (node->per_cpu_nodestats) {
                s8 *nt = &per_cpu_ptr(node->per_cpu_nodestats, cpu)->stat_threshold;
                *nt = static_cast<s8>(max(static_cast<int>(*nt), threshold));
            }
        }
        // Below this many free pages the unfolded drift could hide a breach
        // of the min watermark.
        const unsigned long tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
        const unsigned long max_drift = num_online_cpus() * static_cast<unsigned long>(threshold);
        if (max_drift > tolerate_drift)
            zone->percpu_drift_mark = high_wmark_pages(zone) + max_drift;
    }
}

void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate)(struct zone *))
{
    for (struct zone &z : pgdat->node_zones) {
        if (!z.percpu_drift_mark || !z.per_cpu_zonestats)
            continue;
        const int threshold = calculate(&z);
        unsigned int cpu;
        for_each_online_cpu(cpu)
            per_cpu_ptr(z.per_cpu_zonestats, cpu)->stat_threshold = static_cast<s8>(threshold);
    }
}

// Moves one CPU's differentials into the totals. Returns the number of items
// folded.
static int fold_cpu_diffs(unsigned int cpu, long *zone_sum, long *node_sum)
{
    int changes = 0;
    struct zone *zone;
    for_each_populated_zone(zone) {
        if (!zone->per_cpu_zonestats)
            continue;
        struct per_cpu_zonestat *pz = per_cpu_ptr(zone->per_cpu_zonestats, cpu);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
            const s8 v = __atomic_exchange_n(&pz->vm_stat_diff[i], static_cast<s8>(0),
                                             __ATOMIC_RELAXED);
            if (!v)
                continue;
            atomic_long_add(v, &zone->vm_stat[i]);
            zone_sum[i] += v;
            changes++;
            if (zone->per_cpu_pageset)
                zone_pcp(zone, cpu)->expire = 3;
        }
    }
    struct pglist_data *pgdat;
    for_each_online_pgdat(pgdat) {
        if (!pgdat->per_cpu_nodestats)
            continue;
        struct per_cpu_nodestat *pn = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
        for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
            const s8 v = __atomic_exchange_n(&pn->vm_node_stat_diff[i], static_cast<s8>(0),
                                             __ATOMIC_RELAXED);
            if (!v)
                continue;
            atomic_long_add(v, &pgdat->vm_stat[i]);
            node_sum[i] += v;
            changes++;
        }
    }
    return changes;
}

static void add_global_sums(const long *zone_sum, const long *node_sum)
{
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        if (zone_sum[i])
            atomic_long_add(zone_sum[i], &vm_zone_stat[i]);
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
        if (node_sum[i])
            atomic_long_add(node_sum[i], &vm_node_stat[i]);
}

// Pages cached for a remote node's zone are handed back after three quiet
// folds; local zones keep theirs.
static int expire_remote_pagesets(unsigned int cpu)
{
    int changes = 0;
    struct zone *zone;
    for_each_populated_zone(zone) {
        if (!zone->per_cpu_pageset)
            continue;
        struct per_cpu_pages *pcp = zone_pcp(zone, cpu);
        if (!pcp->expire || !pcp->count)
            continue;
        if (zone_to_nid(zone) == first_online_node() || nr_online_nodes == 1) {
            pcp->expire = 0;
            continue;
        }
        if (--pcp->expire)
            continue;
        if (pcp->count) {
            drain_pages_zone(cpu, zone);
            changes++;
        }
    }
    return changes;
}

int refresh_cpu_vm_stats(bool do_pagesets)
{
    long zone_sum[NR_VM_ZONE_STAT_ITEMS] = {};
    long node_sum[NR_VM_NODE_STAT_ITEMS] = {};
    const unsigned int cpu = get_cpu();
    int changes = fold_cpu_diffs(cpu, zone_sum, node_sum);
    put_cpu();
    if (do_pagesets)
        changes += expire_remote_pagesets(cpu);
    add_global_sums(zone_sum, node_sum);
    return changes;
}

void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats)
{
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
        const s8 v = pzstats->vm_stat_diff[i];
        if (v) {
            pzstats->vm_stat_diff[i] = 0;
            zone_stat_add(v, zone, static_cast<enum zone_stat_item>(i));
        }
    }
    fold_numa_events_of(zone, pzstats);
}

void cpu_vm_stats_fold(unsigned int cpu)
{
    long zone_sum[NR_VM_ZONE_STAT_ITEMS] = {};
    long node_sum[NR_VM_NODE_STAT_ITEMS] = {};
    fold_cpu_diffs(cpu, zone_sum, node_sum);
    add_global_sums(zone_sum, node_sum);
    struct zone *zone;
    for_each_populated_zone(zone)
        if (zone->per_cpu_zonestats)
            fold_numa_events_of(zone, per_cpu_ptr(zone->per_cpu_zonestats, cpu));
}

// Gives populated zones and online nodes their per-CPU records (thresholds
// stay 0 until the first refresh) and the events their per-CPU counts.
void setup_vmstat_records()
{
    struct zone *zone;
    for_each_populated_zone(zone)
        if (!zone->per_cpu_zonestats)
            zone->per_cpu_zonestats = alloc_percpu(struct per_cpu_zonestat);
    struct pglist_data *pgdat;
    for_each_online_pgdat(pgdat)
        if (!pgdat->per_cpu_nodestats)
            pgdat->per_cpu_nodestats = alloc_percpu(struct per_cpu_nodestat);
    if (!vm_event_states)
        vm_event_states = alloc_percpu(struct vm_event_state);
}

#ifdef KOVRA_HOST
void vmstat_host_reset()
{
    struct pglist_data *pgdat;
    for_each_online_pgdat(pgdat) {
        if (!pgdat)
            break;
        for (struct zone &z : pgdat->node_zones)
            if (z.per_cpu_zonestats)
                free_percpu(z.per_cpu_zonestats);
        if (pgdat->per_cpu_nodestats)
            free_percpu(pgdat->per_cpu_nodestats);
    }
    if (vm_event_states)
        free_percpu(vm_event_states);
    vm_event_states = nullptr;
    for (atomic_long_t &v : boot_vm_events)
        atomic_long_set(&v, 0);
    for (atomic_long_t &v : vm_numa_event)
        atomic_long_set(&v, 0);
    for (atomic_long_t &v : vm_node_stat)
        atomic_long_set(&v, 0);
    sysctl_vm_numa_stat = 1;
}
#endif

// The "stat_refresh" action: everything folded, then negative totals, which
// mean an accounting error somewhere, are reported. The write-pending and
// free-CMA zone counters and the writeback node counter may legitimately dip
// below zero for a moment.
int vmstat_refresh()
{
    refresh_cpu_vm_stats(true);
    const unsigned int self = raw_smp_processor_id();
    unsigned int cpu;
    for_each_online_cpu(cpu)
        if (cpu != self)
            cpu_vm_stats_fold(cpu);
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
        const long val = atomic_long_read(&vm_zone_stat[i]);
        if (val < 0 && i != NR_ZONE_WRITE_PENDING && i != NR_FREE_CMA_PAGES)
            pr_warn("%s: %s %ld\n", "vmstat_refresh", vmstat_text[i], val);
    }
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
        const long val = atomic_long_read(&vm_node_stat[i]);
        if (val < 0 && i != NR_WRITEBACK)
            pr_warn("%s: %s %ld\n", "vmstat_refresh",
                    vmstat_text[VMSTAT_NODE_START + i], val);
    }
    return 0;
}

// The "numa_stat" switch: turning it off clears every NUMA event count.
int numa_stat_set(int value)
{
    if (value < 0 || value > 1)
        return -EINVAL;
    if (value == sysctl_vm_numa_stat)
        return 0;
    sysctl_vm_numa_stat = value;
    if (value) {
        pr_info("enable numa statistics\n");
        return 0;
    }
    struct zone *zone;
    for_each_populated_zone(zone) {
        for (atomic_long_t &v : zone->vm_numa_event)
            atomic_long_set(&v, 0);
        if (!zone->per_cpu_zonestats)
            continue;
        unsigned int cpu;
        for_each_online_cpu(cpu)
            memset(per_cpu_ptr(zone->per_cpu_zonestats, cpu)->vm_numa_event, 0,
                   sizeof(per_cpu_zonestat::vm_numa_event));
    }
    for (atomic_long_t &v : vm_numa_event)
        atomic_long_set(&v, 0);
    pr_info("disable numa statistics, and clear numa counters\n");
    return 0;
}
