// /sys/kernel/debug/slab/<cache>/{alloc,free}_traces: the allocation and free
// sites of the live objects of caches that track owners, with counts, ages,
// pids, CPUs and nodes.

#include "slab.h"

#include <kovra/bitmap.h>
#include <kovra/cpumask.h>
#include <kovra/debugfs.h>
#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/sort.h>
#include <kovra/stackdepot.h>
#include <kovra/string.h>

namespace {

// One aggregated site.
struct trace_location {
    depot_stack_handle_t handle;
    unsigned long count;
    unsigned long addr;
    unsigned long waste;
    long long sum_time;
    long min_time;
    long max_time;
    long min_pid;
    long max_pid;
    cpumask cpus;
    nodemask_t nodes;
};

struct location_table {
    unsigned long max;
    unsigned long count;
    trace_location *loc;
};

kernfs_node *slab_debugfs_root;

bool alloc_loc_track(location_table *t, unsigned long max, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(max, sizeof(trace_location), &bytes))
        return false;
    auto *l = static_cast<trace_location *>(kmalloc(bytes, flags | __GFP_NOWARN));
    if (!l)
        return false;
    if (t->count)
        memcpy(l, t->loc, sizeof(trace_location) * t->count);
    kfree(t->loc);
    t->max = max;
    t->loc = l;
    return true;
}

// Before (-1), at (0) or after (1) the entry, ordered by caller, stack and
// waste.
int compare_site(const trace_location &l, unsigned long addr, depot_stack_handle_t handle,
                 unsigned long waste)
{
    if (addr != l.addr)
        return addr < l.addr ? -1 : 1;
    if (handle != l.handle)
        return handle < l.handle ? -1 : 1;
    if (waste != l.waste)
        return waste < l.waste ? -1 : 1;
    return 0;
}

void add_location(location_table *t, kmem_cache *s, const owner_track *track, unsigned int orig_size)
{
    const unsigned long age = jiffies - track->when;
    const depot_stack_handle_t handle = track->handle;
    const unsigned long waste = s->object_size - orig_size;
    unsigned long start = 0, end = t->count;

    while (start < end) {
        const unsigned long pos = start + (end - start) / 2;
        trace_location &l = t->loc[pos];
        const int c = compare_site(l, track->addr, handle, waste);
        if (c == 0) {
            l.count++;
            if (track->when) {
                l.sum_time += static_cast<long long>(age);
                l.min_time = min(l.min_time, static_cast<long>(age));
                l.max_time = max(l.max_time, static_cast<long>(age));
                l.min_pid = min(l.min_pid, static_cast<long>(track->pid));
                l.max_pid = max(l.max_pid, static_cast<long>(track->pid));
                cpumask_set_cpu(track->cpu, &l.cpus);
            }
            node_set(page_to_nid(virt_to_page(track)), &l.nodes);
            return;
        }
        if (c < 0)
            end = pos;
        else
            start = pos + 1;
    }

    // Not a known site: it goes in at start, growing the table without
    // sleeping (the node's list lock is held).
    if (t->count >= t->max && !alloc_loc_track(t, 2 * t->max, GFP_ATOMIC))
        return;
    trace_location *l = t->loc + start;
    if (start < t->count)
        memmove(l + 1, l, (t->count - start) * sizeof(trace_location));
    t->count++;
    l->count = 1;
    l->addr = track->addr;
    l->sum_time = static_cast<long long>(age);
    l->min_time = static_cast<long>(age);
    l->max_time = static_cast<long>(age);
    l->min_pid = track->pid;
    l->max_pid = track->pid;
    l->handle = handle;
    l->waste = waste;
    cpumask_clear(&l->cpus);
    cpumask_set_cpu(track->cpu, &l->cpus);
    l->nodes = nodemask_t{};
    node_set(page_to_nid(virt_to_page(track)), &l->nodes);
}

unsigned int requested_size(kmem_cache *s, void *object, track_item which)
{
    // Only kmalloc allocations remember what was asked for.
    if (which != TRACK_ALLOC || !(s->flags & SLAB_KMALLOC))
        return s->object_size;
    return *reinterpret_cast<unsigned int *>(static_cast<u8 *>(object) + get_info_end(s) +
                                             SLAB_TRACK_BYTES);
}

void process_slab(location_table *t, kmem_cache *s, struct slab *slab, track_item which,
                  unsigned long *obj_map)
{
    auto *addr = static_cast<u8 *>(slab_address(slab));
    slab_free_map(s, slab, obj_map);
    for (unsigned int i = 0; i < slab->objects; i++) {
        if (test_bit(i, obj_map))
            continue;
        void *p = addr + s->left_redzone_size + static_cast<size_t>(i) * s->slab_size;
        add_location(t, s, get_track(s, p, which), requested_size(s, p, which));
    }
}

int cmp_loc_by_count(const void *a, const void *b)
{
    const auto *x = static_cast<const trace_location *>(a);
    const auto *y = static_cast<const trace_location *>(b);
    return x->count > y->count ? -1 : x->count < y->count ? 1 : 0;
}

int slab_debug_trace_open(kernfs_open_ctx *of, track_item which)
{
    auto *s = static_cast<kmem_cache *>(debugfs_file_data(of));
    auto *t = static_cast<location_table *>(kzalloc(sizeof(location_table), GFP_KERNEL));
    if (!t)
        return -ENOMEM;
    unsigned long *obj_map = bitmap_zalloc(oo_objects_of(s), GFP_KERNEL);
    if (!obj_map || !alloc_loc_track(t, PAGE_SIZE / sizeof(trace_location), GFP_KERNEL)) {
        bitmap_free(obj_map);
        kfree(t);
        return -ENOMEM;
    }
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = get_node(s, node);
        if (!n || !atomic_long_read(&n->slab_count))
            continue;
        spin_guard g(&n->lists_lock);
        for (struct slab &slab : list_entries(&n->partial_list, &slab::slab_list))
            process_slab(t, s, &slab, which, obj_map);
        for (struct slab &slab : list_entries(&n->full_list, &slab::slab_list))
            process_slab(t, s, &slab, which, obj_map);
    }
    bitmap_free(obj_map);
    sort(t->loc, t->count, sizeof(trace_location), cmp_loc_by_count, nullptr);
    of->priv = t;
    return 0;
}

int alloc_traces_open(kernfs_open_ctx *of) { return slab_debug_trace_open(of, TRACK_ALLOC); }
int free_traces_open(kernfs_open_ctx *of) { return slab_debug_trace_open(of, TRACK_FREE); }

void slab_debug_trace_release(kernfs_open_ctx *of)
{
    auto *t = static_cast<location_table *>(of->priv);
    if (!t)
        return;
    kfree(t->loc);
    kfree(t);
    of->priv = nullptr;
}

location_table *seq_table(seq_file *seq)
{
    return static_cast<location_table *>(static_cast<kernfs_open_ctx *>(seq->private_data)->priv);
}

// An empty table still shows one line.
trace_location no_data_marker;

void *slab_debugfs_start(seq_file *seq, loff_t *ppos)
{
    location_table *t = seq_table(seq);
    if (*ppos < static_cast<loff_t>(t->count))
        return t->loc + *ppos;
    return *ppos == 0 ? &no_data_marker : nullptr;
}

void *slab_debugfs_next(seq_file *seq, void *, loff_t *ppos)
{
    location_table *t = seq_table(seq);
    ++*ppos;
    return *ppos < static_cast<loff_t>(t->count) ? t->loc + *ppos : nullptr;
}

int slab_debugfs_show(seq_file *seq, void *v)
{
    if (v == &no_data_marker) {
        seq_puts(seq, "No data\n");
        return 0;
    }
    const auto *l = static_cast<const trace_location *>(v);
    seq_printf(seq, "%7ld ", static_cast<long>(l->count));
    if (l->addr)
        seq_printf(seq, "%pS", reinterpret_cast<void *>(l->addr));
    else
        seq_puts(seq, "<not-available>");
    if (l->waste)
        seq_printf(seq, " waste=%lu/%lu", l->count * l->waste, l->waste);
    if (l->sum_time != l->min_time) {
        seq_printf(seq, " age=%ld/%llu/%ld", l->min_time,
                   static_cast<unsigned long long>(l->sum_time) / l->count, l->max_time);
    } else {
        seq_printf(seq, " age=%ld", l->min_time);
    }
    if (l->min_pid != l->max_pid)
        seq_printf(seq, " pid=%ld-%ld", l->min_pid, l->max_pid);
    else
        seq_printf(seq, " pid=%ld", l->min_pid);
    if (num_online_cpus() > 1 && !cpumask_empty(&l->cpus))
        seq_printf(seq, " cpus=%*pbl", static_cast<int>(nr_cpu_ids), cpumask_bits(&l->cpus));
    if (nr_online_nodes > 1 && l->nodes.bits)
        seq_printf(seq, " nodes=%*pbl", MAX_NUMNODES, &l->nodes.bits);
    if (l->handle) {
        unsigned long *entries;
        const unsigned int nr = stack_depot_fetch(l->handle, &entries);
        seq_puts(seq, "\n");
        for (unsigned int j = 0; j < nr; j++)
            seq_printf(seq, "        %pS\n", reinterpret_cast<void *>(entries[j]));
    }
    seq_puts(seq, "\n");
    return 0;
}

const debugfs_file_ops alloc_traces_ops = {
    .open = alloc_traces_open,
    .release = slab_debug_trace_release,
    .seq_show = slab_debugfs_show,
    .seq_start = slab_debugfs_start,
    .seq_next = slab_debugfs_next,
};

const debugfs_file_ops free_traces_ops = {
    .open = free_traces_open,
    .release = slab_debug_trace_release,
    .seq_show = slab_debugfs_show,
    .seq_start = slab_debugfs_start,
    .seq_next = slab_debugfs_next,
};

} // namespace

void debugfs_slab_add(kmem_cache *s)
{
    if (unlikely(!slab_debugfs_root) || !(s->flags & SLAB_STORE_USER))
        return;
    kernfs_node *dir = debugfs_create_dir(s->name, slab_debugfs_root);
    debugfs_create_file("alloc_traces", 0400, dir, s, &alloc_traces_ops);
    debugfs_create_file("free_traces", 0400, dir, s, &free_traces_ops);
}

void debugfs_slab_release(kmem_cache *s)
{
    if (slab_debugfs_root)
        debugfs_lookup_and_remove(s->name, slab_debugfs_root);
}

extern "C" int slab_debugfs_init()
{
    slab_debugfs_root = debugfs_create_dir("slab", nullptr);
    if (IS_ERR(slab_debugfs_root)) {
        slab_debugfs_root = nullptr;
        return 0;
    }
    for (kmem_cache &s : list_entries(&slab_cache_list, &kmem_cache::list_link)) {
        if (s.flags & SLAB_STORE_USER)
            debugfs_slab_add(&s);
    }
    return 0;
}
#ifndef KOVRA_HOST
device_initcall(slab_debugfs_init);
#endif
