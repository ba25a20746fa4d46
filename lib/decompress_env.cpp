// The heap the imported decompression libraries see in the image (their
// malloc, calloc and free are renamed to these by lib/decompress/env).
// kvmalloc, because their largest requests are multi-megabyte windows.
#include <kovra/compiler.h>
#include <kovra/slab.h>
#include <kovra/string.h>

extern "C" {

void *kovra_dep_malloc(size_t size)
{
    return kvmalloc(size, GFP_KERNEL);
}

void *kovra_dep_calloc(size_t n, size_t size)
{
    if (size && n > ~size_t(0) / size)
        return nullptr;
    return kvzalloc(n * size, GFP_KERNEL);
}

void kovra_dep_free(void *p)
{
    kvfree(p);
}

}
