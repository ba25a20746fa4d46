// CPU affinity reverse map, kept current from interrupt affinity
// notifications: each CPU points at the object whose affinity is nearest by
// hardware thread, package or memory node.

#include <kovra/bug.h>
#include <kovra/cpu_rmap.h>
#include <kovra/errno.h>
#include <kovra/interrupt.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/topology.h>

cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
    // The indices are 16 bits wide.
    if (size > 0xffff)
        return nullptr;

    // One allocation: header, per-CPU entries, then the object pointers.
    const size_t obj_offset =
        ALIGN_UP(sizeof(cpu_rmap) + nr_cpu_ids * sizeof(cpu_rmap::near[0]), sizeof(void *));
    auto *rmap = static_cast<cpu_rmap *>(kzalloc(obj_offset + size * sizeof(void *), flags));
    if (!rmap)
        return nullptr;

    kref_init(&rmap->refcount);
    rmap->obj = reinterpret_cast<void **>(reinterpret_cast<char *>(rmap) + obj_offset);

    // Until affinities are known, spread the CPUs over the objects.
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        rmap->near[cpu].index = static_cast<u16>(size ? cpu % size : cpu);
        rmap->near[cpu].dist = RMAP_DIST_UNKNOWN;
    }
    rmap->size = static_cast<u16>(size);
    return rmap;
}

namespace {

void cpu_rmap_release(kref *ref)
{
    kfree(container_of(ref, &cpu_rmap::refcount));
}

void cpu_rmap_get(cpu_rmap *rmap)
{
    kref_get(&rmap->refcount);
}

// Takes a neighbour's object for cpu when the neighbour is at most dist away
// from it and cpu has nothing closer.
bool cpu_rmap_copy_neigh(cpu_rmap *rmap, unsigned int cpu, const cpumask *mask, u16 dist)
{
    unsigned int neigh;
    for_each_cpu(neigh, mask) {
        if (rmap->near[cpu].dist > dist && rmap->near[neigh].dist <= dist) {
            rmap->near[cpu].index = rmap->near[neigh].index;
            rmap->near[cpu].dist = dist;
            return true;
        }
    }
    return false;
}

} // namespace

int cpu_rmap_put(cpu_rmap *rmap)
{
    return kref_put(&rmap->refcount, cpu_rmap_release);
}

int cpu_rmap_add(cpu_rmap *rmap, void *obj)
{
    BUG_ON(rmap->used >= rmap->size);
    const u16 index = rmap->used++;
    rmap->obj[index] = obj;
    return index;
}

int cpu_rmap_update(cpu_rmap *rmap, u16 index, const cpumask *affinity)
{
    cpumask update_mask;
    cpumask_clear(&update_mask);
    unsigned int cpu;

    // Forget the CPUs that were nearest to this object.
    for_each_online_cpu(cpu) {
        if (rmap->near[cpu].index == index) {
            rmap->near[cpu].dist = RMAP_DIST_UNKNOWN;
            cpumask_set_cpu(cpu, &update_mask);
        }
    }

    // The object's own CPUs are at distance 0; their nodes need a new look.
    for_each_cpu(cpu, affinity) {
        rmap->near[cpu].index = index;
        rmap->near[cpu].dist = 0;
        cpumask_or(&update_mask, &update_mask, cpumask_of_node(cpu_to_node(cpu)));
    }

    for_each_cpu(cpu, &update_mask) {
        if (cpu_rmap_copy_neigh(rmap, cpu, topology_sibling_cpumask(cpu), 1))
            continue;
        if (cpu_rmap_copy_neigh(rmap, cpu, topology_core_cpumask(cpu), 2))
            continue;
        cpu_rmap_copy_neigh(rmap, cpu, cpumask_of_node(cpu_to_node(cpu)), 3);
    }
    return 0;
}

// ---- interrupt glue ----------------------------------------------------------

namespace {

struct irq_glue {
    irq_affinity_notify notify;
    cpu_rmap *rmap;
    u16 index;
};

void irq_cpu_rmap_notify(irq_affinity_notify *notify, const cpumask *mask)
{
    irq_glue *glue = container_of(notify, &irq_glue::notify);
    const int rc = cpu_rmap_update(glue->rmap, glue->index, mask);
    if (rc)
        pr_warn("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

void irq_cpu_rmap_release(kref *ref)
{
    irq_affinity_notify *notify = container_of(ref, &irq_affinity_notify::kref);
    irq_glue *glue = container_of(notify, &irq_glue::notify);
    glue->rmap->obj[glue->index] = nullptr;
    cpu_rmap_put(glue->rmap);
    kfree(glue);
}

} // namespace

int irq_cpu_rmap_add(cpu_rmap *rmap, int irq)
{
    auto *glue = static_cast<irq_glue *>(kzalloc(sizeof(irq_glue), GFP_KERNEL));
    if (!glue)
        return -ENOMEM;
    glue->notify.notify = irq_cpu_rmap_notify;
    glue->notify.release = irq_cpu_rmap_release;
    glue->rmap = rmap;
    cpu_rmap_get(rmap);
    glue->index = static_cast<u16>(cpu_rmap_add(rmap, glue));

    const int rc = irq_set_affinity_notifier(static_cast<unsigned int>(irq), &glue->notify);
    if (rc) {
        cpu_rmap_put(rmap);
        rmap->obj[glue->index] = nullptr;
        kfree(glue);
    }
    return rc;
}

void free_irq_cpu_rmap(cpu_rmap *rmap)
{
    if (!rmap)
        return;
    for (u16 index = 0; index < rmap->used; index++) {
        auto *glue = static_cast<irq_glue *>(rmap->obj[index]);
        if (glue)
            irq_set_affinity_notifier(glue->notify.irq, nullptr);
    }
    cpu_rmap_put(rmap);
}
