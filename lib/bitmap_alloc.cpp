// Bitmaps allocated from the heap. Kept apart from the bit operations so
// code that only formats or searches bitmaps does not pull in the allocator.

#include <kovra/bitmap.h>
#include <kovra/slab.h>

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
    return static_cast<unsigned long *>(
        kmalloc_array(BITS_TO_LONGS(nbits), sizeof(unsigned long), flags));
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
    return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

// One memory node so far: the node hint is accepted and ignored.
unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int)
{
    return bitmap_alloc(nbits, flags);
}

unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int)
{
    return bitmap_zalloc(nbits, flags);
}

void bitmap_free(const unsigned long *bitmap)
{
    kfree(bitmap);
}
