// Reports of slab corruption: the banner naming the cache, the slab and
// object dumps around a bad byte, and the repairs that put the expected
// bytes back so the system can go on.

#include "slab.h"

#include <kovra/dump_stack.h>
#include <kovra/hexdump.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

#include <stdarg.h>

namespace {

void print_section(const char *level, const char *text, const void *addr, size_t length)
{
    print_hex_dump(level, text, HEX_PREFIX_ADDRESS, 16, 1, addr, length, true);
}

void print_track(const char *label, const owner_track *t, unsigned long now)
{
    if (!t->addr)
        return;
    pr_err("%s in %pS age=%lu cpu=%u pid=%d\n", label, reinterpret_cast<void *>(t->addr),
           now - t->when, t->cpu, t->pid);
    if (t->handle)
        stack_depot_print(t->handle);
    else
        pr_err("object allocation/free stack trace missing\n");
}

// Where the metadata the layout accounts for ends, and where the slot ends.
unsigned int expected_meta_end(kmem_cache *s)
{
    unsigned int off = get_info_end(s);
    if (s->flags & SLAB_STORE_USER) {
        off += SLAB_TRACK_BYTES;
        if (s->flags & SLAB_KMALLOC)
            off += SLAB_ORIG_SIZE_BYTES;
    }
    return off;
}

unsigned int slot_end(kmem_cache *s)
{
    return s->slab_size - ((s->flags & SLAB_RED_ZONE) ? s->left_redzone_size : 0);
}

void taint_bad_page()
{
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

} // namespace

void print_tracking(kmem_cache *s, void *object)
{
    if (!(s->flags & SLAB_STORE_USER))
        return;
    const unsigned long now = jiffies;
    print_track("Allocated", get_track(s, object, TRACK_ALLOC), now);
    print_track("Freed", get_track(s, object, TRACK_FREE), now);
}

void slab_bug(kmem_cache *s, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    pr_err("=============================================================================\n");
    pr_err("BUG %s (%s): %pV\n", s->name, print_tainted(), &vaf);
    pr_err("-----------------------------------------------------------------------------\n\n");
    va_end(args);
}

void slab_fix(kmem_cache *s, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    pr_err("FIX %s: %pV\n", s->name, &vaf);
    va_end(args);
}

void print_slab_info(struct slab *slab)
{
    pr_err("Slab 0x%p objects=%u used=%u fp=0x%p flags=%pGp\n", static_cast<void *>(slab),
           static_cast<unsigned int>(slab->objects), static_cast<unsigned int>(slab->inuse),
           slab->free_list, &slab->flags);
}

void slab_err(kmem_cache *s, struct slab *slab, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    slab_bug(s, "%pV", &vaf);
    va_end(args);
    print_slab_info(slab);
    dump_stack();
    taint_bad_page();
}

void print_trailer(kmem_cache *s, struct slab *slab, void *object)
{
    auto *p = static_cast<u8 *>(object);
    auto *addr = static_cast<u8 *>(slab_address(slab));

    print_tracking(s, p);
    print_slab_info(slab);
    pr_err("Object 0x%p @offset=%tu fp=0x%p\n\n", p, p - addr, get_freepointer(s, p));

    if (s->flags & SLAB_RED_ZONE)
        print_section(KERN_ERR, "Redzone  ", p - s->left_redzone_size, s->left_redzone_size);
    else if (p > addr + 16)
        print_section(KERN_ERR, "Bytes b4 ", p - 16, 16);
    print_section(KERN_ERR, "Object   ", p, min(s->object_size, static_cast<unsigned int>(PAGE_SIZE)));
    if (s->flags & SLAB_RED_ZONE)
        print_section(KERN_ERR, "Redzone  ", p + s->object_size, s->meta_offset - s->object_size);

    const unsigned int off = expected_meta_end(s);
    if (off != slot_end(s))
        print_section(KERN_ERR, "Padding  ", p + off, slot_end(s) - off);
    dump_stack();
}

void object_err(kmem_cache *s, struct slab *slab, void *object, const char *reason)
{
    slab_bug(s, "%s", reason);
    if (!object || !check_valid_pointer(s, slab, object)) {
        print_slab_info(slab);
        pr_err("Invalid pointer 0x%p\n", object);
    } else {
        print_trailer(s, slab, object);
    }
    taint_bad_page();
}

void restore_bytes(kmem_cache *s, const char *what, u8 value, void *from, void *to)
{
    slab_fix(s, "Restoring %s 0x%p-0x%p=0x%x", what, from, static_cast<u8 *>(to) - 1, value);
    memset(from, value, static_cast<size_t>(static_cast<u8 *>(to) - static_cast<u8 *>(from)));
}

int check_bytes_and_report(kmem_cache *s, struct slab *slab, void *object, const char *what,
                           void *start, u8 value, size_t bytes)
{
    auto *first = static_cast<u8 *>(start);
    u8 *end = first + bytes;
    while (first < end && *first == value)
        first++;
    if (first == end)
        return 1;
    while (end > first && end[-1] == value)
        end--;

    auto *addr = static_cast<u8 *>(slab_address(slab));
    slab_bug(s, "%s overwritten", what);
    pr_err("0x%p-0x%p @offset=%tu. First byte 0x%x instead of 0x%x\n", first, end - 1, first - addr,
           *first, value);
    print_trailer(s, slab, object);
    taint_bad_page();
    restore_bytes(s, what, value, first, end);
    return 0;
}

void slab_pad_check(kmem_cache *s, struct slab *slab)
{
    if (!(s->flags & SLAB_POISON))
        return;
    auto *start = static_cast<u8 *>(slab_address(slab));
    const size_t length = slab_bytes(slab);
    const size_t remainder = length % s->slab_size;
    if (!remainder)
        return;

    u8 *pad = start + length - remainder;
    u8 *end = start + length;
    u8 *first = pad;
    while (first < end && *first == POISON_UNUSED_BYTE)
        first++;
    if (first == end)
        return;
    while (end > first && end[-1] == POISON_UNUSED_BYTE)
        end--;

    slab_err(s, slab, "Padding overwritten. 0x%p-0x%p @offset=%tu", first, end - 1, first - start);
    print_section(KERN_ERR, "Padding ", pad, remainder);
    restore_bytes(s, "slab padding", POISON_UNUSED_BYTE, first, end);
}
