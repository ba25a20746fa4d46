// Reports over every slab cache: the /proc/slabinfo text and the table of
// unreclaimable slab memory printed when memory runs out; what a diagnostic
// can say about one object.

#include "slab.h"

#include <kovra/bug.h>
#include <kovra/printk.h>
#include <kovra/seq_buf.h>
#include <kovra/spinlock.h>
#include <asm/memory.h>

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

namespace {

constexpr unsigned int KS_ADDRS_COUNT = 16;

// What a diagnostic can learn about a slab object.
struct object_info {
    void *kp_ptr;
    struct slab *kp_slab;
    void *kp_objp;
    unsigned long kp_data_offset;
    kmem_cache *kp_slab_cache;
    void *kp_ret;
    void *kp_stack[KS_ADDRS_COUNT];
    void *kp_free_stack[KS_ADDRS_COUNT];
};

void copy_stack(depot_stack_handle_t handle, void **out)
{
    if (!handle)
        return;
    unsigned long *entries;
    const unsigned int nr = stack_depot_fetch(handle, &entries);
    for (unsigned int i = 0; i < nr && i < KS_ADDRS_COUNT; i++)
        out[i] = reinterpret_cast<void *>(entries[i]);
}

void __kmem_obj_info(object_info *kpp, void *object, struct slab *slab)
{
    kmem_cache *s = slab->cache;
    kpp->kp_ptr = object;
    kpp->kp_slab = slab;
    kpp->kp_slab_cache = s;
    auto *base = static_cast<char *>(slab_address(slab));
    char *objp0 = static_cast<char *>(object);
    if (slab_debug_has(s, SLAB_RED_ZONE) && objp0 >= base + s->left_redzone_size) {
        objp0 -= s->left_redzone_size;
        kpp->kp_data_offset = s->left_redzone_size;
    }
    const unsigned long index = static_cast<unsigned long>(objp0 - base) / s->slab_size;
    char *objp = base + index * s->slab_size;
    kpp->kp_objp = objp;
    if (WARN_ON_ONCE(objp < base || objp >= base + static_cast<size_t>(slab->objects) * s->slab_size ||
                     (objp - base) % s->slab_size) ||
        !(s->flags & SLAB_STORE_USER))
        return;
    void *obj = objp + s->left_redzone_size;
    const owner_track *alloc = get_track(s, obj, TRACK_ALLOC);
    kpp->kp_ret = reinterpret_cast<void *>(alloc->addr);
    copy_stack(alloc->handle, kpp->kp_stack);
    copy_stack(get_track(s, obj, TRACK_FREE)->handle, kpp->kp_free_stack);
}

bool linear_map_address(const void *p)
{
#ifdef KOVRA_HOST
    (void)p;
    return true; // host memory stands in for the linear map
#else
    const auto a = reinterpret_cast<unsigned long>(p);
    return a >= PAGE_OFFSET && a < PAGE_END;
#endif
}

} // namespace

bool kmem_dump_obj(void *object)
{
    if (reinterpret_cast<unsigned long>(object) < PAGE_SIZE || !linear_map_address(object) ||
        !pfn_valid(PHYS_PFN(virt_to_phys(object))))
        return false;
    struct slab *slab = virt_to_slab(object);
    if (!slab)
        return false;

    object_info kp{};
    __kmem_obj_info(&kp, object, slab);
    if (kp.kp_slab_cache)
        pr_cont(" slab%s %s", "", kp.kp_slab_cache->name);
    else
        pr_cont(" slab%s", "");
    pr_cont(" start %px", kp.kp_objp);
    if (kp.kp_data_offset)
        pr_cont(" data offset %lu", kp.kp_data_offset);
    pr_cont(" pointer offset %lu",
            static_cast<unsigned long>(static_cast<char *>(object) - static_cast<char *>(kp.kp_objp)) -
                kp.kp_data_offset);
    if (kp.kp_slab_cache && kp.kp_slab_cache->usersize)
        pr_cont(" size %u", kp.kp_slab_cache->usersize);
    if (kp.kp_ret)
        pr_cont(" allocated at %pS\n", kp.kp_ret);
    else
        pr_cont("\n");
    for (void *ip : kp.kp_stack) {
        if (!ip)
            break;
        pr_info("    %pS\n", ip);
    }
    if (kp.kp_free_stack[0])
        pr_cont(" Free path:\n");
    for (void *ip : kp.kp_free_stack) {
        if (!ip)
            break;
        pr_info("    %pS\n", ip);
    }
    return true;
}
