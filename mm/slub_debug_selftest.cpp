// Boot-time check of slab debugging, run when the command line holds
// "kovra_slub_debug_test" (with red zones and checks switched on by
// "slub_debug=FZ"): a deliberate one-byte overrun of a 24-byte object must be
// reported at its free, repaired, and keep the object from being freed; the
// repaired object then frees cleanly and the cache validates.

#include "slab.h"

#include <kovra/init.h>
#include <kovra/printk.h>

namespace {

bool slub_debug_test_wanted;

int slub_debug_test_setup(char *)
{
    slub_debug_test_wanted = true;
    return 1;
}

bool overrun_is_caught()
{
    kmem_cache *s = kmem_cache_create("kovra_debug_test", 24, 0, 0, nullptr);
    if (!s)
        return false;
    const bool debug = kmem_cache_debug(s) && (s->flags & SLAB_RED_ZONE) &&
                       (s->flags & SLAB_SANITY_CHECKS);
    auto *p = static_cast<volatile u8 *>(kmem_cache_alloc(s, GFP_KERNEL));
    if (!p) {
        kmem_cache_destroy(s);
        return false;
    }
    p[24] = 0x12;
    kmem_cache_free(s, const_cast<u8 *>(p));
    // Not freed: the object is still counted as in use and its red zone is
    // back; freeing it again is clean.
    struct slab *slab = virt_to_slab(const_cast<u8 *>(p));
    const bool kept = slab->inuse == 1 && p[24] == REDZONE_ACTIVE;
    kmem_cache_free(s, const_cast<u8 *>(p));
    const bool freed = !slab->inuse || virt_to_slab(const_cast<u8 *>(p)) != slab;
    const long checked = validate_slab_cache(s);
    kmem_cache_destroy(s);
    pr_info("slub debug test: debug %d kept %d freed %d validated %ld\n", debug, kept, freed, checked);
    return debug && kept && freed && checked >= 0;
}

} // namespace

__setup("kovra_slub_debug_test", slub_debug_test_setup);

extern "C" int slub_debug_selftest()
{
    if (slub_debug_test_wanted)
        pr_info("slub debug test: %s\n", overrun_is_caught() ? "PASS" : "FAIL");
    return 0;
}
late_initcall(slub_debug_selftest);
