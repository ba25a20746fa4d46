// /sys/kernel/slab: one directory per cache with its geometry, debug flags
// and live counts, a few tuning and maintenance files, and a link for every
// name that maps to a shared cache.

#include "slab.h"

#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/err.h>
#include <kovra/init.h>
#include <kovra/kobject.h>
#include <kovra/kstrtox.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/sysfs.h>
#include <kovra/vsprintf.h>

namespace {

// The directory of one cache; the last reference frees the cache.
struct slab_kobj {
    kobject kobj;
    kmem_cache *s; // null while the directory could not be set up
};

kmem_cache *to_cache(kobject *kobj)
{
    return container_of(kobj, &slab_kobj::kobj)->s;
}

kobject *cache_kobj(kmem_cache *s)
{
    return &static_cast<slab_kobj *>(s->sysfs_kobj)->kobj;
}

kset *slab_kset;

// Names asked for before the tree existed, newest first.
struct pending_alias {
    kmem_cache *s;
    const char *name;
    pending_alias *next;
};
pending_alias *alias_list;

constexpr unsigned int UNIQUE_ID_LENGTH = 32;

struct slab_attribute {
    attribute attr;
    ssize_t (*show)(kmem_cache *s, char *buf);
    ssize_t (*store)(kmem_cache *s, const char *buf, size_t length);
};

// ---- Counted files ----

enum slab_count_mode : unsigned int {
    SO_ALL = 1,
    SO_PARTIAL = 2,
    SO_CPU = 4,
    SO_OBJECTS = 8,
    SO_TOTAL = 16,
};

unsigned long count_partial(kmem_cache_node *n, unsigned int mode)
{
    unsigned long x = 0;
    spin_guard g(&n->lists_lock);
    for (struct slab &slab : list_entries(&n->partial_list, &slab::slab_list)) {
        if (mode == SO_TOTAL)
            x += slab.objects;
        else if (mode == SO_OBJECTS)
            x += slab.inuse;
        else
            x += slab.objects - slab.inuse; // free objects
    }
    return x;
}

constexpr unsigned int SO_FREE = 0;

// What one node's lists hold: all slabs, or (without SO_ALL) the partial
// ones; counted in slabs, objects in use (SO_OBJECTS) or slots (SO_TOTAL).
unsigned long node_count(kmem_cache_node *n, unsigned int flags)
{
    if (!(flags & SO_ALL)) {
        if (flags & SO_TOTAL)
            return count_partial(n, SO_TOTAL);
        if (flags & SO_OBJECTS)
            return count_partial(n, SO_OBJECTS);
        return n->partial_count;
    }
    const auto objects = static_cast<unsigned long>(atomic_long_read(&n->total_objects));
    if (flags & SO_TOTAL)
        return objects;
    if (flags & SO_OBJECTS)
        return objects - count_partial(n, SO_FREE);
    return static_cast<unsigned long>(atomic_long_read(&n->slab_count));
}

ssize_t show_slab_objects(kmem_cache *s, char *buf, unsigned int flags)
{
    auto *nodes = static_cast<unsigned long *>(kcalloc(MAX_NUMNODES, sizeof(unsigned long), GFP_KERNEL));
    if (!nodes)
        return -ENOMEM;
    unsigned long total = 0;

    if (flags & SO_CPU) {
        unsigned int cpu;
        for_each_possible_cpu(cpu) {
            percpu_slab_state *c = per_cpu_ptr(s->cpu_state, cpu);
            struct slab *slab = READ_ONCE(c->slab);
            if (!slab)
                continue;
            int node = slab_nid(slab);
            unsigned long x = flags & SO_TOTAL ? slab->objects : flags & SO_OBJECTS ? slab->inuse : 1;
            total += x;
            nodes[node] += x;

            slab = READ_ONCE(c->partial);
            if (slab) {
                node = slab_nid(slab);
                if (flags & (SO_TOTAL | SO_OBJECTS))
                    WARN_ON_ONCE(1);
                x = static_cast<unsigned long>(slab->partial_slabs);
                total += x;
                nodes[node] += x;
            }
        }
    }

    if (flags & (SO_ALL | SO_PARTIAL)) {
        for (int node = 0; node < MAX_NUMNODES; node++) {
            kmem_cache_node *n = get_node(s, node);
            if (!n)
                continue;
            const unsigned long x = node_count(n, flags);
            total += x;
            nodes[node] += x;
        }
    }

    int len = sysfs_emit(buf, "%lu", total);
    for (int node = 0; node < MAX_NUMNODES; node++) {
        if (nodes[node])
            len += sysfs_emit_at(buf, len, " N%d=%lu", node, nodes[node]);
    }
    len += sysfs_emit_at(buf, len, "\n");
    kfree(nodes);
    return len;
}

// ---- Show and store routines ----

ssize_t slab_size_show(kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", s->slab_size); }
ssize_t object_size_show(kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", s->object_size); }
ssize_t objs_per_slab_show(kmem_cache *s, char *buf)
{
    return sysfs_emit(buf, "%u\n", oo_objects_of(s));
}
ssize_t order_show(kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", order_of(s->order_objects)); }
ssize_t min_partial_show(kmem_cache *s, char *buf) { return sysfs_emit(buf, "%lu\n", s->min_partial); }

ssize_t min_partial_store(kmem_cache *s, const char *buf, size_t length)
{
    unsigned long min;
    int err = kstrtoul(buf, 10, &min);
    if (err)
        return err;
    s->min_partial = min;
    return static_cast<ssize_t>(length);
}

ssize_t cpu_partial_show(kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", s->cpu_partial); }

ssize_t cpu_partial_store(kmem_cache *s, const char *buf, size_t length)
{
    unsigned int objects;
    int err = kstrtouint(buf, 10, &objects);
    if (err)
        return err;
    // Debug caches keep no per-CPU partial chains: their checks run on the
    // node lists.
    if (objects && !kmem_cache_has_cpu_partial(s))
        return -EINVAL;
    slub_set_cpu_partial(s, objects);
    flush_all_cpus_locked(s);
    return static_cast<ssize_t>(length);
}

ssize_t objects_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_ALL | SO_OBJECTS); }
ssize_t objects_partial_show(kmem_cache *s, char *buf)
{
    return show_slab_objects(s, buf, SO_PARTIAL | SO_OBJECTS);
}
ssize_t partial_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_PARTIAL); }
ssize_t cpu_slabs_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_CPU); }
ssize_t total_objects_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_ALL | SO_TOTAL); }
ssize_t slabs_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_ALL); }

ssize_t ctor_show(kmem_cache *s, char *buf)
{
    if (!s->ctor)
        return 0;
    return sysfs_emit(buf, "%pS\n", reinterpret_cast<void *>(s->ctor));
}

ssize_t aliases_show(kmem_cache *s, char *buf)
{
    return sysfs_emit(buf, "%d\n", s->use_count < 0 ? 0 : s->use_count - 1);
}

ssize_t align_show(kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", s->align); }

ssize_t flag_show(kmem_cache *s, char *buf, unsigned int flag)
{
    return sysfs_emit(buf, "%d\n", (s->flags & flag) ? 1 : 0);
}
ssize_t hwcache_align_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_HWCACHE_ALIGN); }
ssize_t reclaim_account_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_RECLAIM_ACCOUNT); }
ssize_t destroy_by_rcu_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_DESTROY_BY_RCU); }
ssize_t sanity_checks_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_SANITY_CHECKS); }
ssize_t trace_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_TRACE); }
ssize_t red_zone_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_RED_ZONE); }
ssize_t poison_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_POISON); }
ssize_t store_user_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_STORE_USER); }
ssize_t cache_dma_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_CACHE_DMA); }

ssize_t shrink_show(kmem_cache *, char *) { return 0; }

ssize_t shrink_store(kmem_cache *s, const char *buf, size_t length)
{
    if (buf[0] != '1')
        return -EINVAL;
    kmem_cache_shrink(s);
    return static_cast<ssize_t>(length);
}

ssize_t slabs_cpu_partial_show(kmem_cache *s, char *buf)
{
    int slabs = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        struct slab *slab = READ_ONCE(per_cpu_ptr(s->cpu_state, cpu)->partial);
        if (slab)
            slabs += slab->partial_slabs;
    }
    // A chained slab is guessed to be half full.
    const int per_slab = static_cast<int>(oo_objects_of(s));
    int len = sysfs_emit(buf, "%d(%d)", slabs * per_slab / 2, slabs);
    for_each_online_cpu(cpu) {
        struct slab *slab = READ_ONCE(per_cpu_ptr(s->cpu_state, cpu)->partial);
        if (!slab)
            continue;
        slabs = slab->partial_slabs;
        len += sysfs_emit_at(buf, len, " C%d=%d(%d)", static_cast<int>(cpu), slabs * per_slab / 2, slabs);
    }
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}

ssize_t validate_show(kmem_cache *, char *) { return 0; }

ssize_t validate_store(kmem_cache *s, const char *buf, size_t length)
{
    if (buf[0] != '1' || !kmem_cache_debug(s))
        return -EINVAL;
    const long ret = validate_slab_cache(s);
    return ret >= 0 ? static_cast<ssize_t>(length) : ret;
}

ssize_t remote_node_defrag_ratio_show(kmem_cache *s, char *buf)
{
    return sysfs_emit(buf, "%u\n", s->remote_node_defrag_ratio / 10);
}

ssize_t remote_node_defrag_ratio_store(kmem_cache *s, const char *buf, size_t length)
{
    unsigned int ratio;
    int err = kstrtouint(buf, 10, &ratio);
    if (err)
        return err;
    if (ratio > 100)
        return -ERANGE;
    s->remote_node_defrag_ratio = ratio * 10;
    return static_cast<ssize_t>(length);
}

ssize_t usersize_show(kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", s->usersize); }

// ---- The attribute table ----

#define SLAB_ATTR_RO(_name) slab_attribute _name##_attr = {{#_name, 0400}, _name##_show, nullptr}
#define SLAB_ATTR(_name) slab_attribute _name##_attr = {{#_name, 0600}, _name##_show, _name##_store}

SLAB_ATTR_RO(slab_size);
SLAB_ATTR_RO(object_size);
SLAB_ATTR_RO(objs_per_slab);
SLAB_ATTR_RO(order);
SLAB_ATTR(min_partial);
SLAB_ATTR(cpu_partial);
SLAB_ATTR_RO(objects);
SLAB_ATTR_RO(objects_partial);
SLAB_ATTR_RO(partial);
SLAB_ATTR_RO(cpu_slabs);
SLAB_ATTR_RO(ctor);
SLAB_ATTR_RO(aliases);
SLAB_ATTR_RO(align);
SLAB_ATTR_RO(hwcache_align);
SLAB_ATTR_RO(reclaim_account);
SLAB_ATTR_RO(destroy_by_rcu);
SLAB_ATTR(shrink);
SLAB_ATTR_RO(slabs_cpu_partial);
SLAB_ATTR_RO(total_objects);
SLAB_ATTR_RO(slabs);
SLAB_ATTR_RO(sanity_checks);
SLAB_ATTR_RO(trace);
SLAB_ATTR_RO(red_zone);
SLAB_ATTR_RO(poison);
SLAB_ATTR_RO(store_user);
SLAB_ATTR(validate);
SLAB_ATTR_RO(cache_dma);
SLAB_ATTR(remote_node_defrag_ratio);
SLAB_ATTR_RO(usersize);

attribute *slab_attrs[] = {
    &slab_size_attr.attr,
    &object_size_attr.attr,
    &objs_per_slab_attr.attr,
    &order_attr.attr,
    &min_partial_attr.attr,
    &cpu_partial_attr.attr,
    &objects_attr.attr,
    &objects_partial_attr.attr,
    &partial_attr.attr,
    &cpu_slabs_attr.attr,
    &ctor_attr.attr,
    &aliases_attr.attr,
    &align_attr.attr,
    &hwcache_align_attr.attr,
    &reclaim_account_attr.attr,
    &destroy_by_rcu_attr.attr,
    &shrink_attr.attr,
    &slabs_cpu_partial_attr.attr,
    &total_objects_attr.attr,
    &slabs_attr.attr,
    &sanity_checks_attr.attr,
    &trace_attr.attr,
    &red_zone_attr.attr,
    &poison_attr.attr,
    &store_user_attr.attr,
    &validate_attr.attr,
    &cache_dma_attr.attr,
    &remote_node_defrag_ratio_attr.attr,
    &usersize_attr.attr,
    nullptr,
};

const sysfs_attr_set slab_attr_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .is_bin_visible = nullptr,
    .attrs = slab_attrs,
    .bin_attrs = nullptr,
};

slab_attribute *to_slab_attr(attribute *attr)
{
    return container_of(attr, &slab_attribute::attr);
}

ssize_t slab_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    slab_attribute *a = to_slab_attr(attr);
    if (!a->show)
        return -EIO;
    return a->show(to_cache(kobj), buf);
}

ssize_t slab_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len)
{
    slab_attribute *a = to_slab_attr(attr);
    if (!a->store)
        return -EIO;
    return a->store(to_cache(kobj), buf, len);
}

void kmem_cache_kobj_release(kobject *kobj)
{
    auto *sk = container_of(kobj, &slab_kobj::kobj);
    if (sk->s)
        slab_kmem_cache_release(sk->s);
    kfree(sk);
}

const sysfs_ops slab_sysfs_ops = {
    .show = slab_attr_show,
    .store = slab_attr_store,
};

const kobj_type slab_ktype = {
    .release = kmem_cache_kobj_release,
    .sysfs_ops = &slab_sysfs_ops,
    .default_attr_groups = nullptr,
    .child_namespace_type = nullptr,
    .namespace_ = nullptr,
    .get_ownership = nullptr,
};

// ":" then one letter per flag that must match for a merge, then the slot
// size: caches that could share slabs share the name.
char *create_unique_id(kmem_cache *s)
{
    auto *name = static_cast<char *>(kmalloc(UNIQUE_ID_LENGTH, GFP_KERNEL));
    if (!name)
        return ERR_PTR<char>(-ENOMEM);
    char *p = name;
    *p++ = ':';
    if (s->flags & SLAB_CACHE_DMA)
        *p++ = 'd';
    if (s->flags & SLAB_CACHE_DMA32)
        *p++ = 'D';
    if (s->flags & SLAB_RECLAIM_ACCOUNT)
        *p++ = 'a';
    if (s->flags & SLAB_SANITY_CHECKS)
        *p++ = 'F';
    if (s->flags & SLAB_ACCOUNT)
        *p++ = 'A';
    if (p != name + 1)
        *p++ = '-';
    const int n = snprintf(p, UNIQUE_ID_LENGTH - static_cast<size_t>(p - name), "%07u", s->slab_size);
    if (WARN_ON(n < 0 || p + n - name >= static_cast<long>(UNIQUE_ID_LENGTH) - 1)) {
        kfree(name);
        return ERR_PTR<char>(-EINVAL);
    }
    return name;
}

bool cache_is_listed(kmem_cache *s) KOVRA_REQUIRES(slab_cache_mutex)
{
    for (kmem_cache &c : list_entries(&slab_cache_list, &kmem_cache::list_link)) {
        if (&c == s)
            return true;
    }
    return false;
}

} // namespace

int sysfs_slab_add(kmem_cache *s)
{
    if (!slab_kset)
        return 0;
    const bool unmergeable =
        slab_unmergeable(s) ||
        (keep_debug_order && (boot_debug_flags & (SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER)));

    char *unique = nullptr;
    const char *name;
    if (unmergeable) {
        // An earlier cache of this name may have left a link behind.
        sysfs_remove_link(&slab_kset->kobj, s->name);
        name = s->name;
    } else {
        unique = create_unique_id(s);
        if (IS_ERR(unique))
            return static_cast<int>(PTR_ERR(unique));
        name = unique;
    }

    auto *sk = static_cast<slab_kobj *>(kzalloc(sizeof(slab_kobj), GFP_KERNEL));
    if (!sk) {
        kfree(unique);
        return -ENOMEM;
    }
    kobject_init(&sk->kobj, &slab_ktype);
    sk->kobj.kset = slab_kset;
    int err = kobject_add(&sk->kobj, nullptr, "%s", name);
    if (!err) {
        err = sysfs_create_group(&sk->kobj, &slab_attr_group);
        if (err)
            kobject_del(&sk->kobj);
    }
    if (err) {
        kobject_put(&sk->kobj);
        kfree(unique);
        return err;
    }
    sk->s = s;
    s->sysfs_kobj = sk;
    if (!unmergeable)
        sysfs_slab_alias(s, s->name);
    kfree(unique);
    return 0;
}

int sysfs_slab_alias(kmem_cache *s, const char *name)
{
    if (slab_boot_stage == BOOT_SYSFS_READY) {
        if (!s->sysfs_kobj)
            return -ENOENT;
        sysfs_remove_link(&slab_kset->kobj, name);
        return sysfs_create_link(&slab_kset->kobj, cache_kobj(s), name);
    }
    auto *al = static_cast<pending_alias *>(kmalloc(sizeof(pending_alias), GFP_KERNEL));
    if (!al)
        return -ENOMEM;
    // The caller's string need not outlive the boot replay.
    al->name = kstrdup_const(name, GFP_KERNEL);
    if (!al->name) {
        kfree(al);
        return -ENOMEM;
    }
    al->s = s;
    al->next = alias_list;
    alias_list = al;
    return 0;
}

void sysfs_slab_unlink(kmem_cache *s)
{
    if (slab_boot_stage >= BOOT_SYSFS_READY && s->sysfs_kobj)
        kobject_del(cache_kobj(s));
}

void sysfs_slab_release(kmem_cache *s)
{
    if (slab_boot_stage >= BOOT_SYSFS_READY && s->sysfs_kobj) {
        kobject_put(cache_kobj(s));
        return;
    }
    // No directory holds the record: nothing else will free it.
    slab_kmem_cache_release(s);
}

extern "C" int slab_sysfs_init()
{
    mutex_guard g(&slab_cache_mutex);
    slab_kset = kset_create_and_add("slab", nullptr, kernel_kobj);
    if (!slab_kset) {
        pr_err("Cannot register slab subsystem.\n");
        return -ENOSYS;
    }
    slab_boot_stage = BOOT_SYSFS_READY;

    for (kmem_cache &s : list_entries(&slab_cache_list, &kmem_cache::list_link)) {
        if (sysfs_slab_add(&s))
            pr_err("SLUB: Unable to add boot slab %s to sysfs\n", s.name);
    }
    while (alias_list) {
        pending_alias *al = alias_list;
        alias_list = alias_list->next;
        // A cache destroyed before this point has no directory to link to.
        if (cache_is_listed(al->s) && sysfs_slab_alias(al->s, al->name))
            pr_err("SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
        kfree_const(al->name);
        kfree(al);
    }
    return 0;
}
#ifndef KOVRA_HOST
device_initcall(slab_sysfs_init);
#endif
