// The slab allocator's sysfs and debugfs hooks as they behave before those
// trees exist, which on the host they never do: nothing is shown, and the
// last reference to a destroyed cache is its release.

#include "../../../mm/slab.h"

int sysfs_slab_add(kmem_cache *) { return 0; }
int sysfs_slab_alias(kmem_cache *, const char *) { return 0; }
void sysfs_slab_unlink(kmem_cache *) {}
void sysfs_slab_release(kmem_cache *s) { slab_kmem_cache_release(s); }
void debugfs_slab_add(kmem_cache *) {}
void debugfs_slab_release(kmem_cache *) {}
