// The "slub_debug" boot option: debugging features for every cache or for
// caches chosen by name, and the per-cache flags that result.

#include "slab.h"

#include <kovra/init.h>
#include <kovra/printk.h>
#include <kovra/stackdepot.h>
#include <kovra/string.h>

#include "internal.h"

unsigned int boot_debug_flags;
const char *boot_debug_string;
bool keep_debug_order;

const char *parse_slub_debug_flags(const char *str, unsigned int *flags, const char **slabs,
                                   bool init)
{
    *flags = 0;
    *slabs = nullptr;
    while (*str == ';')
        str++;

    if (*str == ',') {
        // Only a cache list: the default set for those caches.
        *flags = DEBUG_DEFAULT_SET;
        str++;
        *slabs = str;
    } else {
        for (; *str && *str != ',' && *str != ';'; str++) {
            const char letter = (*str >= 'A' && *str <= 'Z') ? static_cast<char>(*str - 'A' + 'a') : *str;
            switch (letter) {
            case 'f': *flags |= SLAB_SANITY_CHECKS; break;
            case 'z': *flags |= SLAB_RED_ZONE; break;
            case 'p': *flags |= SLAB_POISON; break;
            case 'u': *flags |= SLAB_STORE_USER; break;
            case 't': *flags |= SLAB_TRACE; break;
            case 'a': break;
            case 'o':
                if (init)
                    keep_debug_order = true;
                break;
            case '-': *flags = 0; break;
            default:
                if (init)
                    pr_err("slub_debug option '%c' unknown. skipped\n", *str);
            }
        }
        if (*str == ',')
            *slabs = ++str;
    }
    while (*str && *str != ';')
        str++;
    while (*str == ';')
        str++;
    return *str ? str : nullptr;
}

int setup_slub_debug(char *str)
{
    unsigned int global_flags = DEBUG_DEFAULT_SET;
    const char *saved = nullptr;
    if (*str++ == '=' && *str) {
        bool global_changed = false, slab_lists = false;
        unsigned int flags;
        const char *slabs;
        global_flags = boot_debug_flags;
        for (const char *p = str; p;) {
            p = parse_slub_debug_flags(p, &flags, &slabs, true);
            if (!slabs) {
                global_flags = flags;
                global_changed = true;
            } else {
                slab_lists = true;
                if (flags & SLAB_STORE_USER)
                    stack_depot_want_early_init();
            }
        }
        if (slab_lists) {
            if (!global_changed)
                global_flags = boot_debug_flags;
            saved = str;
        }
    }
    boot_debug_flags = global_flags;
    boot_debug_string = saved;
    if (boot_debug_flags & SLAB_STORE_USER)
        stack_depot_want_early_init();
    slab_debug_switch = boot_debug_flags || boot_debug_string;
    if ((init_on_alloc || init_on_free) && (boot_debug_flags & SLAB_POISON))
        pr_info("mem auto-init: SLAB_POISON will take precedence over init_on_alloc/init_on_free\n");
    return 1;
}

__setup("slub_debug", setup_slub_debug);

namespace {

// Whether a list entry ending before end names the cache: "prefix*" matches
// every name that starts with prefix.
bool list_entry_matches(const char *entry, const char *end, const char *name)
{
    const size_t len = static_cast<size_t>(end - entry);
    const char *glob = static_cast<const char *>(memchr(entry, '*', len));
    if (glob)
        return !strncmp(name, entry, static_cast<size_t>(glob - entry));
    const size_t name_len = strlen(name);
    return name_len == len && !strncmp(name, entry, len);
}

} // namespace

unsigned int kmem_cache_flags(unsigned int object_size, unsigned int flags, const char *name)
{
    if (flags & SLAB_NO_USER_FLAGS)
        return flags;
    unsigned int global = boot_debug_flags;
    if (flags & SLAB_NOLEAKTRACE)
        global &= ~SLAB_STORE_USER;

    if (boot_debug_string && name) {
        unsigned int block_flags;
        const char *slabs;
        for (const char *next = boot_debug_string; next;) {
            next = parse_slub_debug_flags(next, &block_flags, &slabs, false);
            if (!slabs)
                continue;
            // The list runs to the end of the block.
            const char *end_of_list = slabs + strcspn(slabs, ";");
            for (const char *entry = slabs; entry < end_of_list;) {
                const char *comma = static_cast<const char *>(memchr(entry, ',', end_of_list - entry));
                const char *entry_end = comma ? comma : end_of_list;
                if (entry_end > entry && list_entry_matches(entry, entry_end, name))
                    return flags | block_flags;
                entry = entry_end + 1;
            }
        }
    }
    return flags | global;
}
