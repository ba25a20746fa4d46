// The shrinker registry and the scan loop that memory pressure drives.
// Reclaim may run inside any allocation, including one made by a shrinker:
// a pass only try-locks the registry, so that recursion (or a second
// reclaimer meanwhile) skips the shrinkers instead of deadlocking on them.

#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/shrinker.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <kovra/vsprintf.h>

#include <stdarg.h>

namespace {

DEFINE_MUTEX(shrinker_mutex);
LIST_HEAD(shrinker_list);

unsigned long scan_target(unsigned long freeable, int priority, int seeks)
{
    // Pressure halves the share left alone at each priority step; caches
    // whose objects are cheap to recreate give more, never over twice
    // their size in one pass.
    unsigned long delta = (freeable >> priority) * 4;
    delta /= static_cast<unsigned long>(seeks ? seeks : DEFAULT_SEEKS);
    return delta < freeable * 2 ? delta : freeable * 2;
}

unsigned long do_shrink_slab(shrink_control *sc, shrinker *s, int priority)
{
    const unsigned long freeable = s->count_objects(s, sc);
    if (freeable == 0 || freeable == SHRINK_EMPTY)
        return 0;
    const unsigned long batch = s->batch > 0 ? static_cast<unsigned long>(s->batch) : SHRINK_BATCH;
    unsigned long total_scan = scan_target(freeable, priority, s->seeks);
    unsigned long freed = 0;
    // A small cache is scanned whole rather than never.
    while (total_scan >= batch || total_scan >= freeable) {
        const unsigned long nr = total_scan < batch ? total_scan : batch;
        sc->nr_to_scan = nr;
        sc->nr_scanned = nr;
        const unsigned long ret = s->scan_objects(s, sc);
        if (ret == SHRINK_STOP)
            break;
        freed += ret;
        if (sc->nr_scanned == 0 || sc->nr_scanned > total_scan)
            break;
        total_scan -= sc->nr_scanned;
        if (total_scan == 0)
            break;
    }
    return freed;
}

} // namespace

int register_shrinker(shrinker *s, const char *fmt, ...)
{
    if (!s->count_objects || !s->scan_objects)
        return -EINVAL;
    va_list ap;
    va_start(ap, fmt);
    s->name = kvasprintf(GFP_KERNEL, fmt, ap);
    va_end(ap);
    if (!s->name)
        return -ENOMEM;
    mutex_guard g(&shrinker_mutex);
    list_add_tail(&s->list, &shrinker_list);
    return 0;
}

void unregister_shrinker(shrinker *s)
{
    if (!s->name)
        return;
    {
        mutex_guard g(&shrinker_mutex);
        list_del(&s->list);
    }
    kfree(s->name);
    s->name = nullptr;
}

unsigned long shrink_slab(gfp_t gfp, int nid, int priority) KOVRA_NO_TSA
{
    if (!mutex_trylock(&shrinker_mutex))
        return 0;
    unsigned long freed = 0;
    list_head *pos;
    list_for_each(pos, &shrinker_list) {
        shrinker *s = list_entry(pos, shrinker, list);
        shrink_control sc = {.gfp_mask = gfp, .nid = nid, .nr_to_scan = 0, .nr_scanned = 0};
        freed += do_shrink_slab(&sc, s, priority);
    }
    mutex_unlock(&shrinker_mutex);
    return freed;
}

unsigned long shrink_slab_all(gfp_t gfp, int nid)
{
    for (int priority = DEF_PRIORITY; priority >= 0; priority--) {
        const unsigned long freed = shrink_slab(gfp, nid, priority);
        if (freed)
            return freed;
    }
    return 0;
}
