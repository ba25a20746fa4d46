// Reports over every slab cache: the /proc/slabinfo text and the table of
// unreclaimable slab memory printed when memory runs out.

#include "slab.h"

#include <kovra/printk.h>
#include <kovra/seq_buf.h>
#include <kovra/spinlock.h>

namespace {

struct slab_counts {
    unsigned long slabs, objects, free;
};

// Objects on partial slabs that are not in use; objects held by CPUs count
// as in use.
slab_counts count_cache(kmem_cache *s)
{
    slab_counts c{};
    for (kmem_cache_node *n : s->per_node) {
        if (!n)
            continue;
        c.slabs += static_cast<unsigned long>(atomic_long_read(&n->slab_count));
        c.objects += static_cast<unsigned long>(atomic_long_read(&n->total_objects));
        spin_guard g(&n->lists_lock);
        for (struct slab &slab : list_entries(&n->partial_list, &slab::slab_list))
            c.free += slab.objects - slab.inuse;
    }
    return c;
}

} // namespace

void slabinfo_show(seq_buf *m)
{
    mutex_guard g(&slab_cache_mutex);
    seq_buf_puts(m, "slabinfo - version: 2.1\n");
    seq_buf_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
    seq_buf_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
    seq_buf_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
    seq_buf_putc(m, '\n');
    for (kmem_cache &s : list_entries(&slab_cache_list, &kmem_cache::list_link)) {
        const slab_counts c = count_cache(&s);
        seq_buf_printf(m, "%-17s %6lu %6lu %6u %4u %4d", s.name, c.objects - c.free, c.objects,
                       s.slab_size, oo_objects_of(&s), 1 << order_of(s.order_objects));
        seq_buf_printf(m, " : tunables %4u %4u %4u", 0u, 0u, 0u);
        seq_buf_printf(m, " : slabdata %6lu %6lu %6lu", c.slabs, c.slabs, 0UL);
        seq_buf_putc(m, '\n');
    }
}

void dump_unreclaimable_slab()
{
    if (!mutex_trylock(&slab_cache_mutex)) {
        pr_warn("excessive unreclaimable slab but cannot dump stats\n");
        return;
    }
    pr_info("Unreclaimable slab info:\n");
    pr_info("Name                      Used          Total\n");
    for (kmem_cache &s : list_entries(&slab_cache_list, &kmem_cache::list_link)) {
        if (s.flags & SLAB_RECLAIM_ACCOUNT)
            continue;
        const slab_counts c = count_cache(&s);
        if (c.objects)
            pr_info("%-17s %10luKB %10luKB\n", s.name, (c.objects - c.free) * s.slab_size / 1024,
                    c.objects * s.slab_size / 1024);
    }
    mutex_unlock(&slab_cache_mutex);
}
