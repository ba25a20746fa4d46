// Debug caches: the bytes written around and into objects, the checks run on
// every allocation and free, owner tracking, and the whole-cache validation.

#include "slab.h"

#include <kovra/bitmap.h>
#include <kovra/dump_stack.h>
#include <kovra/errno.h>
#include <kovra/hexdump.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/smp.h>
#include <kovra/string.h>

#include "internal.h"

unsigned int get_info_end(kmem_cache *s)
{
    // A relocated free pointer sits at the start of the metadata.
    return s->free_ptr_offset >= s->meta_offset ? s->meta_offset + static_cast<unsigned int>(sizeof(void *))
                                                : s->meta_offset;
}

owner_track *get_track(kmem_cache *s, void *object, track_item which)
{
    auto *t = reinterpret_cast<owner_track *>(static_cast<u8 *>(object) + get_info_end(s));
    return t + which;
}

static unsigned int *orig_size_word(kmem_cache *s, void *object)
{
    return reinterpret_cast<unsigned int *>(static_cast<u8 *>(object) + get_info_end(s) + SLAB_TRACK_BYTES);
}

// No stack walker exists in this kernel yet: an owner is known by its
// caller address alone, and the stack handle stays empty.
depot_stack_handle_t set_track_prepare(gfp_t)
{
    return 0;
}

void set_track_update(kmem_cache *s, void *object, track_item which, unsigned long addr,
                      depot_stack_handle_t handle)
{
    owner_track *t = get_track(s, object, which);
    t->addr = addr;
    t->handle = handle;
    t->cpu = raw_smp_processor_id();
    t->pid = current->pid;
    t->when = jiffies;
}

void init_object(kmem_cache *s, void *object, u8 val)
{
    auto *p = static_cast<u8 *>(object);
    if (slab_debug_has(s, SLAB_RED_ZONE))
        memset(p - s->left_redzone_size, val, s->left_redzone_size);
    if (slab_debug_has(s, SLAB_OBJECT_POISON)) {
        memset(p, POISON_FREED_BYTE, s->object_size - 1);
        p[s->object_size - 1] = POISON_LAST_BYTE;
    }
    if (slab_debug_has(s, SLAB_RED_ZONE))
        memset(p + s->object_size, val, s->meta_offset - s->object_size);
}

void setup_object_debug(kmem_cache *s, void *object)
{
    if (!slab_debug_has(s, SLAB_STORE_USER | SLAB_RED_ZONE | SLAB_OBJECT_POISON))
        return;
    init_object(s, object, REDZONE_INACTIVE);
    if (s->flags & SLAB_STORE_USER)
        memset(get_track(s, object, TRACK_ALLOC), 0, SLAB_TRACK_BYTES);
}

int check_valid_pointer(kmem_cache *s, struct slab *slab, void *object)
{
    if (!object)
        return 1;
    const auto base = reinterpret_cast<unsigned long>(slab_address(slab));
    const unsigned long slot = reinterpret_cast<unsigned long>(object) - s->left_redzone_size;
    if (slot < base || slot >= base + static_cast<unsigned long>(slab->objects) * s->slab_size ||
        (slot - base) % s->slab_size)
        return 0;
    return 1;
}

// Bytes between the end of the recorded metadata and the end of the slot
// hold the unused-space pattern.
static void check_pad_bytes(kmem_cache *s, struct slab *slab, u8 *p)
{
    unsigned int off = get_info_end(s);
    if (s->flags & SLAB_STORE_USER) {
        off += SLAB_TRACK_BYTES;
        if (s->flags & SLAB_KMALLOC)
            off += SLAB_ORIG_SIZE_BYTES;
    }
    const unsigned int end = s->slab_size - ((s->flags & SLAB_RED_ZONE) ? s->left_redzone_size : 0);
    if (off != end)
        check_bytes_and_report(s, slab, p, "Object padding", p + off, POISON_UNUSED_BYTE, end - off);
}

int check_object(kmem_cache *s, struct slab *slab, void *object, u8 val)
{
    auto *p = static_cast<u8 *>(object);
    u8 *endobject = p + s->object_size;

    if (slab_debug_has(s, SLAB_RED_ZONE)) {
        if (!check_bytes_and_report(s, slab, p, "Left Redzone", p - s->left_redzone_size, val,
                                    s->left_redzone_size))
            return 0;
        if (!check_bytes_and_report(s, slab, p, "Right Redzone", endobject, val,
                                    s->meta_offset - s->object_size))
            return 0;
    } else if (slab_debug_has(s, SLAB_POISON) && s->object_size < s->meta_offset) {
        check_bytes_and_report(s, slab, p, "Alignment padding", endobject, POISON_UNUSED_BYTE,
                               s->meta_offset - s->object_size);
    }

    if (slab_debug_has(s, SLAB_POISON)) {
        if (val != REDZONE_ACTIVE && (s->flags & SLAB_OBJECT_POISON) &&
            (!check_bytes_and_report(s, slab, p, "Poison", p, POISON_FREED_BYTE, s->object_size - 1) ||
             !check_bytes_and_report(s, slab, p, "End Poison", endobject - 1, POISON_LAST_BYTE, 1)))
            return 0;
        check_pad_bytes(s, slab, p);
    }

    // While allocated, a pointer word inside the object is user data.
    if (val == REDZONE_ACTIVE && s->free_ptr_offset < s->meta_offset)
        return 1;
    if (!check_valid_pointer(s, slab, get_freepointer(s, p))) {
        object_err(s, slab, p, "Freepointer corrupt");
        // The rest of the free list is lost with it.
        set_freepointer(s, p, nullptr);
        return 0;
    }
    return 1;
}

static unsigned int objects_fitting(kmem_cache *s, struct slab *slab)
{
    return static_cast<unsigned int>(slab_bytes(slab) / s->slab_size);
}

int check_slab(kmem_cache *s, struct slab *slab)
{
    if (!folio_test_slab(slab_folio(slab))) {
        slab_err(s, slab, "Not a valid slab page");
        return 0;
    }
    const unsigned int maxobj = objects_fitting(s, slab);
    if (slab->objects > maxobj) {
        slab_err(s, slab, "objects %u > max %u", static_cast<unsigned int>(slab->objects), maxobj);
        return 0;
    }
    if (slab->inuse > slab->objects) {
        slab_err(s, slab, "inuse %u > max %u", static_cast<unsigned int>(slab->inuse),
                 static_cast<unsigned int>(slab->objects));
        return 0;
    }
    slab_pad_check(s, slab);
    return 1;
}

int on_freelist(kmem_cache *s, struct slab *slab, void *search)
{
    int nr = 0;
    void *fp = slab->free_list;
    void *object = nullptr;

    while (fp && nr <= static_cast<int>(slab->objects)) {
        if (fp == search)
            return 1;
        if (!check_valid_pointer(s, slab, fp)) {
            if (object) {
                object_err(s, slab, object, "Freechain corrupt");
                set_freepointer(s, object, nullptr);
                break;
            }
            slab_err(s, slab, "Freepointer corrupt");
            slab->free_list = nullptr;
            slab->inuse = slab->objects;
            slab_fix(s, "Freelist cleared");
            return 0;
        }
        object = fp;
        fp = get_freepointer(s, object);
        nr++;
    }

    const int max_objects = static_cast<int>(min(objects_fitting(s, slab), static_cast<unsigned int>(MAX_OBJECTS_PER_SLAB)));
    if (static_cast<int>(slab->objects) != max_objects) {
        slab_err(s, slab, "Wrong number of objects. Found %d but should be %d",
                 static_cast<int>(slab->objects), max_objects);
        slab->objects = static_cast<unsigned int>(max_objects);
        slab_fix(s, "Number of objects adjusted");
    }
    if (static_cast<int>(slab->inuse) != static_cast<int>(slab->objects) - nr) {
        slab_err(s, slab, "Wrong object count. Counter is %d but counted were %d",
                 static_cast<int>(slab->inuse), static_cast<int>(slab->objects) - nr);
        slab->inuse = static_cast<unsigned int>(static_cast<int>(slab->objects) - nr);
        slab_fix(s, "Object count adjusted");
    }
    return search == nullptr;
}

void trace_slab_op(kmem_cache *s, struct slab *slab, void *object, bool alloc)
{
    if (!slab_debug_has(s, SLAB_TRACE))
        return;
    pr_info("TRACE %s %s 0x%p inuse=%d fp=0x%p\n", s->name, alloc ? "alloc" : "free", object,
            static_cast<int>(slab->inuse), slab->free_list);
    if (!alloc)
        print_hex_dump(KERN_INFO, "Object ", HEX_PREFIX_ADDRESS, 16, 1, object, s->object_size, true);
    dump_stack();
}

static bool alloc_consistency_checks(kmem_cache *s, struct slab *slab, void *object)
{
    if (!check_slab(s, slab))
        return false;
    if (!check_valid_pointer(s, slab, object)) {
        object_err(s, slab, object, "Freelist Pointer check fails");
        return false;
    }
    return check_object(s, slab, object, REDZONE_INACTIVE);
}

bool alloc_debug_processing(kmem_cache *s, struct slab *slab, void *object, unsigned int orig_size)
{
    if (slab_debug_has(s, SLAB_SANITY_CHECKS) && !alloc_consistency_checks(s, slab, object)) {
        // Nothing more is handed out of a slab that cannot be trusted.
        if (folio_test_slab(slab_folio(slab))) {
            slab_fix(s, "Marking all objects used");
            slab->inuse = slab->objects;
            slab->free_list = nullptr;
        }
        return false;
    }
    trace_slab_op(s, slab, object, true);
    if (slab_debug_has(s, SLAB_STORE_USER) && (s->flags & SLAB_KMALLOC))
        *orig_size_word(s, object) = orig_size;
    init_object(s, object, REDZONE_ACTIVE);
    return true;
}

bool free_consistency_checks(kmem_cache *s, struct slab *slab, void *object, unsigned long)
{
    if (!check_valid_pointer(s, slab, object)) {
        slab_err(s, slab, "Invalid object pointer 0x%p", object);
        return false;
    }
    if (on_freelist(s, slab, object)) {
        object_err(s, slab, object, "Object already free");
        return false;
    }
    if (!check_object(s, slab, object, REDZONE_ACTIVE))
        return false;
    if (unlikely(s != slab->cache)) {
        if (!folio_test_slab(slab_folio(slab))) {
            slab_err(s, slab, "Attempt to free object(0x%p) outside of slab", object);
        } else if (!slab->cache) {
            pr_err("SLUB <none>: no slab for object 0x%p.\n", object);
            dump_stack();
        } else {
            object_err(s, slab, object, "page slab pointer corrupt.");
        }
        return false;
    }
    return true;
}

// Checks one slab: its counters and free list, then every slot as free or
// allocated, stopping at the first bad one.
static void validate_slab(kmem_cache *s, struct slab *slab, unsigned long *obj_map)
{
    if (!check_slab(s, slab) || !on_freelist(s, slab, nullptr))
        return;
    slab_free_map(s, slab, obj_map);

    auto *addr = static_cast<u8 *>(slab_address(slab)) + s->left_redzone_size;
    for (unsigned int i = 0; i < slab->objects; i++) {
        const u8 val = test_bit(i, obj_map) ? REDZONE_INACTIVE : REDZONE_ACTIVE;
        if (!check_object(s, slab, addr + static_cast<size_t>(i) * s->slab_size, val))
            break;
    }
}

static unsigned long validate_slab_list(kmem_cache *s, list_head *list, unsigned long *obj_map)
{
    unsigned long count = 0;
    for (struct slab &slab : list_entries(list, &slab::slab_list)) {
        validate_slab(s, &slab, obj_map);
        count++;
    }
    return count;
}

long validate_slab_cache(kmem_cache *s)
{
    auto *obj_map = static_cast<unsigned long *>(
        kcalloc(BITS_TO_LONGS(oo_objects_of(s)), sizeof(unsigned long), GFP_KERNEL));
    if (!obj_map)
        return -ENOMEM;

    unsigned int cpu;
    for_each_possible_cpu(cpu)
        flush_cpu_slabs(s, cpu);

    long count = 0;
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = get_node(s, node);
        if (!n)
            continue;
        spin_guard g(&n->lists_lock);
        unsigned long nr = validate_slab_list(s, &n->partial_list, obj_map);
        if (nr != n->partial_count)
            pr_err("SLUB %s: %ld partial slabs counted but counter=%ld\n", s->name,
                   static_cast<long>(nr), static_cast<long>(n->partial_count));
        if (s->flags & SLAB_STORE_USER) {
            nr += validate_slab_list(s, &n->full_list, obj_map);
            if (static_cast<long>(nr) != atomic_long_read(&n->slab_count))
                pr_err("SLUB: %s %ld slabs counted but counter=%ld\n", s->name,
                       static_cast<long>(nr), atomic_long_read(&n->slab_count));
        }
        count += static_cast<long>(nr);
    }
    kfree(obj_map);
    return count;
}
