// Device-number maps. Each domain keeps 255 chains of probes, chosen by
// major number; within a chain narrower ranges come first so the most
// specific claim on a number wins. A base probe covering every number sits
// at the end of each chain and catches numbers nobody claimed.
#include <kovra/kobj_map.h>

#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/slab.h>

namespace {

constexpr unsigned KOBJ_MAP_CHAINS = 255;

struct probe {
    probe *next;
    dev_t dev;
    unsigned long range;
    void *owner;
    kobj_probe_t get;
    kobj_lock_t lock;
    void *data;
};

}  // namespace

struct kobj_map {
    probe *probes[KOBJ_MAP_CHAINS];
    struct mutex *lock;
};

// The chains a range is entered in: one per major it covers, and every
// chain at most once however many majors a wide range spans.
static unsigned chains_spanned(dev_t dev, unsigned long range)
{
    unsigned long n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
    return n > KOBJ_MAP_CHAINS ? KOBJ_MAP_CHAINS : static_cast<unsigned>(n);
}

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, void *owner, kobj_probe_t get,
             kobj_lock_t lock, void *data)
{
    unsigned n = chains_spanned(dev, range);
    unsigned index = MAJOR(dev);
    auto *p = static_cast<probe *>(kmalloc_array(n, sizeof(probe), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    for (unsigned i = 0; i < n; i++)
        p[i] = probe{nullptr, dev, range, owner, get, lock, data};
    mutex_lock(domain->lock);
    for (unsigned i = 0; i < n; i++, p++) {
        probe **s = &domain->probes[(index + i) % KOBJ_MAP_CHAINS];
        while (*s && (*s)->range < range)
            s = &(*s)->next;
        p->next = *s;
        *s = p;
    }
    mutex_unlock(domain->lock);
    return 0;
}

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
    unsigned n = chains_spanned(dev, range);
    unsigned index = MAJOR(dev);
    probe *found = nullptr;
    mutex_lock(domain->lock);
    for (unsigned i = 0; i < n; i++) {
        for (probe **s = &domain->probes[(index + i) % KOBJ_MAP_CHAINS]; *s; s = &(*s)->next) {
            probe *p = *s;
            if (p->dev == dev && p->range == range) {
                *s = p->next;
                // The records were allocated as one array; its first
                // element is the one mapped into the first chain.
                if (!found)
                    found = p;
                break;
            }
        }
    }
    mutex_unlock(domain->lock);
    kfree(found);
}

kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
    // Kept across retries: a probe that came back empty is not asked
    // again, nor is anything broader, so the walk ends.
    unsigned long best = ~0UL;
retry:
    mutex_lock(domain->lock);
    for (probe *p = domain->probes[MAJOR(dev) % KOBJ_MAP_CHAINS]; p; p = p->next) {
        if (p->dev > dev || p->dev + p->range - 1 < dev)
            continue;
        if (p->range - 1 >= best)
            break;
        kobj_probe_t probe_fn = p->get;
        void *data = p->data;
        best = p->range - 1;
        *index = static_cast<int>(dev - p->dev);
        if (p->lock && p->lock(dev, data) < 0)
            continue;
        mutex_unlock(domain->lock);
        kobject *kobj = probe_fn(dev, index, data);
        // A probe that found nothing may have made something appear
        // (loaded a driver, say): look again from the start.
        if (kobj)
            return kobj;
        goto retry;
    }
    mutex_unlock(domain->lock);
    return nullptr;
}

struct kobj_map *kobj_map_init(kobj_probe_t base_probe, struct mutex *lock)
{
    auto *domain = static_cast<struct kobj_map *>(kzalloc(sizeof(struct kobj_map), GFP_KERNEL));
    auto *base = static_cast<probe *>(kzalloc(sizeof(probe), GFP_KERNEL));
    if (!domain || !base) {
        kfree(domain);
        kfree(base);
        return nullptr;
    }
    base->dev = 1;
    base->range = ~0UL;
    base->get = base_probe;
    for (unsigned i = 0; i < KOBJ_MAP_CHAINS; i++)
        domain->probes[i] = base;
    domain->lock = lock;
    return domain;
}
